// The characters that a JSON string holds as they stand: neither a control character, nor a
// quote, nor a backslash. RapidJSON's reader stops copying a string at any other character, and
// its writer escapes exactly those; both stream classes find such runs eight bytes at a time.
#pragma once

#include <cstdint>
#include <cstring>

namespace MvEventLoggerCommon {

// The first character in [p, end) that is not plain, or end.
inline const char* JsonPlainRunEnd(const char* p, const char* end) {
  // A word holds a byte below 0x20, or a byte equal to a quote or a backslash (a zero byte after
  // the xor), exactly when one of the three terms sets the top bit of some byte.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    uint64_t quote = v ^ (kOnes * '"');
    uint64_t slash = v ^ (kOnes * '\\');
    uint64_t hit =
        ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
    if (hit & kHighs) break;
    p += 8;
  }
  for (; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return p;
}

}  // namespace MvEventLoggerCommon

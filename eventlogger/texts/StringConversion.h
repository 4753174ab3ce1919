// Conversions of event-argument texts to UTF-8, and of UTF-8 to wide text: Windows-1252, UTF-16 and
// UTF-32. Each stops at the first 0 unit or at the given unit count, whichever comes first, so it
// never reads past a buffer handed to it with its size; none of them fails with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace MvEventLoggerCommon {

struct StringConversion {
  static constexpr size_t kUnbounded = static_cast<size_t>(-1);
  // Undefined code points 0x81, 0x8D, 0x8F, 0x90, 0x9D are dropped.
  static std::string Windows1252ToUTF8(const char* text, size_t capacityHint = 0,
                                       size_t maxBytes = kUnbounded);
  // Paired surrogates give their code point, unpaired ones U+FFFD.
  static std::string Utf16ToUtf8(const char16_t* units, size_t maxUnits = kUnbounded);
  // Surrogate values and values above 0x10FFFF give U+FFFD.
  static std::string Utf32ToUtf8(const char32_t* units, size_t maxUnits = kUnbounded);
  // UTF-8 widened to one code point per wide character; the empty text when it cannot be
  // decoded (an encoded surrogate or a value above 0x10FFFF).
  static std::wstring ToTString(const std::string& text);
};

}  // namespace MvEventLoggerCommon

// UTF-8 to wide-character decoding of the event logger.
#include "eventlogger/texts/Utf8ToWide.h"

#include <cstdint>

// Decodes one sequence per loop step from its lead byte and continuation bytes, while n counts
// code points whether or not they were stored.
int utf_8_to_wide(const char* text, int count, wchar_t* out, int capacity) {
  if (text == nullptr || count == 0) return 0;
  if (out == nullptr && capacity > 0) return -1;
  if (capacity < 0) capacity = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  // Bytes left: unbounded text ends at its NUL.
  int64_t left = count < 0 ? INT64_MAX : count;
  int64_t n = 0;
  while (left > 0 && *p != 0) {
    // U+FFFD over one byte is the starting assumption, so a stray continuation byte is skipped
    // alone and decoding resumes at the next byte.
    uint32_t cp = 0xFFFD;
    int len = 1;
    uint8_t b = *p;
    int need = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      need = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      need = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      need = 4;
      cp = b & 0x07;
    }
    if (need != 0) {
      bool ok = left >= need;
      // E2 82 AC gives 0x02, then 0x82, then 0x20AC. In unbounded text the NUL fails this test, so
      // nothing behind it is read.
      for (int i = 1; ok && i < need; ++i) {
        if ((p[i] & 0xC0) != 0x80)
          ok = false;
        else
          cp = (cp << 6) | (p[i] & 0x3F);
      }
      if (ok)
        len = need;
      else
        cp = 0xFFFD;
    } else if (b >= 0x80) {
      cp = 0xFFFD;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -2;
    // The last place stays free for the terminator: a capacity of 4 stores at most 3 characters.
    if (n + 1 < capacity) out[n] = static_cast<wchar_t>(cp);
    ++n;
    if (n >= 2147483648LL) return -3;
    p += len;
    left -= len;
  }
  if (capacity > 0) out[n < capacity ? n : capacity - 1] = 0;
  return static_cast<int>(n);
}

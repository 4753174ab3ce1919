// Text conversions to UTF-8 for the event arguments.
#include "eventlogger/texts/StringConversion.h"

#include "eventlogger/texts/Utf8ToWide.h"

namespace MvEventLoggerCommon {
namespace {

// Code points of 0x80..0x9F in Windows-1252; 0 where the code page defines none.
constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Picks the shortest UTF-8 form by range: 0x20AC falls in the three-byte branch and gives E2 82
// AC. It checks nothing itself, so callers must replace surrogates and values above 0x10FFFF
// beforehand.
void Append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string StringConversion::Windows1252ToUTF8(const char* text, size_t capacityHint,
                                                size_t maxBytes) {
  std::string out;
  out.reserve(capacityHint);
  if (text == nullptr) return out;
  // The count is tested before the byte is read, so a full buffer without a terminating 0 is not
  // overrun.
  for (size_t i = 0; i < maxBytes && text[i] != 0; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the b < 0x80 test.
    auto b = static_cast<uint8_t>(text[i]);
    // Outside 0x80..0x9F a Windows-1252 byte equals its code point, so only that range needs the
    // table.
    if (b < 0x80 || b >= 0xA0) {
      Append(out, b);
    } else if (kHigh[b - 0x80] != 0) {
      Append(out, kHigh[b - 0x80]);
    }
  }
  return out;
}

std::string StringConversion::Utf16ToUtf8(const char16_t* u, size_t maxUnits) {
  std::string out;
  if (u == nullptr) return out;
  for (size_t i = 0; i < maxUnits && u[i] != 0; ++i) {
    uint32_t c = u[i];
    // A high surrogate in the last permitted unit fails the bound check and becomes U+FFFD below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < maxUnits && u[i + 1] >= 0xDC00 &&
        u[i + 1] <= 0xDFFF) {
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      Append(out, 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      Append(out, 0xFFFD);
    } else {
      Append(out, c);
    }
    // An oversized result is discarded whole, not truncated.
    if (out.size() > 0x7FFFFFFF) return {};
  }
  return out;
}

std::string StringConversion::Utf32ToUtf8(const char32_t* u, size_t maxUnits) {
  std::string out;
  if (u == nullptr) return out;
  for (size_t i = 0; i < maxUnits && u[i] != 0; ++i) {
    uint32_t c = u[i];
    Append(out, (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? 0xFFFD : c);
    if (out.size() > 0x7FFFFFFF) return {};
  }
  return out;
}

std::wstring StringConversion::ToTString(const std::string& text) {
  // This call has no buffer and only supplies the length; the second one fills a buffer one
  // element longer, which resize then cuts back to n.
  int n = utf_8_to_wide(text.c_str(), -1, nullptr, 0);
  if (n < 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n) + 1, L'\0');
  if (utf_8_to_wide(text.c_str(), -1, out.data(), n + 1) < 0) return std::wstring();
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace MvEventLoggerCommon

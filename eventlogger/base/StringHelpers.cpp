// GUID text, trimming and text replacement of the event logger.
#include "eventlogger/base/StringHelpers.h"

#include <array>

namespace MvEventLoggerCommon {

// Converts GUIDs to and from braced text, removes blanks and replaces parts of texts. Writer and
// reader rely on the same fixed positions, with dashes at 9, 14, 19 and 24, so a change to one
// needs the same change in the other. The other forms of ReplaceAll end in the one taking strings.
void StringHelpers::GuidToChars(const _GUID& g, E_Case textCase, char* s) {
  // "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", digit by digit.
  const char* digits = textCase == Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  auto hex = [&](size_t at, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 4) s[at + static_cast<size_t>(i)] = digits[v & 0xF];
  };
  s[0] = '{';
  s[9] = s[14] = s[19] = s[24] = '-';
  s[37] = '}';
  hex(1, g.Data1, 8);
  hex(10, g.Data2, 4);
  hex(15, g.Data3, 4);
  hex(20, g.Data4[0], 2);
  hex(22, g.Data4[1], 2);
  for (size_t i = 2; i < 8; ++i) hex(25 + (i - 2) * 2, g.Data4[i], 2);
}

bool StringHelpers::GuidFromChars(const char* s, size_t length, _GUID& g) {
  // 37 characters reach index 36, the last digit; the closing brace at 37 is not looked at.
  if (s == nullptr || length < 37 || s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
      s[24] != '-')
    return false;
  // Digit values by character; 16 marks a character that is no hexadecimal digit.
  static constexpr auto kDigit = [] {
    std::array<uint8_t, 256> t{};
    t.fill(16);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) t['A' + c] = t['a' + c] = static_cast<uint8_t>(10 + c);
    return t;
  }();
  uint32_t bad = 0;
  auto hex = [&](size_t at, int n) {
    uint32_t v = 0;
    for (size_t i = at; i < at + static_cast<size_t>(n); ++i) {
      // The cast keeps characters above 127 from becoming negative indexes.
      uint32_t d = kDigit[static_cast<unsigned char>(s[i])];
      // Digits 0 to 15 never set bit 16, so one test after all fields finds any wrong character,
      // and g stays unchanged on failure.
      bad |= d;
      v = v << 4 | (d & 0xF);
    }
    return v;
  };
  _GUID r;
  r.Data1 = hex(1, 8);
  r.Data2 = static_cast<uint16_t>(hex(10, 4));
  r.Data3 = static_cast<uint16_t>(hex(15, 4));
  r.Data4[0] = static_cast<uint8_t>(hex(20, 2));
  r.Data4[1] = static_cast<uint8_t>(hex(22, 2));
  for (size_t i = 2; i < 8; ++i) r.Data4[i] = static_cast<uint8_t>(hex(25 + (i - 2) * 2, 2));
  if (bad & 16) return false;
  g = r;
  return true;
}

std::string StringHelpers::GuidToString(const _GUID& g, E_Case textCase) {
  char buf[38];
  GuidToChars(g, textCase, buf);
  // The length is passed because buf holds no 0 byte.
  return std::string(buf, sizeof buf);
}

void StringHelpers::Trim(std::string& text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
}

void StringHelpers::ReplaceAll(std::string& text, const std::string& what,
                               const std::string& with) {
  // An empty text is found at every position, so the loop below would never end.
  if (what.empty()) return;
  // Doubling the backslash in "a\b" finds it at 1 and goes on at 3, behind both.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
    text.replace(p, what.size(), with);
}

void StringHelpers::ReplaceAll(std::string& text, const char* what, const char* with) {
  // A null `what` changes nothing; a null `with` deletes each occurrence.
  ReplaceAll(text, std::string(what ? what : ""), std::string(with ? with : ""));
}

}  // namespace MvEventLoggerCommon

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  MvEventLoggerCommon::StringHelpers::ReplaceAll(text, what, with);
}

// GUID text, trimming and text replacement of the event logger.
#include "eventlogger/StringHelpers.h"


namespace MvEventLoggerCommon {

// Converts GUIDs to and from 38-character braced text and edits strings in place. Both GUID
// directions use the same fixed offsets: dashes at 9, 14, 19 and 24, digits between them. The
// caller of GuidToChars supplies 38 writable bytes, and no terminating 0 is written. The other
// ReplaceAll forms end in the std::string overload.
void StringHelpers::GuidToChars(const _GUID& g, E_Case textCase, char* s) {
  // "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", digit by digit.
  const char* digits = textCase == Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  auto hex = [&](size_t at, uint64_t v, int n) {
    // Fills from the right, lowest four bits first: 0x1A2B with n = 4 at 10 puts B at 13 and 1 at
    // 10.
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
  // 37 characters reach the last digit, at index 36.
  if (s == nullptr || length < 37 || s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
      s[24] != '-')
    return false;
  bool ok = true;
  auto hex = [&](size_t at, int n) {
    uint32_t v = 0;
    for (size_t i = at; i < at + static_cast<size_t>(n); ++i) {
      char c = s[i];
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<uint32_t>(c - '0');
      else if (c >= 'A' && c <= 'F')
        d = static_cast<uint32_t>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f')
        d = static_cast<uint32_t>(c - 'a' + 10);
      else
        ok = false, d = 0;
      // Each digit shifts the earlier ones up: "1A" gives 1, then 1 * 16 + 10 = 26.
      v = v << 4 | d;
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
  // One bad digit leaves the caller's GUID unchanged.
  if (ok) g = r;
  return ok;
}

std::string StringHelpers::GuidToString(const _GUID& g, E_Case textCase) {
  char buf[38];
  GuidToChars(g, textCase, buf);
  // The explicit length is needed because buf has no terminator.
  return std::string(buf, sizeof buf);
}

void StringHelpers::Trim(std::string& text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
}

void StringHelpers::ReplaceAll(std::string& text, const std::string& what,
                               const std::string& with) {
  // An empty pattern matches at every position, so the loop would never end.
  if (what.empty()) return;
  // Searching resumes behind the inserted text, so replacing "a" with "aa" terminates.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
    text.replace(p, what.size(), with);
}

void StringHelpers::ReplaceAll(std::string& text, const char* what, const char* with) {
  // A null pattern changes nothing; a null replacement deletes the matches.
  ReplaceAll(text, std::string(what ? what : ""), std::string(with ? with : ""));
}

}  // namespace MvEventLoggerCommon

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  MvEventLoggerCommon::StringHelpers::ReplaceAll(text, what, with);
}

// GUID text, trimming and text replacement of the event logger.
#include "eventlogger/StringHelpers.h"

#include <cstdio>

namespace MvEventLoggerCommon {

std::string StringHelpers::GuidToString(const _GUID& g, E_Case textCase) {
  const char* fmt = textCase == Upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                                      : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}";
  char buf[40];
  std::snprintf(buf, sizeof(buf), fmt, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::string(buf, 38);
}

void StringHelpers::Trim(std::string& text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
}

void StringHelpers::ReplaceAll(std::string& text, const std::string& what,
                               const std::string& with) {
  if (what.empty()) return;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
    text.replace(p, what.size(), with);
}

void StringHelpers::ReplaceAll(std::string& text, const char* what, const char* with) {
  ReplaceAll(text, std::string(what ? what : ""), std::string(with ? with : ""));
}

}  // namespace MvEventLoggerCommon

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  MvEventLoggerCommon::StringHelpers::ReplaceAll(text, what, with);
}

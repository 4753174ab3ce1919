// Translation between Windows language code identifiers (LCIDs) and the C library's locale
// names, and the locales with which the event logger writes numbers and times for a language.
// Every locale built here writes no digit-group separator. Built locales are cached for the life
// of the process; the cache is safe for concurrent use.
#pragma once

#include <cstdint>
#include <locale>
#include <string>

namespace MvEventLoggerCommon {

// The numpunct facet of a named locale with digit grouping switched off.
class no_separator : public std::numpunct_byname<char> {
 public:
  explicit no_separator(const char* name) : std::numpunct_byname<char>(name) {}

 protected:
  std::string do_grouping() const override { return "0"; }
};

struct LocaleHelper {
  // A copy of the cached locale of the LCID; the classic locale (without grouping) for an LCID
  // that has no name or whose locale this system lacks.
  static std::locale lcid_to_locale(int32_t lcid);
  // The locale name of the LCID ("de_DE", "en"), or "" for an unlisted LCID.
  static const char* lcid_to_locale_str(int64_t lcid);
  // The LCID of the name's part before the first "."; 1033 when it is not listed.
  static int32_t locale_to_lcid(const char* name);
  static uint64_t const_hash(const char* text);
};

}  // namespace MvEventLoggerCommon

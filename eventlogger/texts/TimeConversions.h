// Text forms of the event logger's time stamps (100-ns intervals since 1601-01-01 UTC): ISO 8601,
// the IEC 61131-3 date-and-time literal, the date and time of a language, and a caller's own
// strftime-style pattern in which "%f" stands for the sub-second digits. Each in UTC or in the
// local time zone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace MvEventLoggerCommon {

struct TimeConversions {
  static constexpr uint64_t kIntervalsPerSecond = 10000000;
  static constexpr uint64_t kSecondsTo1970 = 11644473600;
  static constexpr uint64_t kUnixEpoch = 116444736000000000;
  static constexpr uint64_t kOleEpoch = 94353120000000000;
  static constexpr uint64_t kIntervalsPerDay = 864000000000;
  // Fraction digits: as many as the value needs (1 to 7, none for a whole second).
  static constexpr uint64_t kAutoDigits = ~uint64_t{0};

  // The time formatted with the pattern in the language of the LCID (0: classic notation).
  static std::string FormatFileTime(uint64_t time, bool utc, int32_t lcid,
                                    const std::string& pattern);
  // Replaces the first "%f" of the pattern by the fraction digits; with no digits to write the
  // "%f" goes together with the separator character before it.
  static void EmplaceDecimal(uint64_t time, std::string& pattern, uint64_t digits);
  // These write the text and a NUL into out (cut to size - 1 characters) and return the length
  // written. In local time the ISO text ends in the zone offset (+hh:mm) instead of "Z".
  static size_t FiletimeToIso8601(uint64_t time, bool utc, uint64_t digits, char* out, size_t size);
  static size_t FiletimeToIecDateAndTime(uint64_t time, bool utc, uint64_t digits, char* out,
                                         size_t size);
  static size_t FiletimeToLocalizedTime(uint64_t time, bool utc, uint64_t digits, int32_t lcid,
                                        char* out, size_t size);
  // The OLE Automation date of the time.
  static double FiletimeToOleDate(uint64_t time);

  // While one lives on a thread, the texts of whole seconds formatted on that thread are kept
  // and reused for later times in the same second (an export writes many rows per second). The
  // time zone must not change meanwhile.
  class SecondsCache {
   public:
    SecondsCache();
    ~SecondsCache();
    SecondsCache(const SecondsCache&) = delete;
    SecondsCache& operator=(const SecondsCache&) = delete;
  };
};

}  // namespace MvEventLoggerCommon

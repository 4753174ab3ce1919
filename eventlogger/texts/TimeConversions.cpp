// Time conversions of the event logger.
#include "eventlogger/texts/TimeConversions.h"

#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <iterator>
#include <string_view>

#include "eventlogger/texts/LocaleHelper.h"

namespace MvEventLoggerCommon {

namespace {

// The broken-down time; 1970-01-01 00:00:00 for a time before 1970 or one that cannot be
// broken down.
struct tm BreakDown(uint64_t time, bool utc) {
  struct tm tm {};
  tm.tm_year = 70;
  tm.tm_mday = 1;
  if (time < TimeConversions::kUnixEpoch) return tm;
  time_t secs = static_cast<time_t>(time / TimeConversions::kIntervalsPerSecond -
                                    TimeConversions::kSecondsTo1970);
  struct tm out {};
  if ((utc ? gmtime_r(&secs, &out) : localtime_r(&secs, &out)) == nullptr) return tm;
  return out;
}

// The nine fraction digits of the time (the last two always 0).
std::string Fraction9(uint64_t time) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%07u00",
                static_cast<unsigned>(time % TimeConversions::kIntervalsPerSecond));
  return digits;
}

size_t CopyOut(const std::string& text, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n;
}

}  // namespace

namespace {

// The formatter of one thread: a stream and the locale of the LCID it was last asked for, and,
// inside a SecondsCache, the last texts it made.
struct Formatter {
  struct Entry {
    uint64_t seconds = 0;
    bool utc = false;
    int32_t lcid = 0;
    std::string pattern;
    std::string text;
    long offset = 0;  // the zone's offset from UTC, in seconds
    bool used = false;
  };

  std::ostringstream stream;
  int32_t lcid = 0;
  bool imbued = false;
  int caches = 0;  // SecondsCache objects alive on the thread
  Entry entries[4];
  size_t next = 0;

  // The text of the time's whole second in the pattern, and the zone offset then.
  const Entry& Format(uint64_t time, bool utc, int32_t language, std::string_view pattern) {
    uint64_t secs = time / TimeConversions::kIntervalsPerSecond;
    if (caches > 0) {
      for (const Entry& e : entries)
        if (e.used && e.seconds == secs && e.utc == utc && e.lcid == language &&
            e.pattern == pattern)
          return e;
    }
    Entry& e = entries[next];
    next = (next + 1) % std::size(entries);
    struct tm tm = BreakDown(time, utc);
    if (!imbued || lcid != language) {
      stream.imbue(LocaleHelper::lcid_to_locale(language));
      lcid = language;
      imbued = true;
    }
    stream.str(std::string());
    stream.clear();
    e.pattern.assign(pattern);
    stream << std::put_time(&tm, e.pattern.c_str());
    e.text = stream.str();
    e.seconds = secs;
    e.utc = utc;
    e.lcid = language;
    e.offset = tm.tm_gmtoff;
    e.used = caches > 0;
    return e;
  }
};

Formatter& ThreadFormatter() {
  thread_local Formatter f;
  return f;
}

}  // namespace

TimeConversions::SecondsCache::SecondsCache() { ++ThreadFormatter().caches; }

TimeConversions::SecondsCache::~SecondsCache() {
  Formatter& f = ThreadFormatter();
  if (--f.caches == 0)
    for (auto& e : f.entries) e.used = false;
}

std::string TimeConversions::FormatFileTime(uint64_t time, bool utc, int32_t lcid,
                                            const std::string& pattern) {
  return ThreadFormatter().Format(time, utc, lcid, pattern).text;
}

void TimeConversions::EmplaceDecimal(uint64_t time, std::string& pattern, uint64_t digits) {
  size_t pos = pattern.find("%f");
  if (pos == std::string::npos) return;
  uint64_t fraction = time % kIntervalsPerSecond;
  size_t count;
  if (digits == kAutoDigits) {
    std::string nine = Fraction9(time);
    count = 0;
    for (size_t i = 0; i < 7; ++i)
      if (nine[i] != '0') count = i + 1;
  } else {
    count = digits > 9 ? 9 : static_cast<size_t>(digits);
  }
  if (count == 0 || (digits == kAutoDigits && fraction == 0)) {
    // Without digits the separator before "%f" goes too; at the start there is none.
    if (pos > 0)
      pattern.erase(pos - 1, 3);
    else
      pattern.erase(pos, 2);
    return;
  }
  pattern.replace(pos, 2, Fraction9(time).substr(0, count));
}

size_t TimeConversions::FiletimeToIso8601(uint64_t time, bool utc, uint64_t digits, char* out,
                                          size_t size) {
  // The fraction and its separator follow the seconds as they are: only the whole second goes
  // through the formatter.
  const Formatter::Entry& e = ThreadFormatter().Format(time, utc, 0, "%FT%T");
  std::string fraction = ".%f";
  EmplaceDecimal(time, fraction, digits);
  std::string text = e.text + fraction;
  if (utc) {
    text += 'Z';
  } else {
    // Local time carries its offset from UTC, which "Z" would misstate.
    long off = e.offset;
    unsigned mag = static_cast<unsigned>((off < 0 ? -off : off) % 86400);
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02u:%02u", off < 0 ? '-' : '+', mag / 3600,
                  (mag % 3600) / 60);
    text += zone;
  }
  return CopyOut(text, out, size);
}

size_t TimeConversions::FiletimeToIecDateAndTime(uint64_t time, bool utc, uint64_t digits,
                                                 char* out, size_t size) {
  std::string fraction = ".%f";
  EmplaceDecimal(time, fraction, digits);
  return CopyOut(ThreadFormatter().Format(time, utc, 0, "DT#%F-%T").text + fraction, out, size);
}

size_t TimeConversions::FiletimeToLocalizedTime(uint64_t time, bool utc, uint64_t digits,
                                                int32_t lcid, char* out, size_t size) {
  std::string text = ThreadFormatter().Format(time, utc, lcid, "%x %X").text;
  if (digits != 0) {
    std::string fraction = ".%f";
    EmplaceDecimal(time, fraction, digits);
    // The seconds of the time, found from the end of the text.
    unsigned s = static_cast<unsigned>((time / kIntervalsPerSecond) % 60);
    char tens = static_cast<char>('0' + s / 10), units = static_cast<char>('0' + s % 10);
    if (!fraction.empty() && text.size() >= 4) {
      for (size_t i = text.size() - 1; i >= 3; --i) {
        char before = text[i - 2];
        if (text[i] == units && text[i - 1] == tens && !(before >= '0' && before <= '9')) {
          text.insert(i + 1, fraction);
          break;
        }
      }
    }
  }
  return CopyOut(text, out, size);
}

double TimeConversions::FiletimeToOleDate(uint64_t time) {
  return (static_cast<double>(static_cast<int64_t>(time - kOleEpoch))) /
         static_cast<double>(kIntervalsPerDay);
}

}  // namespace MvEventLoggerCommon

// FILETIME and SYSTEMTIME conversions and the system clock. All arithmetic on seconds is signed
// 64-bit, so times before 1970 (and before 1601 on the POSIX side) convert without wrapping.
#include "platform/OsUserTime.h"

#include <mutex>

namespace {
// Signed copies of the header's unsigned constants: one unsigned operand would turn the 64-bit
// arithmetic unsigned, and the division of a negative tick count in FileTime2Timespec would give a
// huge quotient.
constexpr int64_t kEpoch = static_cast<int64_t>(OS_FILETIME_UNIX_EPOCH);
constexpr int64_t kPerSecond = static_cast<int64_t>(OS_FILETIME_PER_SECOND);

// For example sec -1 with ticks 9999999 is one tick before 1970, 116444735999999999. An instant
// before 1601 is negative here and wraps in the cast; FileTime2Timespec undoes that with its
// modular subtraction.
_FILETIME FromSeconds(int64_t sec, int64_t ticks) {
  return static_cast<_FILETIME>(sec * kPerSecond + ticks + kEpoch);
}

// Starts from a zeroed tm because Systime2Tm leaves some fields unset. With tm_isdst at -1 the C
// library decides whether daylight time applies to a local time; timegm works in UTC and needs no
// such hint.
struct tm TmOfFields(const _SYSTEMTIME* st) {
  struct tm tm {};
  Systime2Tm(st, &tm);
  tm.tm_isdst = -1;
  return tm;
}
}  // namespace

std::shared_mutex& OsUserTimeZoneLock() {
  static std::shared_mutex lock;  // guards the process's time-zone setting (TZ, tzset)
  return lock;
}

void Tm2Systime(const struct tm* tm, _SYSTEMTIME* st) {
  st->wYear = static_cast<WORD>(tm->tm_year + 1900);
  st->wMonth = static_cast<WORD>(tm->tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(tm->tm_wday);
  st->wDay = static_cast<WORD>(tm->tm_mday);
  st->wHour = static_cast<WORD>(tm->tm_hour);
  st->wMinute = static_cast<WORD>(tm->tm_min);
  st->wSecond = static_cast<WORD>(tm->tm_sec);
}

void Systime2Tm(const _SYSTEMTIME* st, struct tm* tm) {
  tm->tm_year = st->wYear - 1900;
  tm->tm_mon = st->wMonth - 1;
  tm->tm_wday = st->wDayOfWeek;
  tm->tm_mday = st->wDay;
  tm->tm_hour = st->wHour;
  tm->tm_min = st->wMinute;
  tm->tm_sec = st->wSecond;
}

// All of utc is read before local is first written, so both may point to the same record.
void Systime2LocalTime(const _SYSTEMTIME* utc, _SYSTEMTIME* local) {
  struct tm tm = TmOfFields(utc);
  time_t t = timegm(&tm);
  struct tm lt {};
  {
    std::shared_lock guard(OsUserTimeZoneLock());
    localtime_r(&t, &lt);
  }
  WORD ms = utc->wMilliseconds;
  Tm2Systime(&lt, local);
  local->wMilliseconds = ms;
}

_FILETIME Timet2FileTime(time_t t) { return FromSeconds(t, 0); }

// Nanoseconds below a full tick are dropped: 250 ns becomes 2 ticks.
_FILETIME Timespec2FileTime(const struct timespec* ts) {
  return FromSeconds(ts->tv_sec, ts->tv_nsec / 100);
}

void Timespec2FileTime(const struct timespec* ts, _FILETIME* ft) { *ft = Timespec2FileTime(ts); }

void FileTime2Timespec(_FILETIME ft, struct timespec* ts) {
  // The difference is taken modulo 2^64 and read as signed: FILETIME 0 is 1601, before the epoch.
  int64_t d = static_cast<int64_t>(ft - OS_FILETIME_UNIX_EPOCH);
  // Division truncates towards zero, so a negative d needs the correction below. For d = -1 it
  // gives sec 0 and rem -1, which become sec -1 and rem 9999999, that is 999999900 ns.
  int64_t sec = d / kPerSecond;
  int64_t rem = d % kPerSecond;
  if (rem < 0) {  // floor, so the nanoseconds stay within 0..999999999
    --sec;
    rem += kPerSecond;
  }
  ts->tv_sec = static_cast<time_t>(sec);
  ts->tv_nsec = static_cast<long>(rem * 100);
}

void Tm2TimeZoneTime(const struct tm* tm, _SYSTEMTIME* st) {
  *st = _SYSTEMTIME{};
  // The year makes this a one-off date; OsUserGetTimeZoneInformation clears it once the same rules
  // are found in two successive years.
  st->wYear = static_cast<WORD>(tm->tm_year + 1900);
  st->wMonth = static_cast<WORD>(tm->tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(tm->tm_wday);
  st->wHour = static_cast<WORD>(tm->tm_hour);
  st->wMinute = static_cast<WORD>(tm->tm_min);
  // The same weekday one week later in another month makes this the last one of the month.
  struct tm day {};
  day.tm_year = tm->tm_year;
  day.tm_mon = tm->tm_mon;
  day.tm_mday = tm->tm_mday + 7;
  day.tm_hour = 12;
  // Called only to normalise the date, its result being unused. October 27 plus 7 is day 34, which
  // becomes November 3, so the month differs and wDay is 5. October 13 plus 7 stays in October,
  // and (13 + 6) / 7 gives week 2.
  timegm(&day);
  st->wDay = day.tm_mon != tm->tm_mon ? 5 : static_cast<WORD>((tm->tm_mday + 6) / 7);
}

const char* MonthName(int month) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 1 && month <= 12 ? names[month - 1] : "Invalid";
}

BOOL OsUserGetLocalTime(_SYSTEMTIME* st) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  struct tm tm {};
  {
    // Held only for the conversion, which reads the zone; the lock is released before the record
    // is filled.
    std::shared_lock guard(OsUserTimeZoneLock());
    localtime_r(&tv.tv_sec, &tm);
  }
  Tm2Systime(&tm, st);
  st->wMilliseconds = static_cast<WORD>(tv.tv_usec / 1000);
  return 1;
}

BOOL OsUserGetSystemTime(_SYSTEMTIME* st) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  struct tm tm {};
  gmtime_r(&tv.tv_sec, &tm);
  Tm2Systime(&tm, st);
  st->wMilliseconds = static_cast<WORD>(tv.tv_usec / 1000);
  return 1;
}

namespace {
// The milliseconds come from st because a time_t has whole seconds only: 250 becomes 250000
// microseconds.
BOOL SetClock(time_t sec, const _SYSTEMTIME* st) {
  timeval tv{};
  tv.tv_sec = sec;
  tv.tv_usec = static_cast<suseconds_t>(st->wMilliseconds) * 1000;
  return settimeofday(&tv, nullptr) == 0 ? 1 : 0;
}
}  // namespace

BOOL OsUserSetLocalTime(const _SYSTEMTIME* st) {
  struct tm tm = TmOfFields(st);
  time_t sec;
  {
    std::shared_lock guard(OsUserTimeZoneLock());
    sec = timelocal(&tm);
  }
  return SetClock(sec, st);
}

BOOL OsUserSetSystemTime(const _SYSTEMTIME* st) {
  struct tm tm = TmOfFields(st);
  return SetClock(timegm(&tm), st);
}

// One millisecond is 10000 ticks. Fields out of range are not rejected: timegm carries them over,
// so April 31 converts as May 1.
BOOL OsUserSystemTimeToFileTime(const _SYSTEMTIME* st, _FILETIME* ft) {
  struct tm tm = TmOfFields(st);
  *ft = FromSeconds(timegm(&tm), static_cast<int64_t>(st->wMilliseconds) * 10000);
  return 1;
}

BOOL OsUserFileTimeToSystemTime(const _FILETIME* ft, _SYSTEMTIME* st, int local) {
  timespec ts{};
  FileTime2Timespec(*ft, &ts);
  struct tm tm {};
  if (local) {
    std::shared_lock guard(OsUserTimeZoneLock());
    localtime_r(&ts.tv_sec, &tm);
  } else {
    gmtime_r(&ts.tv_sec, &tm);
  }
  Tm2Systime(&tm, st);
  // FileTime2Timespec keeps tv_nsec non-negative, so this is 0 to 999 for times before 1970 too.
  st->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
  return 1;
}

BOOL OsUserFileTimeToSystemTime2(const _FILETIME* ft, _SYSTEMTIME* st) {
  return OsUserFileTimeToSystemTime(ft, st, 0);
}

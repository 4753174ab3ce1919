// Time stamps and calendar times in the Win32 model: _FILETIME (100-ns ticks since 1601 UTC) and
// _SYSTEMTIME (broken-down calendar time), their conversions to and from the POSIX forms, and the
// system clock. The time-zone record and the zone functions are in OsUserTimeZone.h.
#pragma once

#include <sys/time.h>

#include <ctime>
#include <shared_mutex>

#include "platform/OsTypes.h"

// Unsigned count of 100-nanosecond intervals since 1601-01-01 00:00 UTC.
typedef uint64_t _FILETIME;
typedef _FILETIME FILETIME;

struct _SYSTEMTIME {
  WORD wYear;       // full year
  WORD wMonth;      // 1-12
  WORD wDayOfWeek;  // 0 Sunday .. 6 Saturday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef _SYSTEMTIME SYSTEMTIME;
static_assert(sizeof(_SYSTEMTIME) == 16);

// The FILETIME of the Unix epoch, and the FILETIME ticks of one second.
constexpr uint64_t OS_FILETIME_UNIX_EPOCH = 116444736000000000ull;
constexpr uint64_t OS_FILETIME_PER_SECOND = 10000000ull;

// Conversions; none of them reads the clock.
void Tm2Systime(const struct tm* tm, _SYSTEMTIME* st);  // milliseconds untouched
void Systime2Tm(const _SYSTEMTIME* st, struct tm* tm);  // other tm fields untouched
void Systime2LocalTime(const _SYSTEMTIME* utc, _SYSTEMTIME* local);
_FILETIME Timet2FileTime(time_t t);
_FILETIME Timespec2FileTime(const struct timespec* ts);
void Timespec2FileTime(const struct timespec* ts, _FILETIME* ft);
// Seconds and nanoseconds of a FILETIME; times before 1970 give negative seconds and a
// nanosecond part in 0..999999999.
void FileTime2Timespec(_FILETIME ft, struct timespec* ts);
// A transition date in the day-in-month form (wDay 1-4, or 5 for the last such weekday).
void Tm2TimeZoneTime(const struct tm* tm, _SYSTEMTIME* st);
// "Jan" .. "Dec" for 1-12, "Invalid" otherwise.
const char* MonthName(int month);

// The clock.
BOOL OsUserGetLocalTime(_SYSTEMTIME* st);
BOOL OsUserGetSystemTime(_SYSTEMTIME* st);
// 1, or 0 with errno from settimeofday.
BOOL OsUserSetLocalTime(const _SYSTEMTIME* st);
BOOL OsUserSetSystemTime(const _SYSTEMTIME* st);
BOOL OsUserSystemTimeToFileTime(const _SYSTEMTIME* st, _FILETIME* ft);
BOOL OsUserFileTimeToSystemTime(const _FILETIME* ft, _SYSTEMTIME* st, int local);
BOOL OsUserFileTimeToSystemTime2(const _FILETIME* ft, _SYSTEMTIME* st);

// Guards the process's TZ setting: local-time conversions of this layer hold it shared, a change
// of TZ (with its tzset) holds it exclusively, so no conversion reads the environment while it
// changes.
std::shared_mutex& OsUserTimeZoneLock();

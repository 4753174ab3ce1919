// FILETIME and SYSTEMTIME conversions, the zone record read from real zones, the zic source of a
// zone record, and the clock-setting failure path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/OsUser.h"

namespace {
// Checks conversions between SYSTEMTIME, FILETIME, timespec, time_t and tm against fixed values,
// then the zone records and the zic source text built from them. A FILETIME counts 100-ns units
// from 1601. Tests whose results depend on a zone hold a ZoneEnv for their scope, because TZ
// belongs to the whole process. Records filled by hand go through ZoneSource, which has
// GenerateZoneFile write a temporary file and hands back its text. St leaves the weekday at 0, so
// round-trip checks must fill in the expected one.
_SYSTEMTIME St(int y, int mo, int d, int h, int mi, int s, int ms) {
  _SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  st.wMilliseconds = static_cast<WORD>(ms);
  return st;
}

// Runs a test body with TZ set to a zone, and restores the process's TZ afterwards.
class ZoneEnv {
 public:
  explicit ZoneEnv(const char* zone) {
    const char* old = getenv("TZ");
    // An unset TZ differs from an empty one, so the destructor needs this flag to choose between
    // setenv and unsetenv.
    had_ = old != nullptr;
    // The text is copied because the pointer from getenv may stop being valid once setenv replaces
    // the variable.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r is not required to reread TZ by itself, so the C library is told of the change
    // here and again after the restore.
    tzset();
  }
  ~ZoneEnv() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};
}  // namespace

TEST(FileTime, SystemTimeConversionsBothWays) {
  struct Case {
    _SYSTEMTIME st;
    WORD dayOfWeek;
    // 1970 lies 11644473600 seconds after 1601, which gives 116444736000000000 units. A further
    // 1.234 s adds 12340000.
    _FILETIME ft;
  } cases[] = {
      {St(1970, 1, 1, 0, 0, 0, 0), 4, 116444736000000000ull},
      {St(1601, 1, 1, 0, 0, 0, 0), 1, 0},
      {St(2100, 1, 1, 0, 0, 0, 0), 5, 157469184000000000ull},
      {St(1970, 1, 1, 0, 0, 1, 234), 4, 116444736000000000ull + 12340000},
      // Before 1970: the seconds are negative and the conversion must not wrap.
      {St(1969, 12, 31, 23, 59, 59, 999), 3, 116444736000000000ull - 10000},
      {St(1900, 3, 1, 12, 30, 0, 500), 4, 94406274000000000ull + 5000000},
      {St(2038, 1, 19, 3, 14, 8, 0), 2, 137919572480000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ft);
    // Starts at 1 because the 1601 case expects 0, which an unwritten variable could otherwise
    // match.
    _FILETIME ft = 1;
    EXPECT_EQ(OsUserSystemTimeToFileTime(&c.st, &ft), 1);
    EXPECT_EQ(ft, c.ft);
    _SYSTEMTIME back{};
    EXPECT_EQ(OsUserFileTimeToSystemTime2(&c.ft, &back), 1);
    _SYSTEMTIME want = c.st;
    want.wDayOfWeek = c.dayOfWeek;
    // Comparing bytes works because the structure is eight WORDs with no padding between them.
    EXPECT_EQ(memcmp(&back, &want, sizeof want), 0)
        << back.wYear << "-" << back.wMonth << "-" << back.wDay << " " << back.wHour << ":"
        << back.wMinute << ":" << back.wSecond << "." << back.wMilliseconds << " dow "
        << back.wDayOfWeek;
  }
  // Milliseconds are cut from the 100-ns remainder, as the edge case of the model says.
  _FILETIME ft = 116444736000000000ull + 12345678;
  _SYSTEMTIME st{};
  OsUserFileTimeToSystemTime2(&ft, &st);
  EXPECT_EQ(st.wSecond, 1);
  // The remainder of 2345678 units is 234.5678 ms; the fraction is dropped, not rounded.
  EXPECT_EQ(st.wMilliseconds, 234);
}

TEST(FileTime, TimespecAndTimetAreSigned) {
  struct Case {
    _FILETIME ft;
    time_t sec;
    // The nanoseconds stay non-negative, so seconds round down: one unit before 1970 is -1 s plus
    // 999999900 ns, not 0 s minus 100 ns.
    long nsec;
  } cases[] = {
      {116444736000000000ull, 0, 0},
      {116444736000000000ull + 12345678, 1, 234567800},
      {0, -11644473600, 0},
      {116444736000000000ull - 1, -1, 999999900},
      {116444736000000000ull - 10000000, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ft);
    timespec ts{};
    FileTime2Timespec(c.ft, &ts);
    EXPECT_EQ(ts.tv_sec, c.sec);
    EXPECT_EQ(ts.tv_nsec, c.nsec);
    EXPECT_EQ(Timespec2FileTime(&ts), c.ft);
    _FILETIME out = 0;
    Timespec2FileTime(&ts, &out);
    EXPECT_EQ(out, c.ft);
  }
  EXPECT_EQ(Timet2FileTime(0), 116444736000000000ull);
  EXPECT_EQ(Timet2FileTime(-1), 116444736000000000ull - 10000000);
  // This is the start of 2100, a count of seconds too large for a signed 32-bit value.
  EXPECT_EQ(Timet2FileTime(4102444800), 157469184000000000ull);
}

TEST(FileTime, TmAndTransitionDates) {
  struct tm tm {};
  // tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025.
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 30;
  tm.tm_wday = 0;
  tm.tm_hour = 2;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  _SYSTEMTIME st{};
  st.wMilliseconds = 77;
  Tm2Systime(&tm, &st);
  EXPECT_EQ(st.wYear, 2025);
  EXPECT_EQ(st.wMonth, 3);
  EXPECT_EQ(st.wDay, 30);
  EXPECT_EQ(st.wMilliseconds, 77);  // untouched
  struct tm back {};
  back.tm_isdst = 5;
  Systime2Tm(&st, &back);
  EXPECT_EQ(back.tm_year, 125);
  EXPECT_EQ(back.tm_mon, 2);
  EXPECT_EQ(back.tm_sec, 9);
  EXPECT_EQ(back.tm_isdst, 5);  // untouched

  // Day-in-month form: the week of the weekday, 5 for the last one of the month.
  struct Case {
    int year, mon, mday, wday;
    // The week is 5 whenever the same weekday does not come again that month, even on its fourth
    // occurrence: 28 February 2025 gives 5. In leap year 2024, 22 February gives 4 because the
    // 29th still follows.
    WORD week;
  } cases[] = {
      {2025, 3, 30, 0, 5}, {2025, 3, 23, 0, 4}, {2025, 3, 9, 0, 2},  {2025, 3, 1, 6, 1},
      {2024, 2, 29, 4, 5}, {2024, 2, 22, 4, 4}, {2025, 2, 28, 5, 5}, {2025, 12, 25, 4, 5},
  };
  for (const Case& c : cases) {
    struct tm t {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon - 1;
    t.tm_mday = c.mday;
    t.tm_wday = c.wday;
    t.tm_hour = 3;
    _SYSTEMTIME d{};
    Tm2TimeZoneTime(&t, &d);
    EXPECT_EQ(d.wDay, c.week) << c.year << "-" << c.mon << "-" << c.mday;
    EXPECT_EQ(d.wDayOfWeek, c.wday);
    EXPECT_EQ(d.wMonth, c.mon);
    EXPECT_EQ(d.wHour, 3);
  }

  EXPECT_STREQ(MonthName(1), "Jan");
  EXPECT_STREQ(MonthName(12), "Dec");
  EXPECT_STREQ(MonthName(0), "Invalid");
  EXPECT_STREQ(MonthName(13), "Invalid");
}

TEST(FileTime, LocalConversionsFollowTheZone) {
  ZoneEnv zone("Europe/Berlin");
  _SYSTEMTIME utc = St(2025, 7, 1, 10, 0, 0, 321);
  _SYSTEMTIME local{};
  Systime2LocalTime(&utc, &local);
  EXPECT_EQ(local.wHour, 12);
  EXPECT_EQ(local.wMilliseconds, 321);
  // Winter time is one hour ahead of UTC, so 23:30 moves to 00:30 and the day must advance too.
  utc = St(2025, 1, 1, 23, 30, 0, 0);
  Systime2LocalTime(&utc, &local);
  EXPECT_EQ(local.wYear, 2025);
  EXPECT_EQ(local.wDay, 2);
  EXPECT_EQ(local.wHour, 0);

  _FILETIME ft = 0;
  // Berlin sets its clocks back at 01:00 UTC on this day. This instant is 02:59:59 summer time,
  // and one second later it is 02:00:00 winter time, so the hour reads 2 both times.
  utc = St(2025, 10, 26, 0, 59, 59, 5);
  OsUserSystemTimeToFileTime(&utc, &ft);
  OsUserFileTimeToSystemTime(&ft, &local, 1);
  EXPECT_EQ(local.wHour, 2);  // still CEST
  ft += 10000000;
  OsUserFileTimeToSystemTime(&ft, &local, 1);
  EXPECT_EQ(local.wHour, 2);  // CET again: 02:00:00
  EXPECT_EQ(local.wMinute, 0);
  EXPECT_EQ(local.wMilliseconds, 5);
}

TEST(Clock, ReadsTheSameInstantInUtcAndLocal) {
  ZoneEnv zone("Asia/Tokyo");
  _SYSTEMTIME utc{}, local{};
  OsUserGetSystemTime(&utc);
  EXPECT_EQ(OsUserGetLocalTime(&local), 1);
  _FILETIME a = 0, b = 0;
  OsUserSystemTimeToFileTime(&utc, &a);
  // The local fields are converted as if they were UTC, so the difference between the two values
  // is the zone's offset. Tokyo has no daylight time, which keeps it at nine hours all year.
  OsUserSystemTimeToFileTime(&local, &b);
  const int64_t diff = static_cast<int64_t>(b - a) / 10000000;
  EXPECT_NEAR(diff, 9 * 3600, 2);
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // The tolerance of 3e7 units is three seconds; it covers the fraction missing from tv_sec and
  // the time between the calls.
  EXPECT_NEAR(static_cast<double>(a), static_cast<double>(Timet2FileTime(tv.tv_sec)), 3e7);
}

// The clock is never changed: the only call made is one settimeofday refuses for its argument
// (a microsecond count of one second) before any privilege check.
TEST(Clock, SettingReportsTheFailureWithErrno) {
  _SYSTEMTIME st{};
  OsUserGetSystemTime(&st);
  st.wMilliseconds = 1000;
  errno = 0;
  EXPECT_EQ(OsUserSetSystemTime(&st), 0);
  EXPECT_EQ(errno, EINVAL);
  OsUserGetLocalTime(&st);
  st.wMilliseconds = 1000;
  errno = 0;
  EXPECT_EQ(OsUserSetLocalTime(&st), 0);
  EXPECT_EQ(errno, EINVAL);
}

TEST(TimeZone, RecordOfRealZones) {
  struct Case {
    const char* zone;
    // Minutes to add to local time to reach UTC, so zones east of Greenwich are negative.
    int32_t bias;
    const char* stdName;
    const char* dstName;
    int32_t dstBias;
    // Hours are on the clock in force before the change: Berlin leaves summer time at 3 and enters
    // it at 2. Week 5 means the last one. In Sydney standard time starts in April, so its months
    // are the other way round.
    WORD stdMonth, stdWeek, stdHour, dstMonth, dstWeek, dstHour;
  } cases[] = {
      {"Europe/Berlin", -60, "CET", "CEST", -60, 10, 5, 3, 3, 5, 2},
      {"America/New_York", 300, "EST", "EDT", -60, 11, 1, 2, 3, 2, 2},
      {"Australia/Sydney", -600, "AEST", "AEDT", -60, 4, 1, 3, 10, 1, 2},
      {"Asia/Tokyo", -540, "JST", "", 0, 0, 0, 0, 0, 0, 0},
      {"UTC", 0, "UTC", "", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ZoneEnv zone(c.zone);
    OS_USER_TIME_ZONE_INFORMATIONA tzi;
    // The fill makes sure that the zeros expected for Tokyo and UTC were really written.
    memset(&tzi, 0x5A, sizeof tzi);
    DWORD rc = OsUserGetTimeZoneInformation(&tzi);
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    // The expected code depends on the day of the run: 2 while daylight time is in force,
    // otherwise 1, also for zones that have none.
    EXPECT_EQ(rc, tm.tm_isdst > 0 ? 2u : 1u);
    EXPECT_EQ(tzi.Bias, c.bias);
    EXPECT_STREQ(tzi.StandardName, c.stdName);
    EXPECT_STREQ(tzi.DaylightName, c.dstName);
    EXPECT_EQ(tzi.StandardBias, 0);
    EXPECT_EQ(tzi.DaylightBias, c.dstBias);
    EXPECT_EQ(tzi.StandardDate.wMonth, c.stdMonth);
    EXPECT_EQ(tzi.StandardDate.wDay, c.stdWeek);
    EXPECT_EQ(tzi.StandardDate.wHour, c.stdHour);
    EXPECT_EQ(tzi.DaylightDate.wMonth, c.dstMonth);
    EXPECT_EQ(tzi.DaylightDate.wDay, c.dstWeek);
    EXPECT_EQ(tzi.DaylightDate.wHour, c.dstHour);
    EXPECT_EQ(tzi.StandardDate.wMinute, 0);
    EXPECT_EQ(tzi.DaylightDate.wMinute, 0);
    // The rules repeat every year: the dates carry year 0; a zone without them is all zero.
    EXPECT_EQ(tzi.StandardDate.wYear, 0);
    EXPECT_EQ(tzi.DaylightDate.wYear, 0);
    if (c.stdMonth) {
      EXPECT_EQ(tzi.StandardDate.wDayOfWeek, 0);
      EXPECT_EQ(tzi.DaylightDate.wDayOfWeek, 0);
    }
  }
}

namespace {
// Returns whatever text the file holds even if generation failed, so callers must look at rc as
// well.
std::string ZoneSource(const OS_USER_TIME_ZONE_INFORMATIONA& tzi, DWORD* rc) {
  char path[] = "/tmp/mvtztest.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Only the unique name is needed from mkstemp, since the generator takes a path.
  close(fd);
  *rc = GenerateZoneFile(&tzi, path, "MvCustom0/Timezone");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

OS_USER_TIME_ZONE_INFORMATIONA CentralEurope() {
  OS_USER_TIME_ZONE_INFORMATIONA tzi{};
  tzi.Bias = -60;
  strcpy(tzi.StandardName, "CET");
  // Year 0, month 10, weekday 0, week 5, hour 3: the last Sunday of October at 03:00, every year.
  tzi.StandardDate = _SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};
  strcpy(tzi.DaylightName, "CEST");
  tzi.DaylightDate = _SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};
  tzi.DaylightBias = -60;
  return tzi;
}
}  // namespace

TEST(TimeZone, ZoneSourceText) {
  DWORD rc = 1;
  // Signs turn over on the way out: a Bias of -60 becomes the offset +01:00, and a DaylightBias of
  // -60 becomes a saving of +01:00.
  EXPECT_EQ(ZoneSource(CentralEurope(), &rc),
            "Rule\tCustom\t1970\tmax\t-\tMar lastSun\t02:00\t+01:00\tD\n"
            "Rule\tCustom\t1970\tmax\t-\tOct lastSun\t03:00\t+00:00\tS\n"
            "Zone\tMvCustom0/Timezone\t+01:00\tCustom\t\"CET\"/\"CEST\"\n");
  EXPECT_EQ(rc, 0u);

  // No daylight time: the single Zone line; an empty name becomes "MV". Offsets keep their sign
  // below one hour, and minutes are written for half-hour zones.
  struct Case {
    // The 30 case guards the sign: 30 / 60 is 0 in whole hours, so the minus of -00:30 cannot come
    // from the hour.
    int32_t bias;
    const char* name;
    const char* text;
  } cases[] = {
      {-540, "JST", "Zone\tMvCustom0/Timezone\t+09:00\t-\t\"JST\"\n"},
      {0, "", "Zone\tMvCustom0/Timezone\t+00:00\t-\t\"MV\"\n"},
      {-330, "IST", "Zone\tMvCustom0/Timezone\t+05:30\t-\t\"IST\"\n"},
      {570, "MART", "Zone\tMvCustom0/Timezone\t-09:30\t-\t\"MART\"\n"},
      {30, "X30", "Zone\tMvCustom0/Timezone\t-00:30\t-\t\"X30\"\n"},
      {-45, "Y45", "Zone\tMvCustom0/Timezone\t+00:45\t-\t\"Y45\"\n"},
  };
  for (const Case& c : cases) {
    OS_USER_TIME_ZONE_INFORMATIONA tzi{};
    tzi.Bias = c.bias;
    strcpy(tzi.StandardName, c.name);
    tzi.DaylightDate.wMonth = 3;  // one transition alone is not a rule
    EXPECT_EQ(ZoneSource(tzi, &rc), c.text);
    EXPECT_EQ(rc, 0u);
  }

  // A name filling all 32 bytes without a terminator is taken whole and no further.
  OS_USER_TIME_ZONE_INFORMATIONA full{};
  memset(full.StandardName, 'A', sizeof full.StandardName);
  // The daylight month stays 0, so even with this month set the record has no rule and yields just
  // the Zone line.
  full.StandardDate.wMonth = 0x4141;
  EXPECT_EQ(ZoneSource(full, &rc),
            "Zone\tMvCustom0/Timezone\t+00:00\t-\t\"" + std::string(32, 'A') + "\"\n");
}

TEST(TimeZone, ZoneNamesThatWouldChangeTheSourceAreRefused) {
  // A quote would end the quoted name, a newline would start a new source line and a tab would
  // separate fields.
  for (const char* bad : {"C\"ET", "CET\nRule", "CET\t", "\x7f", "A\rB"}) {
    for (int field = 0; field < 2; ++field) {
      OS_USER_TIME_ZONE_INFORMATIONA tzi = CentralEurope();
      // One name is replaced at a time while the other stays valid, so each field's check is
      // exercised alone.
      strcpy(field ? tzi.DaylightName : tzi.StandardName, bad);
      // Preset to the success value, so the refusal has to be written by the call.
      DWORD rc = 0;
      ZoneSource(tzi, &rc);
      EXPECT_EQ(rc, 0xFFFFFFFFu) << field;
    }
  }
  OS_USER_TIME_ZONE_INFORMATIONA tzi = CentralEurope();
  // A path that cannot be created gives the same failure value as a refused name.
  EXPECT_EQ(GenerateZoneFile(&tzi, "/nonexistent-dir/zone", "Z"), 0xFFFFFFFFu);
}

TEST(TimeZone, ZicOnField) {
  struct Case {
    // Week n turns into the first such weekday on or after day 7 * (n - 1) + 1, so week 4 starts
    // at 22, and week 5 becomes "last". A weekday above 6 is taken as Saturday, as the 9 shows.
    WORD dayOfWeek, week;
    const char* text;
  } cases[] = {
      {0, 2, "Sun>=8"}, {0, 5, "lastSun"}, {6, 5, "lastSat"},
      {1, 1, "Mon>=1"}, {3, 4, "Wed>=22"}, {9, 1, "Sat>=1"},
  };
  for (const Case& c : cases) {
    _SYSTEMTIME d{};
    d.wDayOfWeek = c.dayOfWeek;
    d.wDay = c.week;
    char out[32];
    ConvertToZicOnField(&d, out);
    EXPECT_STREQ(out, c.text);
  }
}

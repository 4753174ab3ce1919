// Reading the local zone's rules into the Win32 time-zone record, and installing a custom zone:
// the zone source is written into a private directory, compiled with zic into the zoneinfo
// folder, and the local-time link is replaced atomically (new link, then rename). TZ changes are
// serialised with the local-time conversions (OsUserTimeZoneLock).
#include "platform/OsUserTimeZone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/OsUserCommandLine.h"
#include "platform/OsUserProcess.h"

namespace {
// Guards the configured zone-file paths (Paths()).
std::mutex& PathsLock() {
  static std::mutex lock;
  return lock;
}

OsUserTimeZonePaths& Paths() {
  static OsUserTimeZonePaths paths{"/usr/sbin/zic", "/usr/share/zoneinfo", "/etc/localtime",
                                   "/tmp"};
  return paths;
}

// Serialises installations; guards the alternation flag.
std::mutex& InstallLock() {
  static std::mutex lock;
  return lock;
}
int gZoneAlternation = 0;

bool SameDst(time_t t, int dst) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return (tm.tm_isdst > 0) == (dst > 0);
}

bool SameRule(const _SYSTEMTIME& a, const _SYSTEMTIME& b) {
  return a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
         a.wHour == b.wHour && a.wMinute == b.wMinute;
}

// "%+03d:%02d" of -x minutes; the sign is written on its own so that offsets between -1 and -59
// minutes keep it.
std::string Offset(int32_t bias) {
  int64_t v = -static_cast<int64_t>(bias);
  char sign = v < 0 ? '-' : '+';
  int64_t a = v < 0 ? -v : v;
  char buf[32];
  snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(a / 60),
           static_cast<long long>(a % 60));
  return buf;
}

// The zone's name from a record field of 32 bytes (not necessarily NUL-terminated); false when it
// holds a double quote or a control character, which would change the meaning of the zic source.
bool ZoneName(const char (&field)[32], std::string* out) {
  size_t n = strnlen(field, sizeof field);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) return false;
  }
  *out = n == 0 ? std::string("MV") : std::string(field, n);
  return true;
}

DWORD WriteZoneSource(const OS_USER_TIME_ZONE_INFORMATIONA* tzi, FILE* f, const char* zoneName) {
  std::string stdName, dstName;
  if (!ZoneName(tzi->StandardName, &stdName) || !ZoneName(tzi->DaylightName, &dstName))
    return 0xFFFFFFFFu;
  int rc = 0;
  if (tzi->StandardDate.wMonth != 0 && tzi->DaylightDate.wMonth != 0) {
    char on[32];
    const _SYSTEMTIME& d = tzi->DaylightDate;
    ConvertToZicOnField(&d, on);
    rc |= fprintf(f, "Rule\tCustom\t1970\tmax\t-\t%s %s\t%02d:%02d\t%s\tD\n", MonthName(d.wMonth),
                  on, d.wHour, d.wMinute, Offset(tzi->DaylightBias).c_str()) < 0;
    const _SYSTEMTIME& s = tzi->StandardDate;
    ConvertToZicOnField(&s, on);
    rc |= fprintf(f, "Rule\tCustom\t1970\tmax\t-\t%s %s\t%02d:%02d\t%s\tS\n", MonthName(s.wMonth),
                  on, s.wHour, s.wMinute, Offset(tzi->StandardBias).c_str()) < 0;
    rc |= fprintf(f, "Zone\t%s\t%s\tCustom\t\"%s\"/\"%s\"\n", zoneName, Offset(tzi->Bias).c_str(),
                  stdName.c_str(), dstName.c_str()) < 0;
  } else {
    rc |= fprintf(f, "Zone\t%s\t%s\t-\t\"%s\"\n", zoneName, Offset(tzi->Bias).c_str(),
                  stdName.c_str()) < 0;
  }
  rc |= fflush(f) != 0;
  rc |= fsync(fileno(f)) != 0;
  return rc ? 0xFFFFFFFFu : 0;
}

// Compiles the zone source with zic through the process launcher (the paths are quoted as shell
// words); true when zic ended within the wait with status 0.
bool RunZoneCompiler(const OsUserTimeZonePaths& paths, const std::string& source) {
  const std::string cmd = OsUserQuoteCommandWord(paths.zic) + " -b fat -d " +
                          OsUserQuoteCommandWord(paths.zoneinfoDir) + " " +
                          OsUserQuoteCommandWord(source);
  DWORD exitCode = 1;
  return OsUserLaunchProcess(cmd.c_str(), 10000, &exitCode) == OS_LAUNCH_OK && exitCode == 0;
}

// Sets TZ and re-reads it while no conversion of this layer reads the local zone.
void SetTzEnv(const std::string& value) {
  std::unique_lock guard(OsUserTimeZoneLock());
  setenv("TZ", value.c_str(), 1);
  tzset();
}

// Replaces `link` by a symbolic link to `target` in one step: the new link is made under a
// temporary name beside it and renamed over the old one.
bool ReplaceLink(const std::string& target, const std::string& link) {
  std::string tmp = link + ".mvnew";
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
  if (symlink(target.c_str(), tmp.c_str()) != 0) return false;
  if (rename(tmp.c_str(), link.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}
}  // namespace

OsUserTimeZonePaths OsUserGetTimeZonePaths() {
  std::lock_guard guard(PathsLock());
  return Paths();
}

void OsUserSetTimeZonePaths(const OsUserTimeZonePaths& paths) {
  std::lock_guard guard(PathsLock());
  Paths() = paths;
}

void ConvertToZicOnField(const _SYSTEMTIME* date, char* out) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const char* day = days[date->wDayOfWeek > 6 ? 6 : date->wDayOfWeek];
  if (date->wDay == 5)
    snprintf(out, 32, "last%s", day);
  else
    snprintf(out, 32, "%s>=%d", day, 7 * date->wDay - 6);
}

DWORD GenerateZoneFile(const OS_USER_TIME_ZONE_INFORMATIONA* tzi, const char* path,
                       const char* zoneName) {
  FILE* f = fopen(path, "we");
  if (!f) return 0xFFFFFFFFu;
  DWORD rc = WriteZoneSource(tzi, f, zoneName);
  if (fclose(f) != 0) rc = 0xFFFFFFFFu;
  return rc;
}

DWORD OsUserGetTimeZoneInformation(OS_USER_TIME_ZONE_INFORMATIONA* tzi) {
  *tzi = OS_USER_TIME_ZONE_INFORMATIONA{};
  std::shared_lock guard(OsUserTimeZoneLock());
  time_t now = time(nullptr);
  struct tm nowTm {};
  localtime_r(&now, &nowTm);
  const int year = nowTm.tm_year;

  struct tm start {};
  start.tm_year = year;
  start.tm_mday = 1;
  start.tm_isdst = -1;
  time_t t = mktime(&start);

  _SYSTEMTIME found[4];
  int count = 0;
  bool haveStd = false, haveDst = false;
  struct tm prevTm {};
  localtime_r(&t, &prevTm);
  for (;;) {
    t += 86400;
    struct tm tm {};
    localtime_r(&t, &tm);
    if (tm.tm_year > year + 1) break;
    if (tm.tm_year < year) {
      prevTm = tm;
      continue;
    }
    const int newDst = tm.tm_isdst;
    if ((newDst > 0) != (prevTm.tm_isdst > 0)) {
      // Back one minute at a time to the last minute of the old regime.
      time_t first = t;
      while (SameDst(first - 60, newDst)) first -= 60;
      time_t last = first - 60;
      struct tm oldTm {
      }, newTm{};
      localtime_r(&last, &oldTm);
      localtime_r(&first, &newTm);
      _SYSTEMTIME date;
      Tm2TimeZoneTime(&oldTm, &date);
      date.wMinute = static_cast<WORD>(oldTm.tm_min + 1);
      if (date.wMinute == 60) {
        date.wMinute = 0;
        date.wHour = static_cast<WORD>(date.wHour + 1);
      }
      found[count] = date;
      ++count;
      if (first > now) {
        const bool inYear = newTm.tm_year == year;
        if (newDst <= 0 && (inYear || !haveStd)) {
          tzi->StandardDate = date;
          tzi->Bias = static_cast<int32_t>(-(newTm.tm_gmtoff / 60));
          tzi->StandardBias = 0;
          snprintf(tzi->StandardName, sizeof tzi->StandardName, "%s",
                   newTm.tm_zone ? newTm.tm_zone : "");
          haveStd = true;
        } else if (newDst > 0 && (inYear || !haveDst)) {
          tzi->DaylightDate = date;
          tzi->DaylightBias = static_cast<int32_t>(-(newTm.tm_gmtoff / 60));
          snprintf(tzi->DaylightName, sizeof tzi->DaylightName, "%s",
                   newTm.tm_zone ? newTm.tm_zone : "");
          haveDst = true;
        }
      }
      if (count == 4) break;
    }
    prevTm = tm;
  }

  if (count == 0) {
    tzi->Bias = static_cast<int32_t>(-(nowTm.tm_gmtoff / 60));
    snprintf(tzi->StandardName, sizeof tzi->StandardName, "%s", nowTm.tm_zone ? nowTm.tm_zone : "");
  } else {
    tzi->DaylightBias -= tzi->Bias;
    if (count == 4 && SameRule(found[0], found[2]) && SameRule(found[1], found[3])) {
      tzi->StandardDate.wYear = 0;
      tzi->DaylightDate.wYear = 0;
    }
  }
  return nowTm.tm_isdst > 0 ? 2 : 1;
}

BOOL OsUserSetTimeZoneInformation(const OS_USER_TIME_ZONE_INFORMATIONA* tzi) {
  const OsUserTimeZonePaths paths = OsUserGetTimeZonePaths();
  std::lock_guard guard(InstallLock());
  const char* zoneName = gZoneAlternation == 0 ? "MvCustom0/Timezone" : "MvCustom1/Timezone";
  gZoneAlternation ^= 1;

  // The source goes into a directory only this process's user can enter.
  std::string dir = paths.tempDir + "/mvtz.XXXXXX";
  if (!mkdtemp(dir.data())) return 0;
  std::string source = dir + "/zone.XXXXXX";
  int fd = mkstemp(source.data());
  DWORD written = 0xFFFFFFFFu;
  if (fd >= 0) {
    FILE* f = fdopen(fd, "w");
    if (f) {
      written = WriteZoneSource(tzi, f, zoneName);
      if (fclose(f) != 0) written = 0xFFFFFFFFu;
    } else {
      close(fd);
    }
  }
  const bool compiled = written == 0 && RunZoneCompiler(paths, source);
  if (fd >= 0) unlink(source.c_str());
  rmdir(dir.c_str());
  if (!compiled) return 0;

  std::string target = paths.zoneinfoDir + "/" + zoneName;
  if (!ReplaceLink(target, paths.localtime)) return 0;
  SetTzEnv(":" + target);
  return 1;
}

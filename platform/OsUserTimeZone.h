// Time-zone rules in the Win32 form: reading the local zone's rules into the time-zone record, and
// installing a custom zone by writing a zone source file, compiling it with zic and relinking the
// local-time link. The system paths of the installation go through one settable seam, so a test
// can install zones under a temporary root.
#pragma once

#include <string>

#include "platform/OsUserTime.h"

struct OS_USER_TIME_ZONE_INFORMATIONA {
  int32_t Bias;  // minutes; UTC = local time + Bias
  char StandardName[32];
  _SYSTEMTIME StandardDate;  // day-in-month form; wMonth 0: no transition
  int32_t StandardBias;
  char DaylightName[32];
  _SYSTEMTIME DaylightDate;
  int32_t DaylightBias;
};
static_assert(sizeof(OS_USER_TIME_ZONE_INFORMATIONA) == 108);

// Where the zone installation reads and writes. Defaults: "/usr/sbin/zic", "/usr/share/zoneinfo",
// "/etc/localtime", and "/tmp" as the place of the private directory for the zone source.
struct OsUserTimeZonePaths {
  std::string zic;
  std::string zoneinfoDir;
  std::string localtime;
  std::string tempDir;
};
OsUserTimeZonePaths OsUserGetTimeZonePaths();
void OsUserSetTimeZonePaths(const OsUserTimeZonePaths& paths);

// Fills the record from the C library's rules of the local zone; 2 if daylight time is in force
// now, else 1.
DWORD OsUserGetTimeZoneInformation(OS_USER_TIME_ZONE_INFORMATIONA* tzi);
// Installs the zone as "MvCustom0/Timezone" and "MvCustom1/Timezone" in turn, makes it the local
// zone and this process's TZ; 1 on success, else 0.
BOOL OsUserSetTimeZoneInformation(const OS_USER_TIME_ZONE_INFORMATIONA* tzi);
// Writes the zic source of the zone; 0, or 0xFFFFFFFF if the file cannot be written or a zone name
// holds a double quote or a control character.
DWORD GenerateZoneFile(const OS_USER_TIME_ZONE_INFORMATIONA* tzi, const char* path,
                       const char* zoneName);
// The ON field of a transition date in zic syntax ("lastSun", "Sun>=8") into a 32-byte buffer.
void ConvertToZicOnField(const _SYSTEMTIME* date, char* out);

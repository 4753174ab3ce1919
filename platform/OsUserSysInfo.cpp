// System and version information from sysconf and uname, and the core count of the boot
// messages (read directly; on this platform the boot message file is usually absent).
#include "platform/OsUserSysInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char* kDmesgBoot = "/var/run/dmesg.boot";
}

// Sets the lowest `online` bits, so 4 gives 0xF; the mask tells how many processors are online,
// not which ones. From 32 on the full mask is returned early, because shifting a 32-bit value by
// 32 is undefined.
DWORD OsUserActiveProcessorMask(long online) {
  if (online <= 0) return 0;
  if (online >= 32) return 0xFFFFFFFFu;
  return (1u << online) - 1;
}

void OsUserGetSystemInfo(_SYSTEM_INFO* info) {
  if (info == nullptr) return;
  memset(info, 0, sizeof(*info));
  info->wProcessorArchitecture = 9;
  long page = sysconf(_SC_PAGESIZE);
  long conf = sysconf(_SC_NPROCESSORS_CONF);
  // sysconf returns -1 on failure, which would become 0xFFFFFFFF in a DWORD; both figures are 0
  // then.
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 0;
  info->dwNumberOfProcessors = conf > 0 ? static_cast<DWORD>(conf) : 0;
  info->dwActiveProcessorMask = OsUserActiveProcessorMask(sysconf(_SC_NPROCESSORS_ONLN));
}

// For "6.8.0-45" the text is cut to "6.8.0"; the first strtoul gives 6 and leaves `end` at ".8.0",
// so the minor number is 8. A third number is not read, and "6" alone gives minor 0.
void OsUserParseKernelRelease(const char* release, DWORD* major, DWORD* minor) {
  char text[sizeof(utsname::release)];
  snprintf(text, sizeof(text), "%s", release);
  if (char* dash = strchr(text, '-')) *dash = '\0';
  char* end = nullptr;
  *major = static_cast<DWORD>(strtoul(text, &end, 10));
  *minor = *end == '.' ? static_cast<DWORD>(strtoul(end + 1, nullptr, 10)) : 0;
}

BOOL OsUserGetVersionInfo(_OSVERSIONINFOA* info) {
  if (info == nullptr) return 0;
  memset(info, 0, sizeof(*info));
  // The size is written, not checked, so the caller must supply the full record. If uname fails,
  // the version numbers stay 0 and the result is still 1.
  info->dwOSVersionInfoSize = sizeof(*info);
  utsname u;
  if (uname(&u) == 0)
    OsUserParseKernelRelease(u.release, &info->dwMajorVersion, &info->dwMinorVersion);
  snprintf(info->szCSDVersion, sizeof(info->szCSDVersion), "%s", "Morvane/BSD");
  return 1;
}

bool OsUserSearchCoresInFile(const char* path, uint32_t* count) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  bool found = false;
  char line[512];
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned packages = 0, cores = 0;
    // Both numbers must convert for a line to count: 2 packages x 4 cores give 8. Without a match
    // `*count` is left untouched.
    if (sscanf(line, "FreeBSD/SMP: %u package(s) x %u core(s)", &packages, &cores) == 2) {
      *count = packages * cores;
      found = true;
    }
  }
  fclose(f);
  return found;
}

bool SearchCoresInDmesgBoot(uint32_t* count) { return OsUserSearchCoresInFile(kDmesgBoot, count); }

// Win32-style system and version information: processor and page figures of this machine, and
// the operating system's version numbers.
#pragma once

#include <cstdint>

#include "platform/OsTypes.h"

typedef struct _OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;  // 148
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
} OSVERSIONINFOA;

typedef struct _SYSTEM_INFO {
  WORD wProcessorArchitecture;  // 9
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO;

static_assert(sizeof(_OSVERSIONINFOA) == 148, "version record is 148 bytes");

void OsUserGetSystemInfo(_SYSTEM_INFO* info);
BOOL OsUserGetVersionInfo(_OSVERSIONINFOA* info);
// The number of processor cores from the boot messages ("FreeBSD/SMP: %u package(s) x %u
// core(s)"): packages x cores of the last such line; false when there is none.
bool SearchCoresInDmesgBoot(uint32_t* count);

// The parts of the above that tests check on their own: the active-processor mask for a number
// of online processors, the version numbers of a kernel release text, and the core search in a
// given file.
DWORD OsUserActiveProcessorMask(long onlineProcessors);
void OsUserParseKernelRelease(const char* release, DWORD* major, DWORD* minor);
bool OsUserSearchCoresInFile(const char* path, uint32_t* count);

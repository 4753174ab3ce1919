// Last error, time base, critical sections, interlocked operations and the report of arguments
// that the Win32 model allows but this layer does not support.
#pragma once

#include <pthread.h>

#include "platform/OsTypes.h"

typedef pthread_mutex_t OS_USER_CRITICAL_SECTION;

// Last error: the calling thread's errno in the controller's BSD numbering (platform/ErrnoMap.h),
// as every number built from it leaves the process; and errno mapped to a Win32 error code.
DWORD OsUserGetLastError();
DWORD OsUserGetLastWin32Error();
// The Win32 code of a given errno value (the map behind OsUserGetLastWin32Error).
DWORD OsUserErrnoToWin32(int err);

// Milliseconds of the clock of deadlines (OsUserClock.h), wrapping at 32 bits.
DWORD OsUserGetTickCount();
void OsUserSleep(DWORD ms);

int OsUserInitializeCriticalSection(OS_USER_CRITICAL_SECTION* cs);
int OsUserDeleteCriticalSection(OS_USER_CRITICAL_SECTION* cs);
int OsUserEnterCriticalSection(OS_USER_CRITICAL_SECTION* cs);
int OsUserLeaveCriticalSection(OS_USER_CRITICAL_SECTION* cs);
BOOL OsUserTryEnterCriticalSection(OS_USER_CRITICAL_SECTION* cs);

// Interlocked operations on 32-bit values, sequentially consistent.
LONG InterlockedIncrement(volatile LONG* p);
LONG InterlockedDecrement(volatile LONG* p);
LONG InterlockedExchange(volatile LONG* p, LONG value);
LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand);
LONG InterlockedOr(volatile LONG* p, LONG mask);
LONG InterlockedAnd(volatile LONG* p, LONG mask);
ULONG InterlockedIncrement(volatile ULONG* p);
ULONG InterlockedDecrement(volatile ULONG* p);
ULONG InterlockedExchange(volatile ULONG* p, ULONG value);
ULONG InterlockedCompareExchange(volatile ULONG* p, ULONG exchange, ULONG comparand);
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID value);

// Writes one report of an unsupported argument to stderr: `format` has one %s, which receives
// the function's Win32-style prototype.
void OsUserReportUnsupported(const char* format, const char* prototype);

// Holds a critical section for the lifetime of a scope.
class COsUserCsGuard {
 public:
  explicit COsUserCsGuard(OS_USER_CRITICAL_SECTION* cs) : m_cs(cs) {
    OsUserEnterCriticalSection(cs);
  }
  ~COsUserCsGuard() { OsUserLeaveCriticalSection(m_cs); }
  COsUserCsGuard(const COsUserCsGuard&) = delete;
  COsUserCsGuard& operator=(const COsUserCsGuard&) = delete;

 private:
  OS_USER_CRITICAL_SECTION* m_cs;
};

// Win32-style counting semaphores: a handle (type code 5) around one unnamed POSIX semaphore,
// private to the process. The maximum count of the Win32 model is not enforced. Timed waits run
// on the monotonic clock.
#pragma once

#include <semaphore.h>

#include "platform/OsTypes.h"
#include "platform/OsUserHandle.h"

typedef HANDLE OS_USER_SEMA_HANDLE;

struct _SemaHandle : _OsUserHandle {
  sem_t sema;
  bool initialised = false;

  _SemaHandle() : _OsUserHandle(OS_HANDLE_SEMA) {}
  ~_SemaHandle() override {
    if (initialised) sem_destroy(&sema);
  }
};

// NULL for a named semaphore (reported to stderr) or when the initial count is refused.
OS_USER_SEMA_HANDLE OsUserCreateSema(PVOID attributes, LONG initialCount, LONG maximumCount,
                                     LPCTSTR name);
// 0 when a count was taken, OS_WAIT_TIMEOUT, or OS_WAIT_FAILED; interrupted waits are retried.
DWORD OsUserWaitForSema(OS_USER_SEMA_HANDLE handle, DWORD ms);
DWORD OsUserWaitForSemaEx(OS_USER_SEMA_HANDLE handle, DWORD ms, BOOL alertable);
// Posts `count` times (nothing for a count below 1); 1 when every post succeeded.
BOOL OsUserReleaseSema(OS_USER_SEMA_HANDLE handle, LONG count, LPLONG previousCount);
BOOL OsUserDeleteSema(OS_USER_SEMA_HANDLE handle);

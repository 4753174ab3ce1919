// Win32-style mutexes: a handle (type code 4) around one default, non-recursive POSIX mutex.
// Timed waits run on the monotonic clock, so a change of the wall clock does not stretch them:
// a timed waiter tries the lock and sleeps on a monotonic condition that every release signals.
// Every lock and unlock is thus a plain POSIX lock, trylock or unlock, which thread checkers
// follow (they do not follow the clock-selecting timed lock).
#pragma once

#include <pthread.h>

#include "platform/OsTypes.h"
#include "platform/OsUserHandle.h"

typedef HANDLE OS_USER_MUTEX_HANDLE;

struct _MutexHandle : _OsUserHandle {
  pthread_mutex_t mutex;  // the mutex itself: what it guards is its owner's
  bool initialised = false;
  // Timed waiters sleep on released (monotonic) under guard; a release signals it under guard.
  pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t released;
  bool conditionReady = false;

  _MutexHandle() : _OsUserHandle(OS_HANDLE_MUTEX) {}
  ~_MutexHandle() override {
    if (initialised) pthread_mutex_destroy(&mutex);
    if (conditionReady) pthread_cond_destroy(&released);
    pthread_mutex_destroy(&guard);
  }
};

// NULL for a named mutex (reported to stderr) or when the mutex cannot be initialised.
// Attributes are ignored. A non-zero initialOwner locks it for the calling thread.
OS_USER_MUTEX_HANDLE OsUserCreateMutex(PVOID attributes, BOOL initialOwner, LPCTSTR name);
// 0 when locked, OS_WAIT_TIMEOUT, or OS_WAIT_FAILED (errno holds the lock's error); a time-out
// of 0 tests without blocking.
DWORD OsUserWaitForMutex(OS_USER_MUTEX_HANDLE handle, DWORD ms);
BOOL OsUserReleaseMutex(OS_USER_MUTEX_HANDLE handle);
BOOL OsUserDeleteMutex(OS_USER_MUTEX_HANDLE handle);

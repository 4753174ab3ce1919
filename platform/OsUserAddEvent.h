// The waiter record of a wait for any of several handles: registered with every handle of the
// wait, fired by the first handle that becomes signalled.
#pragma once

#include <pthread.h>

#include "platform/OsUserHandle.h"

struct _OsUserAddEvent {
  pthread_cond_t cond;  // CLOCK_MONOTONIC
  pthread_mutex_t mutex;
  _OsUserHandle* fired = nullptr;
  _OsUserHandle** handles = nullptr;  // the caller's array, valid for the whole wait
  DWORD count = 0;

  // Firing: keeps the first handle that fires the waiter and wakes it.
  void Signal(_OsUserHandle* handle);
};

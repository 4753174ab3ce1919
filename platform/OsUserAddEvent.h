// The waiter record of a wait for any of several handles: registered with every handle of the
// wait, fired by the first handle that becomes signalled.
#pragma once

#include <pthread.h>

#include "platform/OsUserHandle.h"

struct _OsUserAddEvent {
  pthread_cond_t cond;  // CLOCK_MONOTONIC
  pthread_mutex_t mutex;  // guards fired and the wait on cond
  _OsUserHandle* fired = nullptr;
  _OsUserHandle** handles = nullptr;  // the caller's array, valid for the whole wait
  DWORD count = 0;

  // Creates condition and mutex, clears the fired handle and registers the waiter with every
  // non-NULL handle (a handle that is signalled already fires it at once). False when the
  // condition cannot be created; nothing is registered then.
  bool Create(DWORD handleCount, _OsUserHandle** handleArray);
  // Unregisters the waiter from every handle and destroys condition and mutex. After it returns
  // no handle can fire the waiter any more.
  void Delete();
  // Firing: keeps the first handle that fires the waiter and wakes it.
  void Signal(_OsUserHandle* handle);
  // 0 once a handle fired the waiter, OS_WAIT_TIMEOUT, or OS_WAIT_FAILED.
  DWORD Wait(DWORD ms);
  DWORD Wait();
  // The handle that fired the waiter, or NULL.
  _OsUserHandle* Fired();
};

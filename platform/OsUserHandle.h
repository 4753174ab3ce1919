// The handle object model of the platform layer: every event, mutex, semaphore, thread and file
// handle is a heap object derived from _OsUserHandle, with a type code and a list of wait-any
// waiters (see OsUserAddEvent.h for the waiter record).
#pragma once

#include <pthread.h>

#include <vector>

#include "platform/OsTypes.h"

enum : int32_t {
  OS_HANDLE_FILE = 1,
  OS_HANDLE_THREAD = 2,
  OS_HANDLE_EVENT = 3,
  OS_HANDLE_MUTEX = 4,
  OS_HANDLE_SEMA = 5,
};

struct _OsUserAddEvent;

struct _OsUserHandle {
  int32_t type;
  std::vector<_OsUserAddEvent*> waiters;
  pthread_mutex_t waitersLock;  // guards waiters

  explicit _OsUserHandle(int32_t typeCode);
  virtual ~_OsUserHandle();
  _OsUserHandle(const _OsUserHandle&) = delete;
  _OsUserHandle& operator=(const _OsUserHandle&) = delete;

  virtual bool SupportsAdditionalEvents() { return false; }
  virtual void Lock() {}
  virtual void Unlock() {}
  virtual bool IsEventSignalled() { return false; }
  // Fires every registered waiter that has not fired yet; called with the object's own lock held.
  virtual void SignalAdditionalEventsCritical();
  virtual bool AddAdditionalEvent(_OsUserAddEvent* waiter);
  virtual void RemoveAdditionalEvent(_OsUserAddEvent* waiter);
  // What OsUserCloseHandle does with a handle of this kind: by default the handle is deleted
  // (its destructor frees the POSIX object). Files close their descriptor, threads drop a
  // reference.
  virtual BOOL CloseHandleObject() {
    delete this;
    return 1;
  }
};

// Fires a waiter with the given handle: the first handle that fires it is kept.
// Defined with the waiter record (OsUserAddEvent.cpp).
void OsUserFireWaiter(_OsUserAddEvent* waiter, _OsUserHandle* handle);

typedef _OsUserHandle* OS_USER_HANDLE;

BOOL OsUserCloseHandle(HANDLE handle);

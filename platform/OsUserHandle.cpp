// Handle base: waiter registration and OsUserCloseHandle's dispatch on the type code.
#include "platform/OsUserHandle.h"

#include <algorithm>
#include <cerrno>

// Keeps each handle's list of wait-any waiters under waitersLock and closes handles by their type
// code. A waiter fires either at registration, when the object is already signalled, or later from
// SignalAdditionalEventsCritical. Firing leaves it on the list, so it stays registered until
// RemoveAdditionalEvent takes it off.
_OsUserHandle::_OsUserHandle(int32_t typeCode) : type(typeCode) {
  pthread_mutex_init(&waitersLock, nullptr);
}

_OsUserHandle::~_OsUserHandle() { pthread_mutex_destroy(&waitersLock); }

void _OsUserHandle::SignalAdditionalEventsCritical() {
  pthread_mutex_lock(&waitersLock);
  for (_OsUserAddEvent* w : waiters) OsUserFireWaiter(w, this);
  pthread_mutex_unlock(&waitersLock);
}

bool _OsUserHandle::AddAdditionalEvent(_OsUserAddEvent* waiter) {
  if (!SupportsAdditionalEvents()) return false;
  pthread_mutex_lock(&waitersLock);
  waiters.push_back(waiter);
  // Without this test a waiter added to an already signalled object would not fire until the next
  // signal.
  if (IsEventSignalled()) OsUserFireWaiter(waiter, this);
  pthread_mutex_unlock(&waitersLock);
  return true;
}

void _OsUserHandle::RemoveAdditionalEvent(_OsUserAddEvent* waiter) {
  pthread_mutex_lock(&waitersLock);
  // Drops every entry equal to the waiter; one that was never added changes nothing.
  waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
  pthread_mutex_unlock(&waitersLock);
}

BOOL OsUserCloseHandle(HANDLE handle) {
  auto* h = static_cast<_OsUserHandle*>(handle);
  switch (h->type) {
    case OS_HANDLE_FILE:
    case OS_HANDLE_THREAD:
      h->CloseHandleObject();  // 1 whatever the close reported
      return 1;
    case OS_HANDLE_EVENT:
    case OS_HANDLE_MUTEX:
    case OS_HANDLE_SEMA: return h->CloseHandleObject();
    default: errno = EINVAL; return 0;
  }
}

// Mutex handles (see OsUserMutex.h).
#include "platform/OsUserMutex.h"

#include <cerrno>
#include <new>

#include "platform/OsUserBase.h"
#include "platform/OsUserCondition.h"

namespace {
// Implements the mutex calls on one POSIX mutex, turning its results into wait codes and errno.
// Infinite and zero waits go straight to lock and trylock, while other time-outs go through
// TimedLock, which sleeps on the released condition. OsUserReleaseMutex therefore unlocks first
// and then broadcasts, so that woken sleepers find the mutex free to try.
_MutexHandle* AsMutex(OS_USER_MUTEX_HANDLE handle) {
  return static_cast<_MutexHandle*>(static_cast<_OsUserHandle*>(handle));
}

// Tries the lock, and while it is held sleeps until a release or the deadline. The guard is held
// from each try until the sleep begins, and a release signals under the guard after unlocking,
// so no release between a failed try and the sleep goes unseen.
DWORD TimedLock(_MutexHandle* h, DWORD ms) {
  timespec deadline;
  // The deadline is absolute and computed once, so repeated wake-ups do not lengthen the total
  // wait.
  if (!OsUserGetAbsoluteTime(CLOCK_MONOTONIC, ms, &deadline)) return OS_WAIT_FAILED;
  pthread_mutex_lock(&h->guard);
  int rc;
  while ((rc = pthread_mutex_trylock(&h->mutex)) == EBUSY) {
    // The wait gives up guard while asleep. A wake-up proves nothing by itself, as another thread
    // may have taken the mutex first, so the loop tries again.
    if (pthread_cond_timedwait(&h->released, &h->guard, &deadline) == ETIMEDOUT) {
      // One last try, since a release may coincide with the deadline; if the mutex is still held,
      // rc is EBUSY and becomes OS_WAIT_TIMEOUT.
      rc = pthread_mutex_trylock(&h->mutex);
      break;
    }
  }
  pthread_mutex_unlock(&h->guard);
  if (rc == 0) return OS_WAIT_OBJECT_0;
  if (rc == EBUSY) return OS_WAIT_TIMEOUT;
  errno = rc;
  return OS_WAIT_FAILED;
}
}  // namespace

OS_USER_MUTEX_HANDLE OsUserCreateMutex(PVOID attributes, BOOL initialOwner, LPCTSTR name) {
  if (name != nullptr) {
    OsUserReportUnsupported("%s: named mutex not supported",
                            "OS_USER_MUTEX_HANDLE OsUserCreateMutex(PVOID, BOOL, LPCTSTR)");
    return nullptr;
  }
  auto* h = new (std::nothrow) _MutexHandle();
  if (h == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  int rc = pthread_mutex_init(&h->mutex, nullptr);
  if (rc != 0) {
    delete h;
    errno = rc;
    return nullptr;
  }
  // Set only once the init has succeeded: the destructor reads this flag and conditionReady, so
  // the deletes on the failure paths skip whatever was not set up.
  h->initialised = true;
  if (!OsUserInitEventCondition(&h->released)) {
    delete h;
    errno = ENOMEM;
    return nullptr;
  }
  h->conditionReady = true;
  // Cannot block, because no other thread has the handle yet.
  if (initialOwner) pthread_mutex_lock(&h->mutex);
  return static_cast<_OsUserHandle*>(h);
}

DWORD OsUserWaitForMutex(OS_USER_MUTEX_HANDLE handle, DWORD ms) {
  if (handle == nullptr) {
    errno = EINVAL;
    return OS_WAIT_FAILED;
  }
  pthread_mutex_t* m = &AsMutex(handle)->mutex;
  int rc;
  if (ms == OS_INFINITE) {
    rc = pthread_mutex_lock(m);
  } else if (ms == 0) {
    rc = pthread_mutex_trylock(m);
    if (rc == EBUSY) return OS_WAIT_TIMEOUT;
  } else {
    return TimedLock(AsMutex(handle), ms);
  }
  if (rc == 0) return OS_WAIT_OBJECT_0;
  errno = rc;
  return OS_WAIT_FAILED;
}

BOOL OsUserReleaseMutex(OS_USER_MUTEX_HANDLE handle) {
  if (handle == nullptr) {
    errno = EINVAL;
    return 0;
  }
  _MutexHandle* h = AsMutex(handle);
  int rc = pthread_mutex_unlock(&h->mutex);
  if (rc != 0) {
    errno = rc;
    return 0;
  }
  pthread_mutex_lock(&h->guard);
  pthread_cond_broadcast(&h->released);
  pthread_mutex_unlock(&h->guard);
  return 1;
}

BOOL OsUserDeleteMutex(OS_USER_MUTEX_HANDLE handle) {
  if (handle == nullptr) return 0;
  // The base destructor is virtual, so this also runs ~_MutexHandle.
  delete static_cast<_OsUserHandle*>(handle);
  return 1;
}

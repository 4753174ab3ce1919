// Mutex handles (see OsUserMutex.h).
#include "platform/OsUserMutex.h"

#include <cerrno>
#include <new>

#include "platform/OsUserBase.h"
#include "platform/OsUserCondition.h"

namespace {
_MutexHandle* AsMutex(OS_USER_MUTEX_HANDLE handle) {
  return static_cast<_MutexHandle*>(static_cast<_OsUserHandle*>(handle));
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
  h->initialised = true;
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
    timespec deadline;
    if (!OsUserGetAbsoluteTime(CLOCK_MONOTONIC, ms, &deadline)) return OS_WAIT_FAILED;
    rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
    if (rc == ETIMEDOUT) return OS_WAIT_TIMEOUT;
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
  int rc = pthread_mutex_unlock(&AsMutex(handle)->mutex);
  if (rc != 0) errno = rc;
  return rc == 0 ? 1 : 0;
}

BOOL OsUserDeleteMutex(OS_USER_MUTEX_HANDLE handle) {
  if (handle == nullptr) return 0;
  delete static_cast<_OsUserHandle*>(handle);
  return 1;
}

// Semaphore handles (see OsUserSema.h).
#include "platform/OsUserSema.h"

#include <cerrno>
#include <new>

#include "platform/OsUserBase.h"
#include "platform/OsUserCondition.h"

namespace {
// Wraps one POSIX semaphore per handle and turns its results into Win32-style codes. The handle
// holds the address of the _OsUserHandle base, so creation upcasts before returning and AsSema
// casts back through that same base. AsSema checks neither null nor the handle's type, which is
// why callers test for null first. A successful wait takes one count; a release posts counts one
// by one.
_SemaHandle* AsSema(OS_USER_SEMA_HANDLE handle) {
  return static_cast<_SemaHandle*>(static_cast<_OsUserHandle*>(handle));
}
}  // namespace

OS_USER_SEMA_HANDLE OsUserCreateSema(PVOID attributes, LONG initialCount, LONG maximumCount,
                                     LPCTSTR name) {
  if (name != nullptr) {
    OsUserReportUnsupported("%s: named sema not supported",
                            "OS_USER_SEMA_HANDLE OsUserCreateSema(PVOID, LONG, LONG, LPCTSTR)");
    return nullptr;
  }
  if (initialCount < 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto* h = new (std::nothrow) _SemaHandle();
  if (h == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (sem_init(&h->sema, 0, static_cast<unsigned>(initialCount)) != 0) {
    // The delete may change errno, so the error of sem_init is kept across it. With initialised
    // still false the destructor skips sem_destroy.
    int e = errno;
    delete h;
    errno = e;
    return nullptr;
  }
  h->initialised = true;
  return static_cast<_OsUserHandle*>(h);
}

DWORD OsUserWaitForSema(OS_USER_SEMA_HANDLE handle, DWORD ms) {
  if (handle == nullptr) {
    errno = EINVAL;
    return OS_WAIT_FAILED;
  }
  sem_t* s = &AsSema(handle)->sema;
  int rc;
  if (ms == OS_INFINITE) {
    do rc = sem_wait(s);
    while (rc != 0 && errno == EINTR);
  } else if (ms == 0) {
    do rc = sem_trywait(s);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EAGAIN) return OS_WAIT_TIMEOUT;
  } else {
    timespec deadline;
    // The deadline is absolute and computed once, so a retry after a signal does not restart the
    // time: with ms 100 and an interruption at 40, about 60 remain.
    if (!OsUserGetAbsoluteTime(CLOCK_MONOTONIC, ms, &deadline)) return OS_WAIT_FAILED;
    do rc = sem_clockwait(s, CLOCK_MONOTONIC, &deadline);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == ETIMEDOUT) return OS_WAIT_TIMEOUT;
  }
  return rc == 0 ? OS_WAIT_OBJECT_0 : OS_WAIT_FAILED;
}

DWORD OsUserWaitForSemaEx(OS_USER_SEMA_HANDLE handle, DWORD ms, BOOL alertable) {
  if (alertable)
    OsUserReportUnsupported("%s: bAlertable == TRUE not supported",
                            "DWORD OsUserWaitForSemaEx(OS_USER_MUTEX_HANDLE, DWORD, BOOL)");
  return OsUserWaitForSema(handle, ms);
}

BOOL OsUserReleaseSema(OS_USER_SEMA_HANDLE handle, LONG count, LPLONG previousCount) {
  if (previousCount != nullptr)
    OsUserReportUnsupported("%s: lpPreviousCount != NULL not supported",
                            "BOOL OsUserReleaseSema(OS_USER_MUTEX_HANDLE, LONG, LPLONG)");
  if (handle == nullptr) {
    errno = EINVAL;
    return 0;
  }
  // Posts are not undone: if the third of five fails, two counts stay given and the result is 0.
  for (LONG i = 0; i < count; ++i)
    if (sem_post(&AsSema(handle)->sema) != 0) return 0;
  return 1;
}

BOOL OsUserDeleteSema(OS_USER_SEMA_HANDLE handle) {
  if (handle == nullptr) return 0;
  // The virtual destructor destroys the semaphore, so no thread may still be waiting on it.
  delete static_cast<_OsUserHandle*>(handle);
  return 1;
}

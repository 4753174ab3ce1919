// The wait-any waiter record: creation and registration, firing, waiting and removal.
#include "platform/OsUserAddEvent.h"

#include <cerrno>

#include "platform/OsUserCondition.h"
#include "platform/OsUserSleepNotice.h"

bool _OsUserAddEvent::Create(DWORD handleCount, _OsUserHandle** handleArray) {
  if (!OsUserInitEventCondition(&cond)) return false;
  pthread_mutex_init(&mutex, nullptr);
  fired = nullptr;
  handles = handleArray;
  count = handleCount;
  for (DWORD i = 0; i < count; ++i)
    if (handles[i] != nullptr) handles[i]->AddAdditionalEvent(this);
  return true;
}

void _OsUserAddEvent::Delete() {
  for (DWORD i = 0; i < count; ++i)
    if (handles[i] != nullptr) handles[i]->RemoveAdditionalEvent(this);
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

void _OsUserAddEvent::Signal(_OsUserHandle* handle) {
  pthread_mutex_lock(&mutex);
  bool first = fired == nullptr;
  if (first) fired = handle;
  pthread_mutex_unlock(&mutex);
  // Woken after the unlock, so that the waiter does not run into the held mutex. The waiter
  // cannot be deleted meanwhile: firing runs under the handle's waiter-list lock, which Delete
  // needs to unregister it.
  if (first) pthread_cond_signal(&cond);  // one thread waits on a waiter record
}

DWORD _OsUserAddEvent::Wait(DWORD ms) {
  if (ms == OS_INFINITE) return Wait();
  timespec deadline;
  if (!OsUserGetAbsoluteTime(CLOCK_MONOTONIC, ms, &deadline)) return OS_WAIT_FAILED;
  DWORD r = OS_WAIT_OBJECT_0;
  pthread_mutex_lock(&mutex);
  while (fired == nullptr) {
    OsUserNoteSleep();
    int rc = pthread_cond_timedwait(&cond, &mutex, &deadline);
    if (fired != nullptr) break;
    if (rc == ETIMEDOUT) {
      r = OS_WAIT_TIMEOUT;
      break;
    }
    if (rc != 0) {
      errno = rc;
      r = OS_WAIT_FAILED;
      break;
    }
  }
  pthread_mutex_unlock(&mutex);
  return r;
}

DWORD _OsUserAddEvent::Wait() {
  DWORD r = OS_WAIT_OBJECT_0;
  pthread_mutex_lock(&mutex);
  while (fired == nullptr) {
    OsUserNoteSleep();
    int rc = pthread_cond_wait(&cond, &mutex);
    if (rc != 0) {
      errno = rc;
      r = OS_WAIT_FAILED;
      break;
    }
  }
  pthread_mutex_unlock(&mutex);
  return r;
}

_OsUserHandle* _OsUserAddEvent::Fired() {
  pthread_mutex_lock(&mutex);
  _OsUserHandle* h = fired;
  pthread_mutex_unlock(&mutex);
  return h;
}

void OsUserFireWaiter(_OsUserAddEvent* waiter, _OsUserHandle* handle) { waiter->Signal(handle); }

// Firing of wait-any waiters (the rest of the waiter record lives with the waits).
#include "platform/OsUserAddEvent.h"

void _OsUserAddEvent::Signal(_OsUserHandle* handle) {
  pthread_mutex_lock(&mutex);
  if (fired == nullptr) {
    fired = handle;
    pthread_cond_broadcast(&cond);
  }
  pthread_mutex_unlock(&mutex);
}

void OsUserFireWaiter(_OsUserAddEvent* waiter, _OsUserHandle* handle) { waiter->Signal(handle); }

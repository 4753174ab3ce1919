// Router platform operations on pthreads, for hosting the router core in a test process.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "mvrouter.h"

namespace testops {
struct Event {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;  // guards set
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  bool set = false;
};
inline void* Alloc(void*, mvr_size n) { return malloc(n); }
inline void Free(void*, void* p) { free(p); }
inline void* LockCreate(void*) {
  auto* m = new pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
  return m;
}
inline void LockDestroy(void*, void* l) {
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(l));
  delete static_cast<pthread_mutex_t*>(l);
}
inline void Lock(void*, void* l) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(l)); }
inline void Unlock(void*, void* l) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(l)); }
inline void* EventCreate(void*) { return new Event; }
inline void EventDestroy(void*, void* e) { delete static_cast<Event*>(e); }
inline void EventSet(void*, void* e) {
  auto* ev = static_cast<Event*>(e);
  pthread_mutex_lock(&ev->m);
  ev->set = true;
  pthread_mutex_unlock(&ev->m);
  // Signalled after the unlock, so that the woken reader does not block on the event's mutex at
  // once. The router keeps its events until it is destroyed, so the event is alive meanwhile.
  pthread_cond_signal(&ev->c);
}
inline int EventWait(void*, void* e, mvr_u32 ms) {
  auto* ev = static_cast<Event*>(e);
  if (ms == MVR_WAIT_FOREVER) {
    pthread_mutex_lock(&ev->m);
    while (!ev->set) pthread_cond_wait(&ev->c, &ev->m);
    ev->set = false;
    pthread_mutex_unlock(&ev->m);
    return 0;
  }
  // A deadline of the monotonic clock, which setting the time of day does not move.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) ts.tv_sec++, ts.tv_nsec -= 1000000000L;
  pthread_mutex_lock(&ev->m);
  int rc = 0;
  while (!ev->set && rc == 0) rc = pthread_cond_clockwait(&ev->c, &ev->m, CLOCK_MONOTONIC, &ts);
  bool got = ev->set;
  ev->set = false;
  pthread_mutex_unlock(&ev->m);
  return got ? 0 : 1;
}
inline void Sleep(void*, mvr_u32 ms) {
  if (ms == 0)
    sched_yield();
  else
    usleep(ms * 1000);
}
inline MvRouterOps Ops() {
  return MvRouterOps{nullptr, Alloc,       Free,         LockCreate, LockDestroy, Lock,
                     Unlock,  EventCreate, EventDestroy, EventSet,   EventWait,   Sleep};
}
}  // namespace testops

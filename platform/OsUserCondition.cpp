// Monotonic conditions and deadlines (see OsUserCondition.h).
#include "platform/OsUserCondition.h"

#include <cerrno>
#include <cstdio>

#include "platform/ErrnoMap.h"

// Builds condition variables whose timed waits follow CLOCK_MONOTONIC, and does the time
// arithmetic around them: turning a relative time-out into an absolute deadline, reading the clock
// in milliseconds and working out what is left of a time-out. A deadline suits such a condition
// only if it was computed on the same clock.
bool OsUserInitEventCondition(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) {
    fprintf(stderr, "InitEventCondition: pthread_condattr_init failed (%d)\n", MvBsdErrno(rc));
    return false;
  }
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  if (rc != 0)
    fprintf(stderr, "InitEventCondition: initializing a monotonic condition failed (%d)\n",
            MvBsdErrno(rc));
  int rd = pthread_condattr_destroy(&attr);
  if (rd != 0)
    fprintf(stderr, "InitEventCondition: pthread_condattr_destroy failed (%d)\n", MvBsdErrno(rd));
  return rc == 0;
}

bool OsUserGetAbsoluteTime(clockid_t clock, DWORD ms, timespec* deadline) {
  if (clock_gettime(clock, deadline) != 0) {
    fprintf(stderr, "GetAbsoluteTime: clock_gettime failed (%d)\n", MvBsdErrno(errno));
    return false;
  }
  deadline->tv_sec += static_cast<time_t>(ms / 1000u);
  deadline->tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
  // One carry is enough, as both parts are below a second: 1700 ms after 5.6 s gives 6 s and
  // 1300000000 ns, normalised to 7.3 s.
  if (deadline->tv_nsec > 999999999L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
  return true;
}

uint64_t OsUserMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

DWORD OsUserTimeLeft(DWORD ms, uint64_t elapsed) {
  if (ms == OS_INFINITE) return OS_INFINITE;
  // Compared before subtracting because the values are unsigned: of 500 ms, 200 elapsed leave 300
  // and 700 elapsed leave 0.
  return elapsed >= ms ? 0 : static_cast<DWORD>(ms - elapsed);
}

// TimeAccess (id 3): real-time and monotonic clocks in 100-ns units or as seconds and
// nanoseconds, and the processor's time-stamp counter. Setting the time or the time zone is not
// offered to the image.
#include "paldrvum/PalTime.h"

#include <x86intrin.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "paldrvum/MvLog.h"
#include "paldrvum/PalAbi.h"
#include "platform/ErrnoMap.h"

// ThreadSanitizer knows the timed lock and semaphore wait of the real-time clock but not those
// of a chosen clock: it is told what they took, so that it sees the lock held and the order a
// semaphore gives.
#if defined(__SANITIZE_THREAD__)
#define MV_PAL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MV_PAL_TSAN 1
#endif
#endif
#ifdef MV_PAL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

bool PalDeadlineNs(uint64_t ns, timespec* deadline) {
  if (clock_gettime(kPalWaitClock, deadline) != 0) return false;
  deadline->tv_sec += static_cast<time_t>(ns / 1000000000u);
  deadline->tv_nsec += static_cast<long>(ns % 1000000000u);
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
  return true;
}

int PalMutexLockUntil(pthread_mutex_t* m, const timespec* deadline) {
#ifdef MV_PAL_TSAN
  __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
#endif
  int rc = pthread_mutex_clocklock(m, kPalWaitClock, deadline);
#ifdef MV_PAL_TSAN
  __tsan_mutex_post_lock(
      m, rc == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
#endif
  return rc;
}

int PalSemWaitUntil(sem_t* s, const timespec* deadline) {
  int r = sem_clockwait(s, kPalWaitClock, deadline);
#ifdef MV_PAL_TSAN
  if (r == 0) __tsan_acquire(s);
#endif
  return r;
}

int get_absolute_time(int ms, timespec* deadline) {
  if (clock_gettime(kPalWaitClock, deadline) != 0) {
    int e = errno;
    mvlog(3, "Error: clock_gettime(CLOCK_MONOTONIC, ts) failed: %s (%d)\n", strerror(e),
          MvBsdErrno(e));
    return -1;
  }
  deadline->tv_sec += ms / 1000;
  deadline->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
  return 0;
}

namespace {

bool ReadClock(uint32_t selector, timespec& ts) {
  clockid_t id;
  if (selector == 0)
    id = CLOCK_REALTIME;
  else if (selector == 1)
    id = CLOCK_MONOTONIC;
  else
    return false;
  return clock_gettime(id, &ts) == 0;
}

}  // namespace

MV_MSABI int32_t TimeAccess__GetTime(void*, uint32_t clock, uint64_t* time) {
  timespec ts;
  if (!ReadClock(clock, ts)) return -1;
  if (time)
    *time =
        static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
  return 0;
}

MV_MSABI int32_t TimeAccess__SetTime(void*) { return -3; }

struct PalTimeSpec {
  int64_t sec;
  int64_t nsec;
};

MV_MSABI int32_t TimeAccess__GetTimeSpec(void*, uint32_t clock, PalTimeSpec* time) {
  timespec ts;
  if (!ReadClock(clock, ts)) return -1;
  if (time) {
    time->sec = ts.tv_sec;
    time->nsec = ts.tv_nsec;
  }
  return 0;
}

MV_MSABI int32_t TimeAccess__GetTimezoneInformation(void*) { return -1; }
MV_MSABI int32_t TimeAccess__SetTimezoneInformation(void*) { return -1; }
MV_MSABI uint64_t TimeAccess__GetTSC(void*) { return __rdtsc(); }
// This platform publishes no counter frequency.
MV_MSABI uint64_t TimeAccess__GetTSCFrequency(void*) { return 0; }

PAL_INSTANCE(g_TimeAccess, 7, PalSlot(TimeAccess__GetTime), PalSlot(TimeAccess__SetTime),
             PalSlot(TimeAccess__GetTimeSpec), PalSlot(TimeAccess__GetTimezoneInformation),
             PalSlot(TimeAccess__SetTimezoneInformation), PalSlot(TimeAccess__GetTSC),
             PalSlot(TimeAccess__GetTSCFrequency));
PalItfDesc g_TimeAccessItfDesc = PAL_DESC(g_TimeAccess, 3, 1);

// RtThreadAccess (id 25): the kernel image's real-time threads with their cyclic wait on an
// absolute CLOCK_MONOTONIC time line and its timing figures, thread-local values, and periodic
// timer threads whose period the image steers. Times of the figures are 100-ns values.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include "paldrvum/MvLog.h"
#include "paldrvum/PalAbi.h"
#include "paldrvum/PalCpuLoad.h"
#include "paldrvum/PalThread.h"
#include "platform/ErrnoMap.h"

namespace {

// Starts threads for the image on a chosen core and gives them a cyclic wait on absolute
// deadlines. The wrapper puts the thread's record in RtThreadCtxCurr, and the cyclic wait and the
// time getters work on that record, so they fail on a thread that has none. A shared array with
// one priority per core decides whose wait measures jitter. Timer threads stand apart: each sleeps
// by the atomic period in its own record, which other threads steer, and frees that record once
// the stop flag is set.
constexpr int kMaxCpus = 512;
// Highest priority given so far to a thread created on each core. It starts at 0, CreateThread
// only raises it, and the end of a thread does not lower it.
std::atomic<int8_t> highest_task_prio_core[kMaxCpus];

constexpr int64_t kNsPerSec = 1000000000;

int64_t Ns(const timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec; }
timespec FromNs(int64_t ns) {
  timespec ts;
  ts.tv_sec = ns / kNsPerSec;
  ts.tv_nsec = ns % kNsPerSec;
  // Division truncates toward zero, so a negative time leaves a negative remainder: -1 ns gives 0
  // s and -1 ns, turned here into -1 s and 999999999 ns. The system calls refuse a negative
  // tv_nsec.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += kNsPerSec;
    ts.tv_sec -= 1;
  }
  return ts;
}
// Nanoseconds to 100-ns units, cut and not rounded: 1234567890 gives 10000000 + 2345678 =
// 12345678.
int64_t Hns(int64_t ns) { return ns / 1000000000 * 10000000 + (ns % 1000000000) / 100; }
int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Ns(ts);
}

// Absolute sleep on CLOCK_MONOTONIC, again after every interruption; other failures are
// returned.
int SleepUntil(const timespec& deadline) {
  int rc;
  // The deadline is absolute, so a restart needs no remaining time and interruptions add no drift.
  // The error is the return value, not errno.
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr)) == EINTR) {
  }
  return rc;
}

void* PalRtThreadFuncWrapper(void* arg) {
  PalRtThreadData* r = static_cast<PalRtThreadData*>(arg);
  // Set before the image's function runs, because the slots it calls find their record here.
  RtThreadCtxCurr = r;
  cpuload_register_task(pthread_self(), static_cast<int32_t>(gettid()),
                        static_cast<uint32_t>(r->cpu));
  if (PalSuspendSupported()) {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, PalSignalSuspend());
    sigaddset(&both, PalSignalResume());
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
    r->start(r->context);
    // Blocked again before the teardown, so that a suspend signal cannot stop the thread halfway
    // through it.
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
  } else {
    r->start(r->context);
  }
  // This comes before PalThreadExited: ReleaseThread takes the exited mark as proof that the
  // registration is gone. The thread's own hold on r is dropped last, since r may be freed by it.
  cpuload_unregister_task(pthread_self());
  PalThreadExited(r);
  RtThreadCtxCurr = nullptr;
  release_thread(r);
  return nullptr;
}

}  // namespace

MV_MSABI PalThreadData* RtThreadAccess__CreateThread(void*, PalThreadStartFn start, uint64_t,
                                                     uint32_t imagePriority, int32_t cpu,
                                                     int32_t stack, uint64_t, void* context) {
  if (cpu < 0 || cpu >= kMaxCpus) return nullptr;
  PalThreadData* r = PalNewThreadData(true);
  if (!r) return nullptr;
  r->start = start;
  r->context = context;
  // The image's 0 is the most urgent: 0 becomes 99 and 30 becomes 69.
  r->priority = 99 - imagePriority;
  r->cpu = cpu;
  uint64_t size = stack != 0 ? static_cast<uint32_t>(stack) : 65536;
  pthread_t t =
      create_thread(PalRtThreadFuncWrapper, r, r->priority, static_cast<uint32_t>(cpu), size);
  if (!t) {
    // No thread started that could drop its own hold, so the count is set to the creator's one and
    // this release ends the record.
    r->refs = 1;
    release_thread(r);
    return nullptr;
  }
  r->thread = t;
  int8_t prio = static_cast<int8_t>(r->priority);
  int8_t cur = highest_task_prio_core[cpu].load();
  // A failed exchange reloads cur, so the loop ends as soon as this or another creator has stored
  // a priority at least as high.
  while (cur < prio && !highest_task_prio_core[cpu].compare_exchange_weak(cur, prio)) {
  }
  return r;
}

MV_MSABI int32_t RtThreadAccess__ReleaseThread(void*, PalThreadData* r) {
  if (!r) return 0;
  PalReleaseSuspended(r);
  // An ended thread has unregistered itself, and the thread library may have handed its identity
  // to a later thread: only a living thread's identity is its own. Its end is set under this
  // mutex, after its own unregistration.
  pthread_mutex_lock(&r->exitMutex);
  if (!r->exited) cpuload_unregister_task(r->thread);
  pthread_mutex_unlock(&r->exitMutex);
  // Only after the unlock: this may free the record, and the mutex lies in it.
  release_thread(r);
  return 0;
}

// Sleeps for us microseconds; zero or less only yields the processor. A failed sleep is logged,
// and the result is still 0.
MV_MSABI int32_t RtThreadAccess__DelayExecutionThread(void*, int64_t us) {
  if (us <= 0) {
    sched_yield();
    return 0;
  }
  int64_t start = MonotonicNs();
  timespec deadline = FromNs(start + us * 1000);
  int rc = SleepUntil(deadline);
  if (rc != 0) {
    timespec now = FromNs(start);
    mvlog(3,
          "Error: clock_nanosleep:\n  timeSetpoint.tv_sec=%li timeSetpoint.tv_nsec=%li\n  "
          "timeCur.tv_sec=%li timeCur.tv_nsec=%li\n\n",
          static_cast<long>(deadline.tv_sec), static_cast<long>(deadline.tv_nsec),
          static_cast<long>(now.tv_sec), static_cast<long>(now.tv_nsec));
  }
  return 0;
}

// Waits for the next point of the thread's time line; cycle and offset are in ns. The next
// deadline is kept in the record, so the caller's sec and nsec are read only on the first wait and
// are otherwise outputs. With a cycle of 1000000 and a first target of 11000000, the next call
// waits for 12000000 however long the work took, as long as it is not late.
MV_MSABI int32_t RtThreadAccess__SuspendExecutionThread(void*, int64_t* sec, int64_t* nsec,
                                                        uint32_t cycle, int32_t offset,
                                                        uint32_t* jitter) {
  if (!sec || !nsec) return -1;
  PalRtThreadData* r = RtThreadCtxCurr;
  if (!r) {
    mvlog(3, "Error: RT thread context not found.\n");
    return -1;
  }
  bool started = r->deadlineSec != 0 || r->deadlineNsec != 0;
  int64_t deadline = r->deadlineSec * kNsPerSec + r->deadlineNsec;
  int64_t now = MonotonicNs();
  // Cycle 0 does not sleep: it updates the figures and returns the deadline already held, which
  // needs an earlier wait.
  if (cycle == 0) {
    if (!started) return -1;
    r->totalTime = Hns(now) - r->setpointTime;
    r->setpointTime = Hns(deadline);
    r->wakeupTime = Hns(now);
    if (jitter) *jitter = 0;
    *sec = r->deadlineSec;
    *nsec = r->deadlineNsec;
    return 0;
  }
  int64_t target;
  if (started) {
    // Measured from the previous setpoint, not the previous wakeup, so a late wakeup counts in.
    r->totalTime = Hns(now) - r->setpointTime;
    target = deadline + offset;
  } else if (*sec != 0 || *nsec != 0) {
    target = *sec * kNsPerSec + *nsec + offset;
  } else {
    target = now + cycle + offset;
  }
  now = MonotonicNs();
  // Missed points are skipped without leaving the grid. With target 5000000, cycle 1000000 and now
  // 7300000, late is 2300000, three cycles are added and the wait goes to 8000000. A target equal
  // to now also moves on by one cycle.
  if (now >= target) {
    int64_t late = now - target;
    target += (late / cycle + 1) * static_cast<int64_t>(cycle);
  }
  timespec ts = FromNs(target);
  r->deadlineSec = ts.tv_sec;
  r->deadlineNsec = ts.tv_nsec;
  int rc = SleepUntil(ts);
  if (rc != 0) mvlog(3, "Error: task suspension failed. (%d)\n", MvBsdErrno(rc));
  r->setpointTime = Hns(target);
  now = MonotonicNs();
  int64_t prevWake = r->wakeupTime;
  r->wakeupTime = Hns(now);
  // Only a thread at its core's highest priority measures jitter; for others *jitter stays as the
  // caller left it.
  if (r->cpu >= 0 && r->cpu < kMaxCpus &&
      static_cast<int8_t>(r->priority) == highest_task_prio_core[r->cpu].load()) {
    int64_t late = now - target;
    // Jitter is the change in lateness between two wakeups, in microseconds: 12000 ns late, then
    // 9000, gives 3. The first wakeup has nothing to compare with and gives 0.
    int64_t j = prevWake == 0 ? 0 : (late - r->lastLateness) / 1000;
    r->jitter = j < 0 ? -j : j;
    r->lastLateness = late;
    if (jitter) *jitter = static_cast<uint32_t>(r->jitter);
  }
  ts = FromNs(target + cycle);
  r->deadlineSec = ts.tv_sec;
  r->deadlineNsec = ts.tv_nsec;
  *sec = ts.tv_sec;
  *nsec = ts.tv_nsec;
  return 0;
}

MV_MSABI int32_t RtThreadAccess__WaitForThreadExit(void*, PalThreadData* r, int32_t timeout) {
  PalReleaseSuspended(r);
  return wait_for_thread_exit(r, timeout);
}

// Time from the previous setpoint to the thread's latest cyclic wait call, in 100-ns units.
MV_MSABI int32_t RtThreadAccess__GetThreadTotalTime(void*, uint32_t* out) {
  PalRtThreadData* r = RtThreadCtxCurr;
  if (!r || !out) return -1;
  *out = static_cast<uint32_t>(r->totalTime);
  return 0;
}

MV_MSABI int32_t RtThreadAccess__GetThreadSetpointTime(void*, uint64_t* out) {
  PalRtThreadData* r = RtThreadCtxCurr;
  if (!r || !out) return -1;
  *out = static_cast<uint64_t>(r->setpointTime);
  return 0;
}

MV_MSABI int32_t RtThreadAccess__GetThreadWakeupTime(void*, uint64_t* out) {
  PalRtThreadData* r = RtThreadCtxCurr;
  if (!r || !out) return -1;
  *out = static_cast<uint64_t>(r->wakeupTime);
  return 0;
}

MV_MSABI uint64_t RtThreadAccess__GetThreadCpuId(void*) { return kPalResultMinus1; }

MV_MSABI uint32_t RtThreadAccess__TlsAlloc(void*) {
  pthread_key_t key;
  // Without a destructor, values still set when a thread ends are not freed.
  int rc = pthread_key_create(&key, nullptr);
  if (rc != 0) {
    mvlog(3, "Error: pthread_key_create failed: %s (%d)\n", strerror(rc), MvBsdErrno(rc));
    return 0xFFFFFFFF;
  }
  return key;
}

MV_MSABI int32_t RtThreadAccess__TlsFree(void*, uint32_t key) {
  int rc = pthread_key_delete(key);
  if (rc != 0)
    mvlog(3, "Error: pthread_key_delete failed: %s (%d)\n", strerror(rc), MvBsdErrno(rc));
  return rc;
}

MV_MSABI int32_t RtThreadAccess__TlsSetValue(void*, uint32_t key, void* value) {
  int rc = pthread_setspecific(key, value);
  if (rc != 0)
    mvlog(3, "Error: pthread_setspecific failed: %s (%d)\n", strerror(rc), MvBsdErrno(rc));
  return rc;
}

MV_MSABI void* RtThreadAccess__TlsGetValue(void*, uint32_t key) { return pthread_getspecific(key); }

// ---- timer threads ----

namespace {

typedef void(MV_MSABI* PalTimerCallbackFn)(void* context);

// Once created, the record belongs to its timer thread, so the handle must not be used after
// DeleteTimer.
struct PalThreadTimer {
  pthread_t thread;
  PalTimerCallbackFn callback;
  void* context;
  std::atomic<uint64_t> period;  // ns; steered while the timer thread sleeps by it
  uint64_t nominalPeriod;        // ns
  std::atomic<uint32_t> stop;
  // Calls since the last applied adjustment.
  uint32_t adjustCount;
  // 1 shortens the period, 0 lengthens it, 2 returns to the nominal one.
  uint32_t adjustDirection;
  struct {
    uint64_t delay;
    uint32_t extra;
  } report;
};

constexpr uint64_t kAdjustStep = 1500;

void* PalThreadTimerWrapper(void* arg) {
  PalThreadTimer* t = static_cast<PalThreadTimer*>(arg);
  while (t->stop.load() == 0) {
    // Read anew each round, so steering takes effect at the next sleep. The period is cut to whole
    // microseconds: 998500 ns sleeps 998.
    uint64_t us = t->period.load() / 1000;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
    // Tested again so that a timer deleted during its sleep makes no further callback.
    if (t->stop.load() != 0) break;
    t->callback(t->context);
  }
  delete t;
  return nullptr;
}

}  // namespace

MV_MSABI PalThreadTimer* RtThreadAccess__CreateTimer(void*, uint32_t period100ns,
                                                     PalTimerCallbackFn callback, void* context) {
  PalThreadTimer* t = new (std::nothrow) PalThreadTimer{};
  if (!t) return nullptr;
  t->callback = callback;
  t->context = context;
  // The 64-bit factor keeps long periods from overflowing: 50000000 units are 5000000000 ns.
  t->nominalPeriod = 100ull * period100ns;
  t->period = t->nominalPeriod;
  t->thread = create_thread(PalThreadTimerWrapper, t, 20, 0, 65536);
  if (!t->thread) {
    delete t;
    return nullptr;
  }
  return t;
}

// Only sets the flag and does not wait: a callback may still be running on return, so its context
// must outlive it.
MV_MSABI int32_t RtThreadAccess__DeleteTimer(void*, PalThreadTimer* t) {
  if (t) t->stop = 1;
  return 0;
}

MV_MSABI int32_t RtThreadAccess__AdjustThreadTimerPeriod(void*, PalThreadTimer* t, int32_t d,
                                                         uint32_t mode) {
  if (!t) return 0;
  mode &= 0xF;
  if (mode != 0 && mode != 1) return -1;
  ++t->adjustCount;
  uint32_t wanted;
  if (mode == 0)
    wanted = d > 0 ? 1 : 0;
  else
    wanted = d >= 1501 ? 1 : (d <= -1501 ? 0 : 2);
  // A new direction acts at once; the same one again acts only on every fifth call.
  if (wanted == t->adjustDirection && t->adjustCount < 5) return 0;
  t->adjustCount = 0;
  t->adjustDirection = wanted;
  uint64_t period = t->period.load();
  if (wanted == 1) {
    // A period never shrinks to nothing: the timer would spin.
    if (period > kAdjustStep) period -= kAdjustStep;
  } else if (wanted == 0) {
    period += kAdjustStep;
  } else {
    period = t->nominalPeriod;
  }
  t->period.store(period);
  return 0;
}

MV_MSABI int32_t RtThreadAccess__GetThreadTimerDelayUs(void*, PalThreadTimer* t, uint8_t* out) {
  if (!t || !out) return -1;
  // Twelve bytes go out, delay at 0 and extra at 8, copied bytewise as out may be unaligned.
  // Reading clears delay but not extra.
  memcpy(out, &t->report.delay, 8);
  memcpy(out + 8, &t->report.extra, 4);
  t->report.delay = 0;
  return 0;
}

MV_MSABI uint64_t RtThreadAccess__GetThreadTotalTimeByHandle(void*) { return kPalResultMinus1; }

// Period of a timer, for tests of the period steering.
uint64_t PalTimerPeriodNs(const void* timer) {
  return static_cast<const PalThreadTimer*>(timer)->period;
}

// The order of the entries is the order of the slots, so moving one shifts those behind it.
PAL_INSTANCE(g_RtThreadAccess, 18, PalSlot(RtThreadAccess__CreateThread),
             PalSlot(RtThreadAccess__ReleaseThread), PalSlot(RtThreadAccess__DelayExecutionThread),
             PalSlot(RtThreadAccess__SuspendExecutionThread),
             PalSlot(RtThreadAccess__WaitForThreadExit),
             PalSlot(RtThreadAccess__GetThreadTotalTime),
             PalSlot(RtThreadAccess__GetThreadSetpointTime),
             PalSlot(RtThreadAccess__GetThreadWakeupTime), PalSlot(RtThreadAccess__GetThreadCpuId),
             PalSlot(RtThreadAccess__TlsAlloc), PalSlot(RtThreadAccess__TlsFree),
             PalSlot(RtThreadAccess__TlsSetValue), PalSlot(RtThreadAccess__TlsGetValue),
             PalSlot(RtThreadAccess__CreateTimer), PalSlot(RtThreadAccess__DeleteTimer),
             PalSlot(RtThreadAccess__AdjustThreadTimerPeriod),
             PalSlot(RtThreadAccess__GetThreadTimerDelayUs),
             PalSlot(RtThreadAccess__GetThreadTotalTimeByHandle));
PalItfDesc g_RtThreadAccessItfDesc = PAL_DESC(g_RtThreadAccess, 25, 6);

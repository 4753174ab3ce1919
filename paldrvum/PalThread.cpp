// Thread creation, thread records and their lifetime, exit waits, and the suspend protocol of
// real-time threads: SIGRTMIN suspends a thread inside its own signal handler until
// SIGRTMIN + 1 resumes it.
#include "paldrvum/PalThread.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>

#include "paldrvum/MvLog.h"
#include "paldrvum/PalCpuSet.h"
#include "paldrvum/PalTime.h"
#include "platform/ErrnoMap.h"
#include "platform/OsUserCondition.h"
#include "platform/OsUserSleepNotice.h"

// Creates detached threads, counts references on their records, and lets other threads wait for,
// suspend and resume them. The end of a thread sets exited under exitMutex and wakes the waiters;
// whichever reference is dropped last frees the record. Suspension rests on two atomics:
// suspendCount says whether the thread should stand still, suspendState how far the signal
// exchange has got. The handler rereads the count whenever it wakes, so many requests need no
// signal. create_thread must have run once before suspension works, since its one-time step
// installs the handlers.
thread_local PalRtThreadData* RtThreadCtxCurr = nullptr;

namespace {

pthread_once_t g_bInitThreadsOnce = PTHREAD_ONCE_INIT;
std::atomic<bool> g_bSuspendTask{false};
int SIG_RT_SUSPEND = 0;
int SIG_RT_RESUME = 0;
uint64_t g_nStackSizeMax = 32ull << 20;

// Runs in the thread being suspended and keeps it here until suspendCount reads 0. A thread
// without a real-time record returns at once, having no count to watch.
void SuspendHandler(int sig, siginfo_t*, void*) {
  PalRtThreadData* r = RtThreadCtxCurr;
  if (sig != SIG_RT_SUSPEND || !r) return;
  int saved = errno;
  sigset_t block, prev;
  sigemptyset(&block);
  sigaddset(&block, SIG_RT_RESUME);
  // With the resume signal blocked, one that arrives between the count check and sigsuspend stays
  // pending, and sigsuspend takes it by restoring the earlier mask atomically. Unblocked, it would
  // be spent before the sleep and the thread would not wake.
  pthread_sigmask(SIG_BLOCK, &block, &prev);
  for (;;) {
    r->suspendState = 2;
    while (r->suspendCount.load() != 0) {
      OsUserNoteSleep();
      sigsuspend(&prev);
      // A resume has set state 1. If a new suspend raised the count again meanwhile, it found a
      // state other than 0 and sent nothing; going back to 2 lets the next resume pass its
      // exchange from 2 to 1 and signal.
      r->suspendState = 2;
    }
    r->suspendState = 0;
    // A suspend that came between the count's check and the store above saw state 2 and sent
    // no signal: the handler takes it back. One that saw 0 has sent its signal (state 3), which
    // is delivered again once the handler returns.
    if (r->suspendCount.load() == 0) break;
    int32_t expected = 0;
    if (!r->suspendState.compare_exchange_strong(expected, 2)) break;
  }
  pthread_sigmask(SIG_SETMASK, &prev, nullptr);
  errno = saved;
}

// Does nothing itself: being installed, it lets the signal end sigsuspend, where the default
// action would end the process.
void ResumeHandler(int, siginfo_t*, void*) {}

void pal_thread_init_once() {
  SIG_RT_SUSPEND = SIGRTMIN;
  SIG_RT_RESUME = SIGRTMIN + 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_flags = SA_SIGINFO;
  sa.sa_sigaction = SuspendHandler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIG_RT_SUSPEND, &sa, nullptr) != 0) {
    mvlog(3, "can't install suspend signal handler (%i)\n", MvBsdErrno(errno));
  } else {
    sa.sa_sigaction = ResumeHandler;
    sigaddset(&sa.sa_mask, SIG_RT_SUSPEND);
    if (sigaction(SIG_RT_RESUME, &sa, nullptr) != 0)
      mvlog(3, "can't install resume signal handler (%i)\n", MvBsdErrno(errno));
    else
      g_bSuspendTask = true;
  }
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIG_RT_SUSPEND);
  sigaddset(&both, SIG_RT_RESUME);
  // Changes the mask of the calling thread; threads it creates later inherit it, so a thread must
  // have the suspend signal unblocked before it can be suspended.
  pthread_sigmask(SIG_BLOCK, &both, nullptr);
  rlimit lim;
  if (getrlimit(RLIMIT_STACK, &lim) == 0) g_nStackSizeMax = lim.rlim_cur;
}

// The record has no virtual destructor, so it must be deleted as the type it was made; suspendable
// tells which one.
void FreeRecord(PalThreadData* r) {
  pthread_cond_destroy(&r->exitCond);
  pthread_mutex_destroy(&r->exitMutex);
  if (r->suspendable)
    delete static_cast<PalRtThreadData*>(r);
  else
    delete r;
}

}  // namespace

pthread_t create_thread(void* (*body)(void*), void* argument, uint32_t priority, uint32_t cpu,
                        uint64_t stackSize) {
  pthread_once(&g_bInitThreadsOnce, pal_thread_init_once);
  cpu_set_t set;
  int rc = create_cpu_set(priority >= 37, cpu, &set);
  if (rc != 0) {
    mvlog(3, "Error: Getting CPU set failed (%d).\n", rc);
    return 0;
  }
  pthread_attr_t attr;
  rc = pthread_attr_init(&attr);
  if (rc != 0) {
    mvlog(3, "Initilizing pthread attributes failed (%d).\n", MvBsdErrno(rc));
    return 0;
  }
  pthread_t thread = 0;
  bool ok = true;
  // When has_cap_sys_nice() says no, a thread of priority 37 or more still gets its processor but
  // not SCHED_FIFO.
  if (priority >= 37 && has_cap_sys_nice()) {
    sched_param sp{};
    sp.sched_priority = static_cast<int>(priority);
    if ((rc = pthread_attr_setschedpolicy(&attr, SCHED_FIFO)) != 0) {
      mvlog(3, "Setting scheduling policy failed (%d).\n", MvBsdErrno(rc));
      ok = false;
    } else if ((rc = pthread_attr_setschedparam(&attr, &sp)) != 0) {
      mvlog(3, "Setting scheduling priority failed (%d).\n", MvBsdErrno(rc));
      ok = false;
    } else if ((rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED)) != 0) {
      // Without explicit scheduling the new thread would inherit its creator's policy and the two
      // settings above would be ignored.
      mvlog(3, "Setting inherited scheduling failed (%d).\n", MvBsdErrno(rc));
      ok = false;
    }
  } else {
    // The user-mode threads that carry frames may run under the batch policy; a thread of the
    // kernel image started from one of them gets the default policy, as from any other thread.
    // The policy is the kernel's: the thread library's copy misses one set by sched_setscheduler.
    if (sched_getscheduler(0) == SCHED_BATCH) {
      sched_param sp{};
      if ((rc = pthread_attr_setschedpolicy(&attr, SCHED_OTHER)) != 0 ||
          (rc = pthread_attr_setschedparam(&attr, &sp)) != 0 ||
          (rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED)) != 0) {
        mvlog(3, "Setting scheduling policy failed (%d).\n", MvBsdErrno(rc));
        ok = false;
      }
    }
  }
  if (ok && stackSize != 0) {
    // The platform's minimum stack is the floor.
    const uint64_t floor = static_cast<uint64_t>(PTHREAD_STACK_MIN);
    uint64_t size = stackSize < floor ? floor : stackSize;
    // A size equal to the limit is refused too: with a limit of 8388608 bytes, 8388607 is the
    // largest request that passes.
    if (size >= g_nStackSizeMax) {
      mvlog(3, "Requested stack size %dKB exceeds stack limit of %dKB.\n",
            static_cast<int>(size / 1024), static_cast<int>(g_nStackSizeMax / 1024));
      ok = false;
    } else if ((rc = pthread_attr_setstacksize(&attr, size)) != 0) {
      mvlog(3, "Set stack size of %dKB failed (%d).\n", static_cast<int>(size / 1024),
            MvBsdErrno(rc));
      ok = false;
    }
  }
  if (ok && (rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
    mvlog(3, "Setting detach state failed (%d).\n", MvBsdErrno(rc));
    ok = false;
  }
  if (ok && (rc = pthread_attr_setaffinity_np(&attr, sizeof set, &set)) != 0) {
    mvlog(3, "Setting cpu affinity of thread failed (%d).\n", MvBsdErrno(rc));
    ok = false;
  }
  if (ok && (rc = pthread_create(&thread, &attr, body, argument)) != 0) {
    mvlog(3, "Creating RT thread on CPU %d with priority %d failed (%d).\n", static_cast<int>(cpu),
          static_cast<int>(priority), MvBsdErrno(rc));
    thread = 0;
  }
  pthread_attr_destroy(&attr);
  return ok ? thread : 0;
}

PalThreadData* PalNewThreadData(bool realtime) {
  PalThreadData* r =
      realtime ? new (std::nothrow) PalRtThreadData{} : new (std::nothrow) PalThreadData{};
  if (!r) return nullptr;
  r->refs = 2;
  r->suspendable = realtime;
  if (!OsUserInitEventCondition(&r->exitCond)) {
    if (realtime)
      delete static_cast<PalRtThreadData*>(r);
    else
      delete r;
    return nullptr;
  }
  if (pthread_mutex_init(&r->exitMutex, nullptr) != 0) {
    pthread_cond_destroy(&r->exitCond);
    if (realtime)
      delete static_cast<PalRtThreadData*>(r);
    else
      delete r;
    return nullptr;
  }
  return r;
}

void release_thread(PalThreadData* r) {
  if (!r) return;
  // fetch_sub returns the count before the drop: 2 leaves the record alive, 1 means this was the
  // last reference.
  if (r->refs.fetch_sub(1) == 1) FreeRecord(r);
}

void PalThreadExited(PalThreadData* r) {
  int rc = pthread_mutex_lock(&r->exitMutex);
  if (rc != 0) {
    mvlog(3, "Error: locking mutex failed (%d)\n", MvBsdErrno(rc));
    return;
  }
  // Set under the mutex the waiters hold while testing it, so a waiter cannot test, miss the
  // broadcast and then sleep.
  r->exited = 1;
  // Every waiter wakes, however many wait for this thread.
  rc = pthread_cond_broadcast(&r->exitCond);
  if (rc != 0) mvlog(4, "Warning: signaling condition failed (%d)\n", MvBsdErrno(rc));
  rc = pthread_mutex_unlock(&r->exitMutex);
  if (rc != 0) mvlog(3, "Error: unlocking mutex failed (%d)\n", MvBsdErrno(rc));
}

int wait_for_thread_exit(PalThreadData* r, int32_t timeout) {
  int rc = pthread_mutex_lock(&r->exitMutex);
  if (rc != 0) {
    mvlog(3, "Error: locking mutex failed (%d)\n", MvBsdErrno(rc));
    return rc;
  }
  int result = 0;
  if (timeout == -1) {
    while (!r->exited) {
      result = pthread_cond_wait(&r->exitCond, &r->exitMutex);
      if (result != 0) {
        mvlog(3, "Error: waiting for condition failed (%d)\n", MvBsdErrno(result));
        break;
      }
    }
  } else {
    // The deadline is fixed once, so a spurious wake-up does not lengthen the wait. With timeout 0
    // it is already due, yet a thread that has ended still gives 0, as the flag is tested first.
    timespec deadline;
    int t = get_absolute_time(timeout, &deadline);
    if (t != 0) {
      mvlog(3, "Error: waiting for thread termination failed (%d)\n", t);
    } else {
      while (!r->exited) {
        int w = pthread_cond_timedwait(&r->exitCond, &r->exitMutex, &deadline);
        if (w == ETIMEDOUT) {
          result = 60;
          break;
        }
      }
    }
  }
  rc = pthread_mutex_unlock(&r->exitMutex);
  if (rc != 0) {
    mvlog(3, "Error: unlocking mutex failed (%d)\n", MvBsdErrno(rc));
    return rc;
  }
  return result;
}

bool PalSuspendSupported() { return g_bSuspendTask.load(); }
int PalSignalSuspend() { return SIG_RT_SUSPEND; }
int PalSignalResume() { return SIG_RT_RESUME; }

// Signals a thread only while it has not ended: its exit is set under the same mutex.
static int SignalLiving(PalThreadData* r, int sig) {
  pthread_mutex_lock(&r->exitMutex);
  // The thread is detached, so its identity may be reused after its end; while the mutex is held
  // and exited is 0, it cannot get past PalThreadExited.
  int rc = r->exited ? ESRCH : pthread_kill(r->thread, sig);
  pthread_mutex_unlock(&r->exitMutex);
  return rc;
}

// Nested suspends go together: a count of 3 drops to 0 at once. State 3 needs no signal, because
// the handler has yet to read the count and will find 0.
void PalReleaseSuspended(PalThreadData* r) {
  if (r->suspendCount.exchange(0) != 0 && r->suspendState.load() == 2)
    SignalLiving(r, SIG_RT_RESUME);
}

// Suspends nest: two calls need two resumes, and just the change from 0 to 1 may send a signal. A
// result of 0 means the request is recorded; the target stops when it handles the signal.
int32_t PalSuspendThread(PalThreadData* r) {
  if (!r || !r->suspendable || !PalSuspendSupported()) return -1;
  if (r->suspendCount.fetch_add(1) != 0) return 0;
  int32_t expected = 0;
  // A state other than 0 means a handler is running or on its way, and it reads the raised count
  // by itself.
  if (!r->suspendState.compare_exchange_strong(expected, 3)) return 0;
  if (SignalLiving(r, SIG_RT_SUSPEND) != 0) {
    r->suspendCount = 0;
    r->suspendState = 0;
    return -1;
  }
  return 0;
}

int32_t PalResumeThread(PalThreadData* r) {
  if (!r || !r->suspendable || r->suspendCount.load() == 0 || !PalSuspendSupported()) return -1;
  if (r->suspendCount.fetch_sub(1) - 1 > 0) return 0;
  int32_t expected = 2;
  // In state 3 the exchange fails and no signal is needed: the handler has not yet tested the
  // count and will find 0.
  if (!r->suspendState.compare_exchange_strong(expected, 1)) return 0;
  if (SignalLiving(r, SIG_RT_RESUME) != 0) {
    r->suspendCount.fetch_add(1);
    return -1;
  }
  return 0;
}

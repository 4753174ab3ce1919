// Thread handles (see OsUserThread.h).
#include "platform/OsUserThread.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

COsThread::COsThread() : _OsUserHandle(OS_HANDLE_THREAD) {
  pthread_mutex_init(&lock, nullptr);
  exitEvent.Create(TRUE);
}

COsThread::~COsThread() {
  if (resumeEvent != nullptr) OsUserDeleteEvent(resumeEvent);
  pthread_mutex_destroy(&lock);
}

size_t COsThread::StackSizeFor(size_t requested) {
  if (requested == 0) return 262144;
  if (requested < 2049) return 2048;
  return requested;
}

int COsThread::Create(size_t requestedStack, OS_USER_THREAD_START_ROUTINE routine, LPVOID arg,
                      bool suspended, pthread_t* threadId) {
  function = routine;
  argument = arg;
  ended = 0;
  if (!exitEvent.valid) {
    if (threadId != nullptr) *threadId = pthread_t{};
    return ENOMEM;
  }
  if (suspended) {
    resumeEvent = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (resumeEvent == nullptr) {  // a suspended start that could not be held back fails
      if (threadId != nullptr) *threadId = pthread_t{};
      return ENOMEM;
    }
  }
  refs.fetch_add(1);

  stackSize = StackSizeFor(requestedStack);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    // glibc refuses stacks below the platform minimum; such requests get the minimum.
    rc = pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
    // A thread started by one that prefers throughput would inherit the batch policy without
    // its review: it starts under the default policy (and asks for the batch one itself when
    // it carries frames). The policy is the kernel's: the thread library's copy misses one set
    // by sched_setscheduler.
    if (rc == 0 && sched_getscheduler(0) == SCHED_BATCH) {
      sched_param none{};
      rc = pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
      if (rc == 0) rc = pthread_attr_setschedparam(&attr, &none);
      if (rc == 0) rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    }
    if (rc == 0) {
      Lock();
      rc = pthread_create(&thread, &attr, &COsThread::Start, this);
      if (rc == 0) {
        attached = true;
        joinable = 1;
      }
      Unlock();
    }
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    refs.fetch_sub(1);
    if (threadId != nullptr) *threadId = pthread_t{};
    return rc;
  }
  if (threadId != nullptr) *threadId = thread;
  return 0;
}

void* COsThread::Start(void* self) {
  auto* t = static_cast<COsThread*>(self);
  if (t->resumeEvent != nullptr) {
    auto* resume = static_cast<_OsEventHandle*>(static_cast<_OsUserHandle*>(t->resumeEvent));
    if (resume->event.valid) resume->event.Wait();
  }
  t->function(t->argument);
  t->ended = 1;
  // The exit event is set before the wait-any waiters fire, so that a waiter that was fired by
  // this thread always finds the thread's wait satisfied.
  t->exitEvent.Signal();
  t->SignalAdditionalEventsCritical();
  t->Release();
  return nullptr;
}

DWORD COsThread::WaitForThread(DWORD ms) {
  Lock();
  bool att = attached;
  Unlock();
  if (!att) {
    errno = EINVAL;
    return OS_WAIT_FAILED;
  }
  DWORD r = ms == OS_INFINITE ? exitEvent.Wait() : exitEvent.Wait(ms);
  if (r != OS_WAIT_OBJECT_0) return r;
  Lock();
  if (attached && joinable) {
    pthread_join(thread, nullptr);
    joinable = 0;
  }
  Unlock();
  return OS_WAIT_OBJECT_0;
}

BOOL COsThread::CloseHandleObject() {
  Lock();
  if (attached) {
    if (joinable) {
      pthread_detach(thread);
      joinable = 0;
    }
    attached = false;
  }
  Unlock();
  Release();
  return 1;
}

void COsThread::Release() {
  if (refs.fetch_sub(1) == 1) delete this;
}

namespace {
COsThread* AsThread(HANDLE handle) {
  return static_cast<COsThread*>(static_cast<_OsUserHandle*>(handle));
}
}  // namespace

DWORD OsUserCreateThreadEx(size_t stackSize, OS_USER_THREAD_START_ROUTINE function, LPVOID argument,
                           LONG priority, HANDLE* handle, pthread_t* threadId, BOOL suspended) {
  if (handle != nullptr) *handle = nullptr;
  auto* t = new (std::nothrow) COsThread();
  if (t == nullptr) {
    if (threadId != nullptr) *threadId = pthread_t{};
    return 14;
  }
  int rc = t->Create(stackSize, function, argument, suspended != 0, threadId);
  if (rc != 0) {
    delete t;
    return static_cast<DWORD>(rc);
  }
  if (handle != nullptr) *handle = static_cast<_OsUserHandle*>(t);
  return 0;
}

DWORD OsUserCreateThreadCpuAffinityEx(size_t stackSize, OS_USER_THREAD_START_ROUTINE function,
                                      LPVOID argument, LONG priority, HANDLE* handle,
                                      ULONGLONG affinity, pthread_t* threadId, BOOL suspended) {
  return OsUserCreateThreadEx(stackSize, function, argument, priority, handle, threadId, suspended);
}

HANDLE OsUserCreateThread(PVOID attributes, size_t stackSize, OS_USER_THREAD_START_ROUTINE function,
                          LPVOID argument, DWORD flags, pthread_t* threadId) {
  HANDLE h = nullptr;
  DWORD rc = OsUserCreateThreadEx(stackSize, function, argument, 0, &h, threadId,
                                  (flags & OS_CREATE_SUSPENDED) != 0);
  if (rc != 0) {
    errno = rc == 14 ? ENOMEM : static_cast<int>(rc);
    return nullptr;
  }
  return h;
}

namespace {
// How often a thread that prefers throughput reviews its policy, the mean wait for a processor per
// run on one above which the batch policy no longer pays unless the thread gathers work while it
// waits, and the units of work per wake-up from which it does.
constexpr int64_t kReviewNs = 10 * 1000 * 1000;
constexpr uint64_t kBatchDelayNs = 500 * 1000;
constexpr uint64_t kGatheredWork = 2;
// How long a thread that left the batch policy stays under the default one before it tries the
// batch policy again: doubled after each try that did not pay, up to the longest.
constexpr int64_t kRetryNs = 500 * 1000 * 1000;
constexpr int64_t kLongestRetryNs = 8000 * 1000 * 1000LL;

struct ThroughputState {
  bool prefer = false;  // the thread asked for throughput
  bool batch = false;   // it runs under the batch policy now
  int64_t next = 0;     // time of the next review
  int64_t retryAt = 0;  // under the default policy: when to try the batch policy again
  int64_t retry = kRetryNs;
  uint64_t delay = 0, runs = 0;  // the thread's wait for a processor and its runs on one so far
  uint64_t work = 0;             // units of work counted since the last review
  long wakes = 0;                // the thread's voluntary switches (sleeps) so far
};
thread_local ThroughputState t_throughput;

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The calling thread's file of scheduler statistics, opened at its first review and read again
// from its start at each later one; closed when the thread ends.
struct SchedStatFile {
  int fd = -1;
  ~SchedStatFile() {
    if (fd >= 0) close(fd);
  }
};
thread_local SchedStatFile t_schedStat;

// The calling thread's total wait for a processor (ns) and number of runs on one, from the
// scheduler's statistics; false where the kernel keeps none.
bool ThreadSchedStat(uint64_t& delay, uint64_t& runs) {
  SchedStatFile& f = t_schedStat;
  if (f.fd < 0) f.fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return false;
  char text[128];
  ssize_t n = pread(f.fd, text, sizeof(text) - 1, 0);
  if (n <= 0) return false;
  text[n] = 0;
  unsigned long long cpu = 0, d = 0, r = 0;
  if (sscanf(text, "%llu %llu %llu", &cpu, &d, &r) != 3) return false;
  delay = d;
  runs = r;
  return true;
}

// The calling thread's voluntary switches so far: the times it slept (waited for work or a lock).
long ThreadSleeps() {
  rusage usage{};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

bool SetPolicy(int policy) {
  sched_param param{};
  return pthread_setschedparam(pthread_self(), policy, &param) == 0;
}
}  // namespace

bool OsUserThreadPreferThroughput() {
  ThroughputState& t = t_throughput;
  if (t.prefer) return t.batch;
  // The policy is the kernel's: the thread library's copy misses one set by sched_setscheduler.
  // A thread started by a batch thread inherits its policy: it is reviewed as well.
  int policy = sched_getscheduler(0);
  if (policy != SCHED_OTHER && policy != SCHED_BATCH) return false;  // another policy is kept
  // Without the scheduler's statistics the policy could not be reviewed: the thread keeps its own.
  if (!ThreadSchedStat(t.delay, t.runs)) return policy == SCHED_BATCH;
  t.wakes = ThreadSleeps();
  if (policy == SCHED_OTHER && !SetPolicy(SCHED_BATCH)) return false;
  t.prefer = t.batch = true;
  t.next = NowNs() + kReviewNs;
  return true;
}

void OsUserThreadReviewThroughput() {
  ThroughputState& t = t_throughput;
  if (!t.prefer) return;
  int64_t now = NowNs();
  if (now < t.next) return;
  t.next = now + kReviewNs;
  uint64_t delay = 0, runs = 0;
  if (!ThreadSchedStat(delay, runs)) return;
  long wakes = ThreadSleeps();
  uint64_t waited = delay - t.delay, ran = runs - t.runs, work = t.work;
  uint64_t woken = static_cast<uint64_t>(wakes - t.wakes);
  t.delay = delay;
  t.runs = runs;
  t.work = 0;
  t.wakes = wakes;
  if (t.batch) {
    // A long wait pays where the thread takes up several units of work per wake-up: they came
    // while it waited, as they do where many connections keep the processors busy. Where it takes
    // up about one per wake-up, the wait is only a delay (busy threads of other programs hold its
    // processors). Runs the thread lost to preemption are no wake-ups: they bring no work.
    bool gathers = work > 0 && work >= kGatheredWork * woken;
    if (ran == 0 || waited / ran <= kBatchDelayNs || gathers) {
      t.retry = kRetryNs;  // batching pays: a later failure retries soon again
      return;
    }
    if (SetPolicy(SCHED_OTHER)) {
      t.batch = false;
      t.retryAt = now + t.retry;
      t.retry = t.retry * 2 < kLongestRetryNs ? t.retry * 2 : kLongestRetryNs;
    }
  } else if (now >= t.retryAt && SetPolicy(SCHED_BATCH)) {
    t.batch = true;
  }
}

void OsUserThreadCountWork(unsigned units) { t_throughput.work += units; }

bool OsUserThreadPrefersThroughput() { return t_throughput.prefer; }

namespace {
// Sets the calling thread's nice value under the default policy; threads it starts get nice 0
// (SCHED_FLAG_RESET_ON_FORK). False under another policy, which is kept, or where the process may
// not raise a thread's priority.
bool SetShare(int32_t nice) {
  // The policy without the flag that a raised share carries (SCHED_RESET_ON_FORK).
  if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return false;
  // The kernel's sched_attr (the C library offers no wrapper for sched_setattr everywhere).
  struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  constexpr uint64_t kResetOnFork = 0x01;
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.flags = kResetOnFork;
  attr.nice = nice;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

constexpr int32_t kRaisedNice = -10;
// Frames per wait since the last review at or above which the thread takes the larger share, and
// below which it gives it back.
constexpr uint64_t kBacklogFrames = 4;
constexpr uint64_t kKeepingUpFrames = 2;

struct ShareState {
  bool raised = false;
  int64_t next = 0;    // time of the next review; 0 before the first
  uint64_t frames = 0;  // reviews asked for since the last one, one per frame
  long waits = 0;       // the thread's voluntary switches at the last review
};
thread_local ShareState t_share;
}  // namespace

bool OsUserThreadRaiseShare() { return SetShare(kRaisedNice); }

void OsUserThreadReviewShare() {
  ShareState& s = t_share;
  ++s.frames;
  int64_t now = NowNs();
  if (now < s.next) return;
  long sleeps = ThreadSleeps();
  if (s.next != 0) {
    uint64_t waits = static_cast<uint64_t>(sleeps - s.waits);
    if (!s.raised && s.frames >= kBacklogFrames * (waits + 1))
      s.raised = SetShare(kRaisedNice);
    else if (s.raised && s.frames < kKeepingUpFrames * (waits + 1) && SetShare(0))
      s.raised = false;
  }
  s.frames = 0;
  s.waits = sleeps;
  s.next = now + kReviewNs;
}

DWORD OsUserThreadResume(HANDLE handle) {
  if (handle != nullptr) {
    COsThread* t = AsThread(handle);
    if (t->resumeEvent != nullptr) OsUserSetEvent(t->resumeEvent);
  }
  return 0;
}

DWORD OsUserWaitForThread(HANDLE handle, DWORD ms) {
  if (handle == nullptr) {
    errno = EINVAL;
    return OS_WAIT_FAILED;
  }
  return AsThread(handle)->WaitForThread(ms);
}

BOOL OsUserCloseThreadHandle(HANDLE handle) {
  if (handle == nullptr) return 0;
  return AsThread(handle)->CloseHandleObject();
}

pthread_t OsUserGetCurrentThreadId() { return pthread_self(); }

BOOL OsUserIsCurrentThreadEqual(pthread_t thread) {
  if (thread == pthread_t{}) return 0;
  return pthread_equal(thread, pthread_self()) ? 1 : 0;
}

DWORD OsUserSetCurrentThreadPrio(LONG priority) { return 0; }

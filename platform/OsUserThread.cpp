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
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/OsUserPolicyTrial.h"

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
    // A thread started by a carrier under the batch policy would inherit it without being a
    // carrier: it starts under the default policy (and joins the carriers itself when it
    // carries frames). The policy is the kernel's: the thread library's copy misses one set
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
int64_t ClockNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
int64_t NowNs() { return ClockNs(CLOCK_MONOTONIC); }
// The monotonic time of the scheduler's last tick: never ahead of NowNs() and behind it by at
// most a tick, at a fraction of its cost. The reviews below, asked for at every frame, look at it to
// tell whether their time has come.
int64_t TickNs() { return ClockNs(CLOCK_MONOTONIC_COARSE); }

// A thread that carries the process's work, with the units it counted so far (written by that
// thread only, read by the one that steps the trial).
struct Carrier {
  pid_t tid = 0;
  std::atomic<uint64_t> work{0};
};

// The carriers of the process and the policy they share. Never destroyed: carriers may end
// after the process's static objects.
struct CarrierSet {
  std::mutex lock;  // the list, the work of carriers that ended, and applying a policy
  std::vector<Carrier*> list;
  uint64_t ended = 0;
  std::atomic<int> policy{SCHED_OTHER};
  std::atomic<int64_t> next{0};       // when the trial takes its next step
  std::atomic<bool> stepping{false};  // one thread steps the trial at a time
  COsPolicyTrial trial{NowNs()};      // under `stepping` and `lock`
  CarrierSet() { next = trial.NextStepAt(); }
};
CarrierSet& Carriers() {
  static CarrierSet* set = new CarrierSet;
  return *set;
}

// Sets the policy of thread `tid` (0: the calling thread).
bool SetPolicy(pid_t tid, int policy) {
  sched_param param{};
  return sched_setscheduler(tid, policy, &param) == 0;
}

// The calling thread's place among the carriers; it leaves them when the thread ends.
struct CarrierSlot {
  Carrier* carrier = nullptr;
  ~CarrierSlot() {
    if (carrier == nullptr) return;
    CarrierSet& set = Carriers();
    std::lock_guard<std::mutex> hold(set.lock);
    set.ended += carrier->work.load(std::memory_order_relaxed);
    set.list.erase(std::find(set.list.begin(), set.list.end(), carrier));
    delete carrier;
  }
};
thread_local CarrierSlot t_carrier;
}  // namespace

// What the shared policy achieves (daemon_path_bench, 4 processors, docs/benchmarks.md): alone,
// with clients that send each request on its own, the batch policy carries 3 to 4 times as many
// answers at 8 to 256 connections at a quarter of the CPU each; beside a busy loop on every
// processor it carries less than the default policy (a woken carrier waits for a busy thread's
// time slice), and at 1 connection the two are alike. The trials bound it by that: the batch
// policy is kept only while it carries a tenth more, so beside busy programs and at 1 connection
// the carriers run under the default policy. Any policy but these two is left as it is.
bool OsUserThreadPreferThroughput() {
  CarrierSet& set = Carriers();
  CarrierSlot& slot = t_carrier;
  if (slot.carrier == nullptr) {
    // The policy is the kernel's: the thread library's copy misses one set by sched_setscheduler.
    int policy = sched_getscheduler(0);
    if (policy != SCHED_OTHER && policy != SCHED_BATCH) return false;  // another policy is kept
    auto* c = new (std::nothrow) Carrier;
    if (c == nullptr) return false;
    c->tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::lock_guard<std::mutex> hold(set.lock);
    int shared = set.policy.load();
    if (!SetPolicy(0, shared)) {
      delete c;
      return false;
    }
    set.list.push_back(c);
    slot.carrier = c;
  }
  return set.policy.load(std::memory_order_relaxed) == SCHED_BATCH;
}

void OsUserThreadReviewThroughput() {
  if (t_carrier.carrier == nullptr) return;
  CarrierSet& set = Carriers();
  if (TickNs() < set.next.load(std::memory_order_relaxed)) return;
  if (set.stepping.exchange(true, std::memory_order_acquire)) return;
  {
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> hold(set.lock);
    uint64_t work = set.ended;
    for (const Carrier* c : set.list) work += c->work.load(std::memory_order_relaxed);
    int policy = set.trial.Step(now, work) == COsPolicyTrial::kBatch ? SCHED_BATCH : SCHED_OTHER;
    set.next.store(set.trial.NextStepAt(), std::memory_order_relaxed);
    if (policy != set.policy.load(std::memory_order_relaxed)) {
      set.policy.store(policy, std::memory_order_relaxed);
      for (const Carrier* c : set.list) SetPolicy(c->tid, policy);
    }
  }
  set.stepping.store(false, std::memory_order_release);
}

void OsUserThreadCountWork(unsigned units) {
  Carrier* c = t_carrier.carrier;
  if (c != nullptr)
    c->work.store(c->work.load(std::memory_order_relaxed) + units, std::memory_order_relaxed);
}

bool OsUserThreadPrefersThroughput() { return t_carrier.carrier != nullptr; }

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

// The calling thread's voluntary switches so far: the times it slept (waited for work or a lock).
long ThreadSleeps() {
  rusage usage{};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

constexpr int32_t kRaisedNice = -10;
// Frames per wait since the last review at or above which the thread takes the larger share, and
// below which it gives it back.
constexpr uint64_t kBacklogFrames = 4;
constexpr uint64_t kKeepingUpFrames = 2;

struct ShareState {
  bool raised = false;
  int64_t next = 0;     // time of the next review; 0 before the first
  uint64_t frames = 0;  // reviews asked for since the last one, one per frame
  long waits = 0;       // the thread's voluntary switches at the last review
};
thread_local ShareState t_share;
}  // namespace

bool OsUserThreadRaiseShare() { return SetShare(kRaisedNice); }

void OsUserThreadReviewShare() {
  ShareState& s = t_share;
  ++s.frames;
  if (TickNs() < s.next) return;
  const int64_t now = NowNs();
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
  s.next = now + 10 * 1000 * 1000;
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

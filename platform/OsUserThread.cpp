// Thread handles (see OsUserThread.h).
#include "platform/OsUserThread.h"

#include <limits.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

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

bool OsUserThreadPreferThroughput() {
  // The policy is the kernel's: the thread library's copy misses one set by sched_setscheduler.
  int policy = sched_getscheduler(0);
  if (policy == SCHED_BATCH) return true;
  if (policy != SCHED_OTHER) return false;  // a thread under another policy keeps it
  sched_param param{};
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

namespace {
// The nice value of the calling thread, or INT_MIN.
int ThreadNice() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : INT_MIN;
}

// Whether the calling thread holds the right to leave the idle policy at `nice`: the kernel
// asks for CAP_SYS_NICE or for a RLIMIT_NICE that allows raising the priority to that nice value.
bool HoldsLeaveIdleRight(int nice) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) == 0 &&
      (limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(20 - nice) <= limit.rlim_cur))
    return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capget, &header, data) == 0 &&
         (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// The nice value at which a thread of this process left the idle policy again, INT_MAX when it
// could not, INT_MIN before the first try. A right the kernel does not honour (a capability of
// a user namespace, say) would leave the thread under the idle policy, so the way back is tried
// once on a thread of its own (at the nice value of the first thread that lends).
std::atomic<int> g_leaveIdleNice{INT_MIN};

bool LeftIdleBefore(int nice) {
  int known = g_leaveIdleNice.load(std::memory_order_acquire);
  if (known == INT_MIN) {
    bool ok = false;
    try {
      std::thread([&ok] {
        sched_param param{};
        ok = sched_setscheduler(0, SCHED_IDLE, &param) == 0 &&
             sched_setscheduler(0, SCHED_BATCH, &param) == 0;
      }).join();
    } catch (const std::system_error&) {
      ok = false;
    }
    int tried = ok ? nice : INT_MAX;
    // Where another thread tried first, its result stands (the exchange leaves it in `known`).
    if (g_leaveIdleNice.compare_exchange_strong(known, tried, std::memory_order_acq_rel))
      known = tried;
  }
  return known != INT_MAX && nice >= known;  // a higher nice value asks for less
}
}  // namespace

int OsUserThreadBeginLend() {
  int policy = sched_getscheduler(0);
  if (policy != SCHED_OTHER && policy != SCHED_BATCH) return -1;
  int nice = ThreadNice();
  if (nice == INT_MIN || !HoldsLeaveIdleRight(nice) || !LeftIdleBefore(nice)) return -1;
  sched_param param{};
  return sched_setscheduler(0, SCHED_IDLE, &param) == 0 ? policy : -1;
}

void OsUserThreadEndLend(int policy) {
  if (policy < 0) return;
  sched_param param{};
  if (sched_setscheduler(0, policy, &param) != 0)
    g_leaveIdleNice.store(INT_MAX, std::memory_order_release);  // lend no more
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

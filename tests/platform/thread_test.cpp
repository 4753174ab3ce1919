// Thread handles: stack sizes, suspended starts, waits and joins, closing a running thread, the
// scheduling policy a thread takes for throughput and the larger share a thread may ask for.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OneCpu.h"
#include "platform/OsUser.h"
#include "tests/PriorityRight.h"
#include "tests/ProcessEnd.h"
#include "tests/TestSignal.h"
#include "tests/ThreadWait.h"

namespace {

struct Probe {
  std::atomic<int> runs{0};
  HANDLE release = nullptr;  // the thread function waits for this event when set
  size_t stack = 0;
  pthread_t self{};
  BOOL isCurrent = 0;
};

DWORD MV_MSABI ProbeMain(LPVOID arg) {
  auto* p = static_cast<Probe*>(arg);
  p->self = pthread_self();
  p->isCurrent = OsUserIsCurrentThreadEqual(pthread_self());
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &p->stack);
    pthread_attr_destroy(&attr);
  }
  char scratch[1024];  // the thread really works on its stack
  for (size_t i = 0; i < sizeof(scratch); ++i) scratch[i] = static_cast<char>(i);
  if (p->release != nullptr) OsUserWaitForEvent(p->release, OS_INFINITE);
  p->runs += scratch[5];
  return 1234;  // ignored
}

// Thread ids of this process, from /proc.
std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(static_cast<pid_t>(std::stoi(e.path().filename().string())));
  return ids;
}

COsThread* AsThread(HANDLE h) { return static_cast<COsThread*>(static_cast<_OsUserHandle*>(h)); }

}  // namespace

TEST(Thread, StackSizes) {
  struct Case {
    size_t requested, computed;
  } cases[] = {{0, 262144}, {1000, 2048}, {2048, 2048}, {2049, 2049}, {100000, 100000}};
  for (const Case& c : cases) {
    EXPECT_EQ(COsThread::StackSizeFor(c.requested), c.computed);
    Probe p;
    pthread_t id{};
    HANDLE h = OsUserCreateThread(nullptr, c.requested, ProbeMain, &p, 0, &id);
    ASSERT_NE(h, nullptr) << c.requested;
    EXPECT_EQ(AsThread(h)->stackSize, c.computed);
    EXPECT_EQ(OsUserWaitForThread(h, 10000), 0u);
    EXPECT_EQ(p.runs, 5);
    EXPECT_TRUE(pthread_equal(id, p.self));
    EXPECT_EQ(p.isCurrent, 1);
    EXPECT_GE(p.stack, c.computed);
    EXPECT_GE(p.stack, static_cast<size_t>(PTHREAD_STACK_MIN));
    EXPECT_EQ(OsUserCloseHandle(h), 1);
  }
}

TEST(Thread, SuspendedStartRunsOnlyAfterResume) {
  Probe p;
  HANDLE h = OsUserCreateThread(nullptr, 0, ProbeMain, &p, OS_CREATE_SUSPENDED, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(OsUserWaitForThread(h, 50), OS_WAIT_TIMEOUT);  // it does not run and end meanwhile
  EXPECT_EQ(p.runs, 0);
  EXPECT_EQ(OsUserWaitForThread(h, 0), OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsUserThreadResume(h), 0u);
  EXPECT_EQ(OsUserWaitForSingleObject(h, 10000), 0u);
  EXPECT_EQ(p.runs, 5);
  OsUserCloseThreadHandle(h);

  Probe q;  // resuming a thread that was not suspended does nothing
  HANDLE h2 = nullptr;
  ASSERT_EQ(OsUserCreateThreadEx(0, ProbeMain, &q, 0, &h2, nullptr, FALSE), 0u);
  EXPECT_EQ(OsUserThreadResume(h2), 0u);
  EXPECT_EQ(OsUserWaitForThread(h2, 10000), 0u);
  EXPECT_EQ(q.runs, 5);
  OsUserCloseHandle(h2);
}

TEST(Thread, WaitJoinsOnceAndRepeats) {
  Probe p;
  p.release = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE h = nullptr;
  pthread_t id{};
  ASSERT_EQ(OsUserCreateThreadCpuAffinityEx(0, ProbeMain, &p, 0, &h, 1, &id, FALSE), 0u);
  EXPECT_EQ(OsUserWaitForThread(h, 0), OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsUserWaitForThread(h, 30), OS_WAIT_TIMEOUT);
  OsUserSetEvent(p.release);
  EXPECT_EQ(OsUserWaitForThread(h, OS_INFINITE), 0u);
  EXPECT_EQ(AsThread(h)->joinable, 0);
  EXPECT_EQ(OsUserWaitForThread(h, 0), 0u);
  EXPECT_EQ(OsUserWaitForSingleObject(h, 0), 0u);
  OsUserCloseHandle(h);
  OsUserDeleteEvent(p.release);
}

TEST(Thread, ClosingARunningThreadLetsItFinish) {
  Probe p;
  p.release = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
  const std::set<pid_t> before = ThreadIds();
  HANDLE h = OsUserCreateThread(nullptr, 0, ProbeMain, &p, 0, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<pid_t> started;
  for (pid_t id : ThreadIds())
    if (!before.count(id)) started.push_back(id);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(OsUserCloseHandle(h), 1);  // detaches; the thread keeps the object alive
  EXPECT_EQ(OsUserWaitForThread(h, 0), OS_WAIT_FAILED);
  OsUserSetEvent(p.release);
  // The detached thread ends by itself (and frees the object on its way out).
  EXPECT_TRUE(ThreadsEndWithin(started, 5000)) << "the detached thread did not end";
  EXPECT_EQ(p.runs, 5);
  OsUserDeleteEvent(p.release);
}

TEST(Thread, WaitForAnyOfThreadAndEventBlocksUntilTheThreadEnds) {
  Probe p;
  p.release = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE ev = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE th = OsUserCreateThread(nullptr, 0, ProbeMain, &p, 0, nullptr);
  HANDLE hs[] = {ev, th};
  EXPECT_EQ(OsUserWaitForMultipleObjects(2, hs, FALSE, 20), OS_WAIT_TIMEOUT);
  // The thread is released once this one sleeps in the wait below.
  MvSleepWatch watch;
  const size_t mark = watch.Mark();
  const std::atomic<pid_t> waiter{gettid()};
  std::thread releaser([&] {
    EXPECT_TRUE(watch.WaitFor({&waiter}, mark)) << "the wait did not sleep";
    OsUserSetEvent(p.release);
  });
  EXPECT_EQ(OsUserWaitForMultipleObjects(2, hs, FALSE, OS_INFINITE), 1u);
  releaser.join();
  EXPECT_EQ(AsThread(th)->joinable, 0);  // the wait joined it
  EXPECT_EQ(OsUserWaitForMultipleObjects(2, hs, TRUE, 0), OS_WAIT_TIMEOUT);
  OsUserSetEvent(ev);
  EXPECT_EQ(OsUserWaitForMultipleObjects(2, hs, TRUE, 0), 0u);
  OsUserCloseHandle(th);
  OsUserCloseHandle(ev);
  OsUserDeleteEvent(p.release);
}

TEST(Thread, CreationFailureFreesTheObject) {
  Probe p;
  HANDLE h = reinterpret_cast<HANDLE>(1);
  pthread_t id = pthread_self();
  // More stack than the address space holds.
  DWORD rc = OsUserCreateThreadEx(size_t{1} << 47, ProbeMain, &p, 0, &h, &id, FALSE);
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(id, pthread_t{});
  errno = 0;
  EXPECT_EQ(OsUserCreateThread(nullptr, size_t{1} << 47, ProbeMain, &p, 0, nullptr), nullptr);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(p.runs, 0);
}

TEST(Thread, CurrentThreadHelpers) {
  EXPECT_EQ(OsUserIsCurrentThreadEqual(pthread_t{}), 0);
  EXPECT_EQ(OsUserIsCurrentThreadEqual(OsUserGetCurrentThreadId()), 1);
  pthread_t other{};
  std::thread([&] { other = OsUserGetCurrentThreadId(); }).join();
  EXPECT_EQ(OsUserIsCurrentThreadEqual(other), 0);
  EXPECT_EQ(OsUserSetCurrentThreadPrio(5), 0u);
  EXPECT_EQ(OsUserWaitForThread(nullptr, 0), OS_WAIT_FAILED);
}

TEST(Thread, AThreadThatCarriesWorkTakesTheSharedPolicyAndKeepsAnyOther) {
  // The process's carriers start under the default policy, whatever policy the thread had of the
  // two; a thread under another policy keeps it and does not join them.
  struct Case {
    int before, after;
    bool prefers;
  } cases[] = {{SCHED_OTHER, SCHED_OTHER, true},
               {SCHED_BATCH, SCHED_OTHER, true},
               {SCHED_IDLE, SCHED_IDLE, false}};
  for (const Case& c : cases) {
    int after = -1;
    bool batch = true, prefers = !c.prefers;
    std::thread([&] {
      sched_param param{};
      if (sched_setscheduler(0, c.before, &param) != 0) return;
      batch = OsUserThreadPreferThroughput();
      after = sched_getscheduler(0);
      prefers = OsUserThreadPrefersThroughput();
    }).join();
    EXPECT_FALSE(batch) << c.before;
    EXPECT_EQ(after, c.after) << c.before;
    EXPECT_EQ(prefers, c.prefers) << c.before;
  }
}

DWORD MV_MSABI PolicyMain(LPVOID arg) {
  static_cast<std::atomic<int>*>(arg)->store(sched_getscheduler(0));
  return 0;
}

TEST(Thread, AThreadStartedByABatchThreadRunsUnderTheDefaultPolicy) {
  for (int starter : {SCHED_OTHER, SCHED_BATCH}) {
    std::atomic<int> policy{-1};
    std::thread([&] {
      sched_param param{};
      ASSERT_EQ(sched_setscheduler(0, starter, &param), 0);
      HANDLE h = nullptr;
      ASSERT_EQ(OsUserCreateThreadEx(0, PolicyMain, &policy, 0, &h, nullptr, FALSE), 0u);
      EXPECT_EQ(OsUserWaitForThread(h, 5000), OS_WAIT_OBJECT_0);
      OsUserCloseThreadHandle(h);
    }).join();
    EXPECT_EQ(policy.load(), SCHED_OTHER) << starter;
  }
}

DWORD MV_MSABI NiceMain(LPVOID arg) {
  static_cast<std::atomic<int>*>(arg)->store(getpriority(PRIO_PROCESS, 0));
  return 0;
}

TEST(Thread, ARaisedShareIsNotPassedOnToThreadsTheThreadStarts) {
  // Raising a thread's priority takes the right to do so, which the machine may not give: without
  // it the thread keeps its share and says so.
  const bool may = MayRaiseThreadPriority();
  bool raised = !may;
  int own = 0;
  std::atomic<int> platformChild{99}, plainChild{99};
  std::thread([&] {
    raised = OsUserThreadRaiseShare();
    own = getpriority(PRIO_PROCESS, 0);
    HANDLE h = nullptr;
    ASSERT_EQ(OsUserCreateThreadEx(0, NiceMain, &platformChild, 0, &h, nullptr, FALSE), 0u);
    EXPECT_EQ(OsUserWaitForThread(h, 5000), OS_WAIT_OBJECT_0);
    OsUserCloseThreadHandle(h);
    std::thread([&] { plainChild = getpriority(PRIO_PROCESS, 0); }).join();
  }).join();
  EXPECT_EQ(raised, may);
  EXPECT_EQ(own, may ? -10 : 0);
  EXPECT_EQ(platformChild.load(), 0);
  EXPECT_EQ(plainChild.load(), 0);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);  // the test's own thread keeps its share
}

TEST(Thread, TheShareIsRaisedWhileFramesPileUpAndGivenBackWhenTheThreadKeepsUp) {
  // Without the right to raise a thread's priority the thread keeps its share throughout.
  const bool may = MayRaiseThreadPriority();
  int ping[2], pong[2];
  ASSERT_EQ(pipe(ping), 0);
  ASSERT_EQ(pipe(pong), 0);
  std::atomic<int> piledUp{99}, keptUp{99};
  std::thread worker([&] {
    // Frames that are there at once, handled without a wait between them, over several reviews.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50))
      OsUserThreadReviewShare();
    piledUp = getpriority(PRIO_PROCESS, 0);
    // Then a wait for every frame, as for requests that come one at a time.
    char c;
    while (read(ping[0], &c, 1) == 1 && c != 0) {
      OsUserThreadReviewShare();
      keptUp = getpriority(PRIO_PROCESS, 0);
      if (write(pong[1], &c, 1) != 1) break;
    }
  });
  // Round trips until the worker gave the share back: at least 50 over at least 50 ms, at most
  // 10 s.
  const auto start = std::chrono::steady_clock::now();
  char c = 1;
  for (int trips = 0;; ++trips) {
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= std::chrono::seconds(10) ||
        (trips >= 50 && spent >= std::chrono::milliseconds(50) && keptUp.load() == 0))
      break;
    ASSERT_EQ(write(ping[1], &c, 1), 1);
    ASSERT_EQ(read(pong[0], &c, 1), 1);
  }
  c = 0;
  ASSERT_EQ(write(ping[1], &c, 1), 1);
  worker.join();
  for (int fd : {ping[0], ping[1], pong[0], pong[1]}) close(fd);
  EXPECT_EQ(piledUp.load(), may ? -10 : 0);
  EXPECT_EQ(keptUp.load(), 0);
}

TEST(Thread, EveryCarrierRunsUnderThePolicyATrialTriesAndBackUnderTheDefaultOnATie) {
  // One carrier counts work without a pause and so takes the trials' steps; another one waits.
  // The trial moves both to the batch policy and, since a thread that does not wait carries as
  // much under either policy, back to the default one. Only the counting carrier's steps change
  // policies, so it looks at the waiter's after each of them and says what it saw; each change
  // is awaited (at most 20 s).
  std::atomic<bool> stop{false};
  std::atomic<pid_t> waiterTid{0};
  MvTestSignal registered, batchSeen, backSeen;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::thread waiter([&] {
    OsUserThreadPreferThroughput();
    waiterTid = static_cast<pid_t>(gettid());
    registered.Raise();
    char c;
    while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
  });
  ASSERT_TRUE(registered.WaitFor());
  std::thread counter([&] {
    OsUserThreadPreferThroughput();
    bool batch = false;
    while (!stop.load(std::memory_order_relaxed)) {
      OsUserThreadCountWork(1);
      OsUserThreadReviewThroughput();
      int policy = sched_getscheduler(waiterTid.load());
      if (!batch && policy == SCHED_BATCH) {
        batch = true;
        batchSeen.Raise();
      } else if (batch && policy == SCHED_OTHER) {
        backSeen.Raise();
        break;
      }
    }
  });
  EXPECT_TRUE(batchSeen.WaitFor(1, std::chrono::seconds(20)));
  EXPECT_TRUE(backSeen.WaitFor(1, std::chrono::seconds(20)));
  stop = true;
  counter.join();
  ASSERT_EQ(write(gate[1], "x", 1), 1);
  waiter.join();
  close(gate[0]);
  close(gate[1]);
}

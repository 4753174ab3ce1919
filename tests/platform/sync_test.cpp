// Events, mutexes, semaphores and the single and multiple waits, across real threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/OsUser.h"
#include "platform/OsUserAddEvent.h"
#include "tests/TestSignal.h"
#include "tests/ThreadWait.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Owns a handle for the length of a test.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != nullptr) OsUserCloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

// Result of a wait on another thread that keeps waiting while the test goes on.
DWORD WaitFromOtherThread(HANDLE h) {
  DWORD r = 0;
  std::thread([&] { r = OsUserWaitForSingleObject(h, 0); }).join();
  return r;
}

}  // namespace

TEST(Event, StateAndResetRules) {
  Handle autoEv(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle manual(OsUserCreateEvent(nullptr, TRUE, TRUE, nullptr));
  ASSERT_NE(autoEv.h, nullptr);
  ASSERT_NE(manual.h, nullptr);

  EXPECT_EQ(OsUserWaitForEvent(autoEv, 0), OS_WAIT_TIMEOUT);  // a zero wait does not block
  EXPECT_EQ(OsUserSetEvent(autoEv), 1);
  EXPECT_EQ(OsUserWaitForEvent(autoEv, 0), 0u);
  EXPECT_EQ(OsUserWaitForEvent(autoEv, 0), OS_WAIT_TIMEOUT);  // the wait cleared it

  for (int i = 0; i < 3; ++i) EXPECT_EQ(OsUserWaitForSingleObject(manual, 0), 0u);
  EXPECT_EQ(OsUserResetEvent(manual), 1);
  EXPECT_EQ(OsUserWaitForEvent(manual, 0), OS_WAIT_TIMEOUT);
}

TEST(Event, RefusedArgumentsAndNullHandles) {
  int attr = 0;
  EXPECT_EQ(OsUserCreateEvent(&attr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(OsUserCreateEvent(nullptr, FALSE, FALSE, "name"), nullptr);
  EXPECT_EQ(OsUserSetEvent(nullptr), 0);
  EXPECT_EQ(OsUserResetEvent(nullptr), 0);
  EXPECT_EQ(OsUserDeleteEvent(nullptr), 0);
  EXPECT_EQ(OsUserWaitForEvent(nullptr, 0), OS_WAIT_FAILED);
  EXPECT_EQ(OsUserWaitForSingleObject(nullptr, 0), OS_WAIT_FAILED);
  HANDLE e = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(OsUserDeleteEvent(e), 1);
}

TEST(Event, TimedWaitEndsAtItsDeadline) {
  Handle e(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr));
  auto t0 = Clock::now();
  EXPECT_EQ(OsUserWaitForEvent(e, 60), OS_WAIT_TIMEOUT);
  long ms = MsSince(t0);
  EXPECT_GE(ms, 59);
  EXPECT_LT(ms, 2000);
}

TEST(Event, OneSetReleasesEveryWaiterOfAnAutoResetEvent) {
  Handle e(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr));
  MvSleepWatch watch;
  const size_t mark = watch.Mark();
  std::atomic<pid_t> tids[2] = {0, 0};
  DWORD r[2] = {99, 99};
  std::thread t[2];
  for (int i = 0; i < 2; ++i)
    t[i] = std::thread([&, i] {
      tids[i] = gettid();
      r[i] = OsUserWaitForEvent(e, 10000);  // a time-out rather than a hang if this fails
    });
  // A waiter that came only after the set would find the event taken by the other one.
  EXPECT_TRUE(watch.WaitFor({&tids[0], &tids[1]}, mark));
  OsUserSetEvent(e);
  for (auto& th : t) th.join();
  EXPECT_EQ(r[0], 0u);
  EXPECT_EQ(r[1], 0u);
  EXPECT_EQ(OsUserWaitForEvent(e, 0), OS_WAIT_TIMEOUT);  // left non-signalled
}

TEST(Event, SetFromAnotherThreadEndsATimedWait) {
  Handle e(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr));
  MvSleepWatch watch;
  const size_t mark = watch.Mark();
  const std::atomic<pid_t> waiter{gettid()};
  std::thread setter([&] {
    EXPECT_TRUE(watch.WaitFor({&waiter}, mark)) << "the wait did not sleep";
    OsUserSetEvent(e);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(OsUserWaitForSingleObject(e, 5000), 0u);
  EXPECT_LT(MsSince(t0), 4000);
  setter.join();
}

TEST(Mutex, OwnershipAcrossThreads) {
  Handle m(OsUserCreateMutex(nullptr, TRUE, nullptr));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(WaitFromOtherThread(m), OS_WAIT_TIMEOUT);
  DWORD timed = 0;
  std::thread([&] { timed = OsUserWaitForMutex(m, 40); }).join();
  EXPECT_EQ(timed, OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsUserReleaseMutex(m), 1);

  // A timed wait takes the mutex once its holder lets go. The mutex's wait gives no sleep
  // notice: it is shown to hold while the mutex is held by a bounded wait for the signal that
  // the waiter raises once it has the mutex.
  ASSERT_EQ(OsUserWaitForMutex(m, OS_INFINITE), 0u);
  std::atomic<DWORD> got{99};
  MvTestSignal taken;
  std::thread waiter([&] {
    got = OsUserWaitForMutex(m, 5000);
    taken.Raise();
    if (got == 0) {
      EXPECT_EQ(OsUserReleaseMutex(m), 1);
    }
  });
  EXPECT_FALSE(taken.WaitFor(1, std::chrono::milliseconds(30))) << "taken while held";
  EXPECT_EQ(OsUserReleaseMutex(m), 1);
  EXPECT_TRUE(taken.WaitFor()) << "the release did not end the wait";
  waiter.join();
  EXPECT_EQ(got.load(), 0u);
  EXPECT_EQ(OsUserReleaseMutex(nullptr), 0);
  EXPECT_EQ(OsUserDeleteMutex(nullptr), 0);
}

TEST(Mutex, TimedWaitersShareTheLockWithoutLosingARelease) {
  // Threads that take the mutex with timed and infinite waits in turn: each wait is granted
  // (a release wakes a timed waiter instead of leaving it to its deadline), and the counter,
  // changed only under the lock, ends exact.
  Handle m(OsUserCreateMutex(nullptr, FALSE, nullptr));
  ASSERT_NE(m.h, nullptr);
  constexpr int kThreads = 4, kRounds = 2000;
  long counter = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        DWORD ms = (i + t) % 3 == 0 ? OS_INFINITE : 10000;
        if (OsUserWaitForMutex(m, ms) != 0) {
          ++failures;
          continue;
        }
        ++counter;
        if (OsUserReleaseMutex(m) != 1) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(Mutex, InfiniteWaitReportsAFailedLock) {
  // An error-checking mutex refuses a second lock by its owner: the infinite wait must report
  // that failure instead of success.
  Handle m(OsUserCreateMutex(nullptr, FALSE, nullptr));
  auto* mh = static_cast<_MutexHandle*>(static_cast<_OsUserHandle*>(m.h));
  pthread_mutex_destroy(&mh->mutex);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&mh->mutex, &attr);
  pthread_mutexattr_destroy(&attr);

  EXPECT_EQ(OsUserWaitForMutex(m, OS_INFINITE), 0u);
  errno = 0;
  EXPECT_EQ(OsUserWaitForMutex(m, OS_INFINITE), OS_WAIT_FAILED);
  EXPECT_EQ(errno, EDEADLK);
  EXPECT_EQ(OsUserReleaseMutex(m), 1);
}

TEST(Sema, CountsAndReleases) {
  Handle s(OsUserCreateSema(nullptr, 2, 1, nullptr));  // the maximum is not enforced
  ASSERT_NE(s.h, nullptr);
  EXPECT_EQ(OsUserWaitForSema(s, 0), 0u);
  EXPECT_EQ(OsUserWaitForSingleObject(s, 0), 0u);
  EXPECT_EQ(OsUserWaitForSema(s, 0), OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsUserWaitForSema(s, 30), OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsUserReleaseSema(s, 0, nullptr), 1);  // posts nothing
  EXPECT_EQ(OsUserWaitForSema(s, 0), OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsUserReleaseSema(s, 3, nullptr), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OsUserWaitForSema(s, 0), 0u);
  EXPECT_EQ(OsUserWaitForSema(s, 0), OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsUserCreateSema(nullptr, -1, 1, nullptr), nullptr);
  EXPECT_EQ(OsUserDeleteSema(nullptr), 0);
}

TEST(Sema, PostWakesAnInfiniteWait) {
  // A semaphore's wait gives no sleep notice: the wait is shown to hold until the post by a
  // bounded wait for the signal it raises once it returns.
  Handle s(OsUserCreateSema(nullptr, 0, 10, nullptr));
  std::atomic<DWORD> r{99};
  MvTestSignal returned;
  std::thread waiter([&] {
    r = OsUserWaitForSema(s, OS_INFINITE);
    returned.Raise();
  });
  EXPECT_FALSE(returned.WaitFor(1, std::chrono::milliseconds(30))) << "returned without a post";
  EXPECT_EQ(OsUserReleaseSema(s, 1, nullptr), 1);
  EXPECT_TRUE(returned.WaitFor()) << "the post did not end the wait";
  waiter.join();
  EXPECT_EQ(r.load(), 0u);
}

TEST(Reports, UnsupportedArgumentsGoToStderr) {
  struct Case {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[] { OsUserCreateMutex(nullptr, FALSE, "m"); },
       "OS_USER_MUTEX_HANDLE OsUserCreateMutex(PVOID, BOOL, LPCTSTR): named mutex not supported"},
      {[] { OsUserCreateSema(nullptr, 0, 1, "s"); },
       "OS_USER_SEMA_HANDLE OsUserCreateSema(PVOID, LONG, LONG, LPCTSTR): named sema not "
       "supported"},
      {[] {
         Handle e(OsUserCreateEvent(nullptr, TRUE, TRUE, nullptr));
         EXPECT_EQ(OsUserWaitForEventEx(e, 0, TRUE), 0u);  // waits all the same
       },
       "DWORD OsUserWaitForEventEx(OS_USER_EVENT_HANDLE, DWORD, BOOL): bAlertable == TRUE not "
       "supported"},
      {[] {
         Handle s(OsUserCreateSema(nullptr, 1, 1, nullptr));
         EXPECT_EQ(OsUserWaitForSemaEx(s, 0, TRUE), 0u);
       },
       "DWORD OsUserWaitForSemaEx(OS_USER_MUTEX_HANDLE, DWORD, BOOL): bAlertable == TRUE not "
       "supported"},
      {[] {
         Handle s(OsUserCreateSema(nullptr, 0, 1, nullptr));
         LONG prev = 77;
         EXPECT_EQ(OsUserReleaseSema(s, 1, &prev), 1);
         EXPECT_EQ(prev, 77);  // not written
       },
       "BOOL OsUserReleaseSema(OS_USER_MUTEX_HANDLE, LONG, LPLONG): lpPreviousCount != NULL not "
       "supported"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
  // Refused names give no handle.
  testing::internal::CaptureStderr();
  EXPECT_EQ(OsUserCreateMutex(nullptr, FALSE, "m"), nullptr);
  EXPECT_EQ(OsUserCreateSema(nullptr, 0, 1, "s"), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST(SingleWait, HandlesThatCannotBeWaitedOn) {
  _OsUserHandle file(OS_HANDLE_FILE), unknown(7);
  for (_OsUserHandle* h : {&file, &unknown}) {
    errno = 0;
    EXPECT_EQ(OsUserWaitForSingleObject(h, 0), OS_WAIT_FAILED);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(Waiter, RegisteringWithASetEventFiresAtOnce) {
  Handle a(OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr));
  Handle b(OsUserCreateEvent(nullptr, TRUE, TRUE, nullptr));
  _OsUserHandle* hs[] = {static_cast<_OsUserHandle*>(a.h), static_cast<_OsUserHandle*>(b.h)};
  _OsUserAddEvent w;
  ASSERT_TRUE(w.Create(2, hs));
  EXPECT_EQ(w.Fired(), hs[1]);
  EXPECT_EQ(w.Wait(0), 0u);
  OsUserSetEvent(a);  // a later firing does not replace the first
  EXPECT_EQ(w.Fired(), hs[1]);
  w.Delete();
  EXPECT_TRUE(hs[0]->waiters.empty());
  EXPECT_TRUE(hs[1]->waiters.empty());
}

TEST(MultipleWait, ResultsOfWaitForAny) {
  struct Case {
    bool setA, setB;
    DWORD ms;
    DWORD expected;
  } cases[] = {
      {false, true, 0, 1},
      {true, true, 0, 0},
      {false, false, 0, OS_WAIT_TIMEOUT},
      {false, false, 30, OS_WAIT_TIMEOUT},
      {false, true, OS_INFINITE, 1},
  };
  for (const Case& c : cases) {
    Handle a(OsUserCreateEvent(nullptr, FALSE, c.setA, nullptr));
    Handle b(OsUserCreateEvent(nullptr, FALSE, c.setB, nullptr));
    HANDLE hs[] = {a, b};
    EXPECT_EQ(OsUserWaitForMultipleObjects(2, hs, FALSE, c.ms), c.expected)
        << c.setA << c.setB << " " << c.ms;
  }
  HANDLE one[] = {nullptr};
  EXPECT_EQ(OsUserWaitForMultipleObjects(0, one, FALSE, 0), OS_WAIT_FAILED);
  EXPECT_EQ(OsUserWaitForMultipleObjects(1, nullptr, FALSE, 0), OS_WAIT_FAILED);
  Handle b(OsUserCreateEvent(nullptr, FALSE, TRUE, nullptr));
  HANDLE withNull[] = {nullptr, b};
  EXPECT_EQ(OsUserWaitForMultipleObjects(2, withNull, FALSE, 0), 1u);
}

TEST(MultipleWait, AnyOfEightBlocksUntilOneIsSet) {
  HANDLE hs[8];
  for (HANDLE& h : hs) h = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  MvSleepWatch watch;
  const size_t mark = watch.Mark();
  const std::atomic<pid_t> waiter{gettid()};
  std::atomic<bool> set{false};
  std::thread setter([&] {
    EXPECT_TRUE(watch.WaitFor({&waiter}, mark)) << "the wait did not sleep";
    set = true;
    OsUserSetEvent(hs[5]);
  });
  EXPECT_EQ(OsUserWaitForMultipleObjects(8, hs, FALSE, OS_INFINITE), 5u);
  EXPECT_TRUE(set) << "the wait returned before an event was set";
  setter.join();
  EXPECT_EQ(OsUserWaitForEvent(hs[5], 0), OS_WAIT_TIMEOUT);  // the wait took the event
  for (HANDLE h : hs) {
    EXPECT_TRUE(static_cast<_OsUserHandle*>(h)->waiters.empty());
    OsUserCloseHandle(h);
  }
}

TEST(MultipleWait, AnyGoesOnWaitingWhenTheFiredEventIsTakenByAnotherThread) {
  // A thief takes event A whenever it is set; B is set a little later. The wait for any of
  // {A, B} must then return B instead of waiting on A alone for the rest of its time-out.
  Handle a(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle b(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle stop(OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> stolen{0};
  MvTestSignal taken;  // A was taken, by the thief or by the wait
  std::thread thief([&] {
    HANDLE hs[] = {a, stop};
    while (OsUserWaitForMultipleObjects(2, hs, FALSE, OS_INFINITE) == 0) {
      ++stolen;
      taken.Raise();
    }
  });
  MvSleepWatch watch;
  const std::atomic<pid_t> waiter{gettid()};
  for (int round = 0; round < 20; ++round) {
    const size_t mark = watch.Mark();
    std::thread setter([&] {
      // A is set while the wait sleeps, and B once A is gone.
      EXPECT_TRUE(watch.WaitFor({&waiter}, mark)) << "the wait did not sleep";
      const int before = taken.Count();
      OsUserSetEvent(a);
      EXPECT_TRUE(taken.WaitFor(before + 1)) << "nobody took A";
      OsUserSetEvent(b);
    });
    HANDLE hs[] = {a, b};
    auto t0 = Clock::now();
    DWORD r = OsUserWaitForMultipleObjects(2, hs, FALSE, 3000);
    long ms = MsSince(t0);
    if (r == 0) taken.Raise();
    setter.join();
    EXPECT_TRUE(r == 0 || r == 1) << "round " << round << ": " << r;
    EXPECT_LT(ms, 2000) << "round " << round;
    if (r != 0 && r != 1) break;
    OsUserResetEvent(b);
  }
  OsUserSetEvent(stop);
  thief.join();
  RecordProperty("stolen", stolen.load());
}

TEST(MultipleWait, AnyOfEventAndMutexTakesTheFreedMutex) {
  // A mutex among the objects makes the wait look at them in turn, without a sleep notice: that
  // it holds while another thread has the mutex is shown by a bounded wait for the signal it
  // raises once it returns.
  Handle e(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle m(OsUserCreateMutex(nullptr, FALSE, nullptr));
  MvTestSignal locked, release;
  std::thread holder([&] {
    OsUserWaitForMutex(m, OS_INFINITE);
    locked.Raise();
    EXPECT_TRUE(release.WaitFor()) << "the test did not let the holder go";
    OsUserReleaseMutex(m);
  });
  ASSERT_TRUE(locked.WaitFor()) << "the holder did not take the mutex";
  std::atomic<DWORD> r{99}, other{99};
  MvTestSignal returned;
  std::thread waiter([&] {
    HANDLE hs[] = {e, m};
    r = OsUserWaitForMultipleObjects(2, hs, FALSE, 5000);
    returned.Raise();
    if (r == 1) {
      other = WaitFromOtherThread(m);  // the waiter holds it now
      EXPECT_EQ(OsUserReleaseMutex(m), 1);
    }
  });
  EXPECT_FALSE(returned.WaitFor(1, std::chrono::milliseconds(30))) << "returned while held";
  release.Raise();
  EXPECT_TRUE(returned.WaitFor()) << "the release did not end the wait";
  holder.join();
  waiter.join();
  EXPECT_EQ(r.load(), 1u);
  EXPECT_EQ(other.load(), OS_WAIT_TIMEOUT);
}

TEST(MultipleWait, AllCollectsObjectsSetAtDifferentTimes) {
  Handle a(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr));
  Handle b(OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr));
  Handle s(OsUserCreateSema(nullptr, 1, 1, nullptr));
  // The wait for all looks at its objects in turn and gives no sleep notice: that it holds with
  // A and the semaphore taken until B comes is shown by a bounded wait for the signal it raises
  // once it returns.
  std::atomic<DWORD> r{99};
  MvTestSignal returned;
  std::thread waiter([&] {
    HANDLE hs[] = {a, b, s};
    r = OsUserWaitForMultipleObjects(3, hs, TRUE, 5000);
    returned.Raise();
  });
  OsUserSetEvent(a);
  EXPECT_FALSE(returned.WaitFor(1, std::chrono::milliseconds(30))) << "returned without B";
  OsUserSetEvent(b);
  EXPECT_TRUE(returned.WaitFor()) << "B did not end the wait";
  waiter.join();
  EXPECT_EQ(r.load(), 0u);
  EXPECT_EQ(OsUserWaitForEvent(a, 0), OS_WAIT_TIMEOUT);  // taken
  EXPECT_EQ(OsUserWaitForEvent(b, 0), 0u);               // manual reset stays set
  EXPECT_EQ(OsUserWaitForSema(s, 0), OS_WAIT_TIMEOUT);   // count used
}

TEST(MultipleWait, AllTimesOutAndKeepsWhatItTook) {
  Handle m(OsUserCreateMutex(nullptr, FALSE, nullptr));
  Handle s(OsUserCreateSema(nullptr, 1, 1, nullptr));
  Handle never(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr));
  HANDLE hs[] = {m, s, never};
  auto t0 = Clock::now();
  EXPECT_EQ(OsUserWaitForMultipleObjects(3, hs, TRUE, 40), OS_WAIT_TIMEOUT);
  EXPECT_GE(MsSince(t0), 39);
  EXPECT_EQ(WaitFromOtherThread(m), OS_WAIT_TIMEOUT);   // still locked by this thread
  EXPECT_EQ(OsUserWaitForSema(s, 0), OS_WAIT_TIMEOUT);  // count still used
  EXPECT_EQ(OsUserReleaseMutex(m), 1);
}

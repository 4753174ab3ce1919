// Events, semaphores, mutexes, spin locks and the real-time locks, called through the Microsoft
// x64 slots of their access tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "PalTestSupport.h"
#include "tests/TestSignal.h"
#include "tests/ThreadWait.h"

using namespace std::chrono;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct Events {
  void* inst = nullptr;
  void*(MV_MSABI* create)(void*, uint32_t, uint32_t) = SlotOf<decltype(create)>(18, 0, &inst);
  void(MV_MSABI* destroy)(void*, void*) = SlotOf<decltype(destroy)>(18, 1);
  int32_t(MV_MSABI* set)(void*, void*) = SlotOf<decltype(set)>(18, 2);
  int32_t(MV_MSABI* reset)(void*, void*) = SlotOf<decltype(reset)>(18, 3);
  int32_t(MV_MSABI* wait)(void*, void*, int32_t) = SlotOf<decltype(wait)>(18, 4);
  int32_t(MV_MSABI* waitMany)(void*) = SlotOf<decltype(waitMany)>(18, 5);
};

struct Sems {
  void* inst = nullptr;
  void*(MV_MSABI* create)(void*, uint32_t) = SlotOf<decltype(create)>(22, 0, &inst);
  int32_t(MV_MSABI* destroy)(void*, void*) = SlotOf<decltype(destroy)>(22, 1);
  int32_t(MV_MSABI* release)(void*, void*, uint32_t) = SlotOf<decltype(release)>(22, 2);
  int32_t(MV_MSABI* wait)(void*, void*, int32_t) = SlotOf<decltype(wait)>(22, 3);
};

template <typename F>
F Rt(int k) {
  return SlotOf<F>(33, k);
}

// The simple real-time lock's slots.
struct SimpleLocks {
  int32_t(MV_MSABI* create)(void*, void**) = Rt<decltype(create)>(0);
  int32_t(MV_MSABI* enter)(void*, void*) = Rt<decltype(enter)>(1);
  int32_t(MV_MSABI* tryEnter)(void*, void*, uint32_t) = Rt<decltype(tryEnter)>(2);
  int32_t(MV_MSABI* leave)(void*, void*) = Rt<decltype(leave)>(3);
  int32_t(MV_MSABI* destroy)(void*, void*) = Rt<decltype(destroy)>(4);
};

}  // namespace

TEST(Events, AutoAndManualResetWithTimeouts) {
  Events e;
  void* autoEv = e.create(e.inst, 1, 2);  // initial state 2: not signalled
  ASSERT_NE(autoEv, nullptr);
  EXPECT_EQ(e.wait(e.inst, autoEv, 0), 1);
  EXPECT_EQ(e.set(e.inst, autoEv), 0);
  EXPECT_EQ(e.wait(e.inst, autoEv, 0), 0);
  EXPECT_EQ(e.wait(e.inst, autoEv, 0), 1);  // consumed

  void* manual = e.create(e.inst, 0, 1);
  EXPECT_EQ(e.wait(e.inst, manual, 0), 0);
  EXPECT_EQ(e.wait(e.inst, manual, -1), 0);
  EXPECT_EQ(e.reset(e.inst, manual), 0);
  auto start = steady_clock::now();
  EXPECT_EQ(e.wait(e.inst, manual, 10), 1);
  EXPECT_GE(steady_clock::now() - start, milliseconds(10));

  // A set from another thread ends an unlimited wait: it comes once the wait sleeps.
  MvSleepWatch watch;
  const size_t mark = watch.Mark();
  const std::atomic<pid_t> waiter{gettid()};
  std::thread t([&] {
    EXPECT_TRUE(watch.WaitFor({&waiter}, mark)) << "the wait did not sleep";
    e.set(e.inst, autoEv);
  });
  EXPECT_EQ(e.wait(e.inst, autoEv, -1), 0);
  t.join();

  CaptureStderr();
  EXPECT_EQ(e.set(e.inst, nullptr), 2);
  EXPECT_EQ(e.wait(e.inst, nullptr, 0), 2);
  EXPECT_EQ(e.waitMany(e.inst), -1);
  EXPECT_EQ(GetCapturedStderr(),
            "Error: pEvent == NULL\nError: pEvent == NULL\n"
            "Error: PalEventAccess__WaitForMultipleSystemEvents should not be used yet.\n");
  e.destroy(e.inst, autoEv);
  e.destroy(e.inst, manual);
}

// Four waiters on an auto-reset event, all with unlimited waits, then two of them with 1-ms
// time-outs that keep ending while sets come in. Each set must be taken by exactly one wait: the
// main thread waits (bounded) for the take of each set before the next one. Then one set of a
// manual event wakes every waiter.
TEST(Events, EverySetReachesAWaiterWhileOthersTimeOut) {
  Events e;
  auto until = [](auto done) {
    auto end = steady_clock::now() + seconds(20);
    while (!done() && steady_clock::now() < end) std::this_thread::yield();
    return done();
  };
  for (bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "with timed waiters" : "unlimited waits only");
    void* ev = e.create(e.inst, 1, 0);
    ASSERT_NE(ev, nullptr);
    std::atomic<int> taken{0}, ended{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
      waiters.emplace_back([&, timed = mixed && i % 2 == 1] {
        while (!stop) {
          int32_t r = e.wait(e.inst, ev, timed ? 1 : -1);
          if (r == 0 && !stop) ++taken;
          EXPECT_TRUE(r == 0 || (timed && r == 1)) << r;
        }
        ++ended;
      });
    constexpr int kSets = 2000;
    for (int n = 1; n <= kSets; ++n) {
      ASSERT_EQ(e.set(e.inst, ev), 0);
      if (!until([&] { return taken.load() == n; })) {
        ADD_FAILURE() << "set " << n << " was not taken";
        break;
      }
    }
    EXPECT_EQ(e.wait(e.inst, ev, 0), 1);  // every set was taken once, none twice
    stop = true;
    // Each set releases one waiter, which sees the stop and ends.
    auto end = steady_clock::now() + seconds(20);
    while (ended.load() < 4 && steady_clock::now() < end) {
      e.set(e.inst, ev);
      std::this_thread::yield();
    }
    ASSERT_EQ(ended.load(), 4);
    for (auto& t : waiters) t.join();
    e.destroy(e.inst, ev);
  }

  void* manual = e.create(e.inst, 0, 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> all;
  for (int i = 0; i < 4; ++i) all.emplace_back([&] { woken += e.wait(e.inst, manual, -1) == 0; });
  EXPECT_EQ(e.set(e.inst, manual), 0);
  for (auto& t : all) t.join();
  EXPECT_EQ(woken.load(), 4);
  e.destroy(e.inst, manual);
}

TEST(Semaphores, CountsAndTimeouts) {
  Sems s;
  void* sem = s.create(s.inst, 0);
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(s.release(s.inst, sem, 3), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.wait(s.inst, sem, 0), 0);
  EXPECT_EQ(s.wait(s.inst, sem, 0), 258);
  auto start = steady_clock::now();
  EXPECT_EQ(s.wait(s.inst, sem, 20), 258);
  EXPECT_GE(steady_clock::now() - start, milliseconds(20));
  EXPECT_EQ(s.release(s.inst, sem, 0), 0);
  // A release ends an unlimited wait. The semaphore's wait gives no sleep notice: it is shown to
  // hold until the release by a bounded wait for the signal it raises once it returns.
  std::atomic<int32_t> r{-9};
  MvTestSignal returned;
  std::thread t([&] {
    r = s.wait(s.inst, sem, -1);
    returned.Raise();
  });
  EXPECT_FALSE(returned.WaitFor(1, milliseconds(30))) << "the wait returned without a release";
  EXPECT_EQ(s.release(s.inst, sem, 1), 0);
  EXPECT_TRUE(returned.WaitFor()) << "the release did not end the wait";
  t.join();
  EXPECT_EQ(r.load(), 0);
  EXPECT_EQ(s.destroy(s.inst, sem), 0);
  EXPECT_EQ(s.destroy(s.inst, nullptr), -1);
  EXPECT_EQ(s.release(s.inst, nullptr, 1), -1);
  EXPECT_EQ(s.wait(s.inst, nullptr, 0), -1);
}

// Timed waits of events, semaphores and real-time locks run for their whole time-out, whatever
// the time of day does meanwhile: the wall clock may be set, or stepped by its synchronisation
// (on some virtual machines by half a millisecond many times a second), and a wait measured
// against it would end early or sleep on. 100 waits of 5 ms each.
TEST(Timeouts, TimedWaitsLastTheirTimeOutWhateverTheWallClockDoes) {
  constexpr int kWaits = 100;
  constexpr int kMs = 5;
  Events e;
  Sems s;
  void* ev = e.create(e.inst, 0, 2);
  void* sem = s.create(s.inst, 0);
  ASSERT_NE(ev, nullptr);
  ASSERT_NE(sem, nullptr);
  SimpleLocks rt;
  void* lock = nullptr;
  ASSERT_EQ(rt.create(nullptr, &lock), 0);
  ASSERT_EQ(rt.enter(nullptr, lock), 0);  // held here: the other thread's tries time out
  struct Kind {
    const char* name;
    std::function<int32_t()> wait;
    int32_t timedOut;
  } kinds[] = {{"event", [&] { return e.wait(e.inst, ev, kMs); }, 1},
               {"semaphore", [&] { return s.wait(s.inst, sem, kMs); }, 258},
               {"real-time lock", [&] { return rt.tryEnter(nullptr, lock, kMs * 1000000u); }, -5}};
  for (const Kind& k : kinds) {
    int early = 0, other = 0;
    steady_clock::duration shortest = hours(1);
    std::thread([&] {
      for (int i = 0; i < kWaits; ++i) {
        auto start = steady_clock::now();
        int32_t rc = k.wait();
        auto took = steady_clock::now() - start;
        if (rc != k.timedOut) ++other;
        if (took < milliseconds(kMs)) ++early;
        shortest = std::min(shortest, took);
      }
    }).join();
    EXPECT_EQ(other, 0) << k.name;
    EXPECT_EQ(early, 0) << k.name << ": shortest " << duration_cast<microseconds>(shortest).count()
                        << " us";
  }
  EXPECT_EQ(rt.leave(nullptr, lock), 0);
  EXPECT_EQ(rt.destroy(nullptr, lock), 0);
  EXPECT_EQ(s.destroy(s.inst, sem), 0);
  e.destroy(e.inst, ev);
}

TEST(Mutexes, ObjectLayoutRecursionAndDestroy) {
  void* inst = nullptr;
  auto create = SlotOf<int32_t(MV_MSABI*)(void*, void*, uint64_t)>(12, 0, &inst);
  auto destroy = SlotOf<int32_t(MV_MSABI*)(void*, void*)>(12, 1);
  auto tryLock = SlotOf<int32_t(MV_MSABI*)(void*, void*)>(12, 2);
  auto lock = SlotOf<int32_t(MV_MSABI*)(void*, void*)>(12, 3);
  auto unlock = SlotOf<int32_t(MV_MSABI*)(void*, void*)>(12, 4);
  auto spinCreate = SlotOf<int32_t(MV_MSABI*)(void*, void*, uint64_t, uint32_t)>(12, 5);
  auto acquire = SlotOf<int32_t(MV_MSABI*)(void*, void*)>(12, 7);
  auto release = SlotOf<int32_t(MV_MSABI*)(void*, void*)>(12, 8);

  alignas(8) uint8_t obj[32];
  memset(obj, 0xAA, sizeof obj);
  EXPECT_EQ(create(inst, obj, 23), -1);
  EXPECT_EQ(obj[0], 0xAA);
  EXPECT_EQ(create(inst, nullptr, 24), -1);
  ASSERT_EQ(create(inst, obj, 24), 0);
  uint64_t owner;
  memcpy(&owner, obj + 8, 8);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(obj[16], 0);
  EXPECT_EQ(obj[17], 0xAA);  // the image's bytes

  EXPECT_EQ(lock(inst, obj), 0);
  EXPECT_EQ(lock(inst, obj), 0);
  std::atomic<int> other{-2};
  std::thread([&] { other = tryLock(inst, obj); }).join();
  EXPECT_EQ(other, 16);  // held elsewhere
  EXPECT_EQ(unlock(inst, obj), 0);
  EXPECT_EQ(unlock(inst, obj), 0);
  std::thread([&] {
    other = tryLock(inst, obj);
    unlock(inst, obj);
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(destroy(inst, obj), 0);
  EXPECT_EQ(destroy(inst, obj), -1);
  EXPECT_EQ(lock(inst, obj), -1);

  ASSERT_EQ(spinCreate(inst, obj, 24, 1), 0);
  EXPECT_EQ(obj[16], 1);
  EXPECT_EQ(acquire(inst, obj), 0);
  memcpy(&owner, obj + 8, 8);
  EXPECT_EQ(owner, static_cast<uint64_t>(pthread_self()));
  EXPECT_EQ(release(inst, obj), 0);
  memcpy(&owner, obj + 8, 8);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(destroy(inst, obj), 0);
}

TEST(RtLocks, SimpleLockTryAndTimeout) {
  SimpleLocks rt;
  void* l = nullptr;
  ASSERT_EQ(rt.create(nullptr, &l), 0);
  EXPECT_EQ(rt.enter(nullptr, l), 0);
  EXPECT_EQ(rt.tryEnter(nullptr, l, 0), 0);  // recursive
  EXPECT_EQ(rt.leave(nullptr, l), 0);
  int32_t immediate = 0, timed = 0, leftByOther = 0;
  steady_clock::duration took{};
  std::thread([&] {
    leftByOther = rt.leave(nullptr, l);  // another thread's hold is not released
    immediate = rt.tryEnter(nullptr, l, 0);
    auto start = steady_clock::now();
    timed = rt.tryEnter(nullptr, l, 1000000);
    took = steady_clock::now() - start;
  }).join();
  EXPECT_EQ(leftByOther, -1);
  EXPECT_EQ(immediate, -1);
  EXPECT_EQ(timed, -5);
  EXPECT_GE(took, milliseconds(1));
  EXPECT_EQ(rt.leave(nullptr, l), 0);
  EXPECT_EQ(rt.leave(nullptr, l), -1);  // not held
  EXPECT_EQ(rt.destroy(nullptr, l), 0);
}

TEST(RtLocks, ReadWriteLockExcludesWritersFromReaders) {
  auto create = Rt<int32_t(MV_MSABI*)(void*, void**)>(5);
  auto enterRead = Rt<int32_t(MV_MSABI*)(void*, void*)>(6);
  auto enterWrite = Rt<int32_t(MV_MSABI*)(void*, void*)>(7);
  auto tryWrite = Rt<int32_t(MV_MSABI*)(void*, void*, uint32_t)>(8);
  auto leaveRead = Rt<int32_t(MV_MSABI*)(void*, void*)>(9);
  auto leaveWrite = Rt<int32_t(MV_MSABI*)(void*, void*)>(10);
  auto destroy = Rt<int32_t(MV_MSABI*)(void*, void*)>(11);
  void* l = nullptr;
  ASSERT_EQ(create(nullptr, &l), 0);

  EXPECT_EQ(enterRead(nullptr, l), 0);
  int32_t r = 0;
  std::thread([&] { r = tryWrite(nullptr, l, 1000000); }).join();
  EXPECT_EQ(r, -5);
  std::thread([&] {  // readers still enter at once
    r = enterRead(nullptr, l);
    leaveRead(nullptr, l);
  })
      .join();
  EXPECT_EQ(r, 0);

  // A writer waits for the reader, then readers wait for the writer.
  std::atomic<int> stage{0}, stageSeenByReader{0};
  MvTestSignal staged, released, readerIn;
  std::thread writer([&] {
    enterWrite(nullptr, l);
    stage = 1;
    staged.Raise();
    released.WaitFor();  // held until the test has seen the reader below wait for it
    stage = 2;
    leaveWrite(nullptr, l);
  });
  EXPECT_FALSE(staged.WaitFor(1, milliseconds(30))) << "the writer did not wait for the reader";
  EXPECT_EQ(stage, 0);
  EXPECT_EQ(leaveRead(nullptr, l), 0);
  ASSERT_TRUE(staged.WaitFor()) << "the writer did not get in";
  std::thread reader([&] {
    EXPECT_EQ(enterRead(nullptr, l), 0);
    stageSeenByReader = stage.load();
    readerIn.Raise();
    EXPECT_EQ(leaveRead(nullptr, l), 0);
  });
  EXPECT_FALSE(readerIn.WaitFor(1, milliseconds(30))) << "a reader got in beside the writer";
  released.Raise();
  EXPECT_TRUE(readerIn.WaitFor()) << "the reader did not get in once the writer left";
  reader.join();
  writer.join();
  EXPECT_EQ(stageSeenByReader, 2);

  // Many readers and writers keep a shared pair consistent.
  long a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        enterWrite(nullptr, l);
        ++a;
        ++b;
        leaveWrite(nullptr, l);
      }
    });
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        enterRead(nullptr, l);
        if (a != b) torn = true;
        leaveRead(nullptr, l);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(a, 8000);
  EXPECT_EQ(destroy(nullptr, l), 0);
}

TEST(RtLocks, InterruptibleLockOwnerDepthAndDisable) {
  auto create = Rt<int32_t(MV_MSABI*)(void*, void**)>(12);
  auto enter = Rt<int32_t(MV_MSABI*)(void*, void*)>(13);
  auto leave = Rt<int32_t(MV_MSABI*)(void*, void*)>(14);
  auto isEnabled = Rt<int32_t(MV_MSABI*)(void*, void*, uint8_t*)>(15);
  auto setEnabled = Rt<int32_t(MV_MSABI*)(void*, void*, uint8_t)>(16);
  auto getOwner = Rt<int32_t(MV_MSABI*)(void*)>(17);
  auto destroy = Rt<int32_t(MV_MSABI*)(void*, void*)>(18);
  void* l = nullptr;
  ASSERT_EQ(create(nullptr, &l), 0);
  uint8_t flag = 9;
  EXPECT_EQ(isEnabled(nullptr, l, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(getOwner(nullptr), -4);

  EXPECT_EQ(enter(nullptr, l), 0);
  EXPECT_EQ(enter(nullptr, l), 0);
  int32_t r = 0;
  std::thread([&] { r = leave(nullptr, l); }).join();
  EXPECT_EQ(r, -1);

  std::atomic<int> results[2] = {-9, -9};
  MvTestSignal entered;
  std::thread w1([&] {
    results[0] = enter(nullptr, l);
    entered.Raise();
  });
  std::thread w2([&] {
    results[1] = enter(nullptr, l);
    entered.Raise();
  });
  EXPECT_FALSE(entered.WaitFor(1, milliseconds(50))) << "a waiter got past the owner";
  EXPECT_EQ(results[0], -9);
  EXPECT_EQ(setEnabled(nullptr, l, 0), 0);
  w1.join();
  w2.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
  EXPECT_EQ(enter(nullptr, l), 0);  // the owner still enters
  EXPECT_EQ(leave(nullptr, l), 0);
  EXPECT_EQ(leave(nullptr, l), 0);
  EXPECT_EQ(leave(nullptr, l), 0);
  EXPECT_EQ(leave(nullptr, l), -1);
  EXPECT_EQ(enter(nullptr, l), 1);  // disabled and free
  EXPECT_EQ(setEnabled(nullptr, l, 1), 0);

  // A leave hands the lock to a waiter.
  EXPECT_EQ(enter(nullptr, l), 0);
  std::atomic<int> got{-9};
  MvTestSignal gotIn;
  std::thread w([&] {
    got = enter(nullptr, l);
    gotIn.Raise();
    leave(nullptr, l);
  });
  EXPECT_FALSE(gotIn.WaitFor(1, milliseconds(30))) << "the waiter got past the owner";
  EXPECT_EQ(got, -9);
  EXPECT_EQ(leave(nullptr, l), 0);
  w.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(destroy(nullptr, l), 0);
}

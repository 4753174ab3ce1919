// Threads of the kernel image through the ThreadAccess, RtThreadAccess and CpuAccess slots:
// system and real-time threads with their exit waits, suspend and resume by signal, the cyclic
// wait on the monotonic time line, thread-local values, timer threads, the millisecond timer
// table and the CPU-load figures of a known busy period.
#include <gtest/gtest.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "PalTestSupport.h"
#include "paldrvum/PalCpuLoad.h"
#include "paldrvum/PalMsTimer.h"
#include "paldrvum/PalThread.h"
#include "platform/OsUserCondition.h"
#include "tests/PriorityRight.h"
#include "tests/ProcessEnd.h"
#include "tests/TestSignal.h"
#include "tests/ThreadWait.h"

using namespace std::chrono;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

typedef uint32_t(MV_MSABI* StartFn)(void*);

template <typename F>
F Th(int k) {
  return SlotOf<F>(6, k);
}
template <typename F>
F Rt(int k) {
  return SlotOf<F>(25, k);
}

auto createSystem =
    Th<void*(MV_MSABI*)(void*, StartFn, uint64_t, uint64_t, uint64_t, uint64_t, void*)>(1);
auto suspendThread = Th<int32_t(MV_MSABI*)(void*, void*)>(6);
auto resumeThread = Th<int32_t(MV_MSABI*)(void*, void*)>(7);
auto waitSystem = Th<int32_t(MV_MSABI*)(void*, void*, int32_t)>(11);
auto releaseSystem = Th<int32_t(MV_MSABI*)(void*, void*)>(12);
auto currentThread = Th<uint64_t(MV_MSABI*)(void*)>(3);

auto createRt =
    Rt<void*(MV_MSABI*)(void*, StartFn, uint64_t, uint32_t, int32_t, int32_t, uint64_t, void*)>(0);
auto releaseRt = Rt<int32_t(MV_MSABI*)(void*, void*)>(1);
auto suspendExec =
    Rt<int32_t(MV_MSABI*)(void*, int64_t*, int64_t*, uint32_t, int32_t, uint32_t*)>(3);
auto waitRt = Rt<int32_t(MV_MSABI*)(void*, void*, int32_t)>(4);
auto totalTime = Rt<int32_t(MV_MSABI*)(void*, uint32_t*)>(5);
auto setpointTime = Rt<int32_t(MV_MSABI*)(void*, uint64_t*)>(6);
auto wakeupTime = Rt<int32_t(MV_MSABI*)(void*, uint64_t*)>(7);

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

struct Shared {
  std::atomic<int> counter{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> self{0};
  std::atomic<pid_t> tid{0};  // Spin's thread
  std::function<void()> body;
  sem_t progress;  // posted by Spin every 1,024 counts (a post is safe wherever it is suspended)
  Shared() { sem_init(&progress, 0, 0); }
  ~Shared() { sem_destroy(&progress); }

  // Waits, at most 10 s, until Spin has counted `n` more.
  bool Counts(int n) {
    unsigned a = static_cast<unsigned>(counter.load());
    timespec deadline;
    if (!OsUserGetAbsoluteTime(CLOCK_MONOTONIC, 10000, &deadline)) return false;
    while (static_cast<unsigned>(counter.load()) - a < static_cast<unsigned>(n))
      if (sem_clockwait(&progress, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT)
        return false;
    return true;
  }
};

MV_MSABI uint32_t RunBody(void* ctx) {
  Shared* s = static_cast<Shared*>(ctx);
  s->self = currentThread(nullptr);
  if (s->body) s->body();
  return 0;
}

MV_MSABI uint32_t Spin(void* ctx) {
  Shared* s = static_cast<Shared*>(ctx);
  s->tid = gettid();
  while (!s->stop)
    if ((++s->counter & 1023) == 0) sem_post(&s->progress);
  return 0;
}

}  // namespace

TEST(Threads, SystemThreadRunsItsRoutineAndIsWaitedFor) {
  Shared s;
  MvTestSignal go;
  s.body = [&] { go.WaitFor(1, seconds(10)); };
  void* h = createSystem(nullptr, RunBody, 1, 2, 3, 4, &s);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(waitSystem(nullptr, h, 0), 60);
  EXPECT_EQ(suspendThread(nullptr, h), -1);  // system threads are never suspended
  go.Raise();
  EXPECT_EQ(waitSystem(nullptr, h, -1), 0);
  EXPECT_NE(s.self.load(), 0u);
  EXPECT_NE(s.self.load(), currentThread(nullptr));
  EXPECT_EQ(waitSystem(nullptr, h, 0), 0);  // the thread's own reference is gone by now
  EXPECT_EQ(releaseSystem(nullptr, h), 0);
}

TEST(Threads, StackRequestsRespectThePlatformMinimumAndTheLimit) {
  Shared s;
  void* h = createRt(nullptr, RunBody, 0, 90, 0, 1000, 0, &s);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(waitRt(nullptr, h, -1), 0);
  releaseRt(nullptr, h);

  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &lim), 0);
  if (lim.rlim_cur < (1u << 30)) {
    CaptureStderr();
    EXPECT_EQ(createRt(nullptr, RunBody, 0, 90, 0, static_cast<int32_t>(lim.rlim_cur), 0, &s),
              nullptr);
    EXPECT_NE(GetCapturedStderr().find("exceeds stack limit of"), std::string::npos);
  }
  int n = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  CaptureStderr();
  EXPECT_EQ(createRt(nullptr, RunBody, 0, 63, n, 0, 0, &s), nullptr);  // not pinned, still checked
  EXPECT_NE(GetCapturedStderr().find("Desired CPU affinity"), std::string::npos);
}

TEST(Threads, HighPrioritiesArePinnedToTheirCpu) {
  int n = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < n) GTEST_SKIP() << "this process may not use every processor";
  struct Case {
    uint32_t imagePriority;  // host priority 99 - p
    int cpu;
    int expectCount;
  } cases[] = {{62, n - 1, 1}, {0, 0, 1}, {63, n - 1, n}, {99, 0, n}};
  for (const Case& c : cases) {
    Shared s;
    cpu_set_t seen;
    CPU_ZERO(&seen);
    s.body = [&] { pthread_getaffinity_np(pthread_self(), sizeof seen, &seen); };
    void* h = createRt(nullptr, RunBody, 0, c.imagePriority, c.cpu, 0, 0, &s);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(waitRt(nullptr, h, 5000), 0);
    releaseRt(nullptr, h);
    EXPECT_EQ(CPU_COUNT(&seen), c.expectCount) << c.imagePriority;
    EXPECT_TRUE(CPU_ISSET(c.cpu, &seen));
  }
}

// The user-mode threads that carry frames may run under the batch policy; the image's threads
// do not, whichever thread starts them.
TEST(Threads, ImageThreadsRunUnderTheDefaultPolicyWhoeverStartsThem) {
  for (int starter : {SCHED_OTHER, SCHED_BATCH}) {
    int systemPolicy = -1, rtPolicy = -1;
    std::thread([&] {
      sched_param param{};
      ASSERT_EQ(sched_setscheduler(0, starter, &param), 0);
      Shared sys, rt;
      sys.body = [&] { systemPolicy = sched_getscheduler(0); };
      rt.body = [&] { rtPolicy = sched_getscheduler(0); };
      void* hs = createSystem(nullptr, RunBody, 1, 2, 3, 4, &sys);
      void* hr = createRt(nullptr, RunBody, 0, 90, 0, 0, 0, &rt);
      ASSERT_NE(hs, nullptr);
      ASSERT_NE(hr, nullptr);
      EXPECT_EQ(waitSystem(nullptr, hs, 5000), 0);
      EXPECT_EQ(waitRt(nullptr, hr, 5000), 0);
      releaseSystem(nullptr, hs);
      releaseRt(nullptr, hr);
    }).join();
    EXPECT_EQ(systemPolicy, SCHED_OTHER) << starter;
    EXPECT_EQ(rtPolicy, SCHED_OTHER) << starter;
  }
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MV_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define MV_UNDER_TSAN 1
#endif

TEST(Threads, SuspendAndResumeByCountedSignals) {
#ifdef MV_UNDER_TSAN
  // ThreadSanitizer delivers signals at points of its own, not when they arrive: the second
  // resume does not reach the suspend handler's nested wait there. The release and AddressSanitizer
  // runs check the suspend protocol.
  GTEST_SKIP() << "signals are deferred under ThreadSanitizer";
#endif
  Shared s;
  MvSleepWatch watch;
  void* h = createRt(nullptr, Spin, 0, 80, 0, 0, 0, &s);
  ASSERT_NE(h, nullptr);
  auto* t = static_cast<PalThreadData*>(h);
  // Both wait for the thread's state rather than for a fixed time: the thread shares its
  // processor with whatever else runs, and may not be scheduled for a while.
  auto runs = [&] { return s.Counts(1000); };
  auto held = [&] {  // in the suspend handler, and not counting meanwhile
    // Marked suspended already, or once the handler has slept again. A resume of the round
    // before may still be pending when the next suspend comes: the handler then notes one sleep
    // that the pending resume ends at once, and marks itself suspended only before the next.
    for (int sleeps = 0; sleeps < 3; ++sleeps) {
      const size_t mark = watch.Mark();
      if (t->suspendState.load() == 2) {
        int a = s.counter;
        return s.counter == a;
      }
      if (!watch.WaitFor({&s.tid}, mark)) return false;
    }
    return false;
  };
  ASSERT_TRUE(runs());
  EXPECT_EQ(suspendThread(nullptr, h), 0);
  EXPECT_EQ(suspendThread(nullptr, h), 0);
  EXPECT_TRUE(held());
  EXPECT_EQ(resumeThread(nullptr, h), 0);
  EXPECT_TRUE(held());  // one suspend still outstanding
  EXPECT_EQ(resumeThread(nullptr, h), 0);
  EXPECT_TRUE(runs());
  EXPECT_EQ(resumeThread(nullptr, h), -1);  // nothing to resume

  // A suspend that follows a resume closely holds the thread again, wherever the resumed
  // handler is on its way out.
  for (int i = 0; i < 256 && !testing::Test::HasFailure(); ++i) {
    EXPECT_EQ(suspendThread(nullptr, h), 0);
    ASSERT_TRUE(held()) << "round " << i;
    EXPECT_EQ(resumeThread(nullptr, h), 0);
    for (int k = 0; k < (i % 64) * 20; ++k) asm volatile("pause");
    EXPECT_EQ(suspendThread(nullptr, h), 0);
    ASSERT_TRUE(held()) << "round " << i;
    EXPECT_EQ(resumeThread(nullptr, h), 0);
  }
  EXPECT_TRUE(runs());

  // Waiting for a suspended thread's end releases it first.
  EXPECT_EQ(suspendThread(nullptr, h), 0);
  EXPECT_TRUE(held());
  s.stop = true;
  EXPECT_EQ(waitRt(nullptr, h, 5000), 0);
  EXPECT_EQ(releaseRt(nullptr, h), 0);
}

TEST(RtThreads, CyclicWaitKeepsAnAbsoluteTimeLine) {
  Shared s;
  struct Result {
    int32_t beforeStart = 0, first = 0, zero = 0;
    int64_t setpoint1 = 0, returned1 = 0, zeroDeadline = 0;
    int64_t lateCall = 0, lateWake = 0, lateD = 0, lateReturned = 0;
    uint64_t setpointFig = 0, wakeFig = 0;
    uint32_t jitter = 77;
  } r;
  const uint32_t cycle = 1000000;
  s.body = [&] {
    int64_t sec = 0, nsec = 0;
    r.beforeStart = suspendExec(nullptr, &sec, &nsec, 0, 0, nullptr);
    r.first = suspendExec(nullptr, &sec, &nsec, cycle, 0, &r.jitter);
    setpointTime(nullptr, &r.setpointFig);
    wakeupTime(nullptr, &r.wakeFig);
    r.returned1 = sec * 1000000000 + nsec;
    r.zero = suspendExec(nullptr, &sec, &nsec, 0, 0, nullptr);
    r.zeroDeadline = sec * 1000000000 + nsec;
    // Call 3.5 cycles after the deadline D. A caller preempted on its way to the call may reach
    // it next to a cycle boundary, so that the wait's own reading of the clock falls into the
    // next cycle: such a call is made again, 3.5 cycles after the deadline it was given.
    int64_t d = r.zeroDeadline;
    for (int attempt = 0; attempt < 20; ++attempt) {
      while (MonoNs() < d + 3 * cycle + cycle / 2) {
      }
      r.lateCall = MonoNs();
      suspendExec(nullptr, &sec, &nsec, cycle, 0, nullptr);
      r.lateWake = MonoNs();
      r.lateD = d;
      r.lateReturned = sec * 1000000000 + nsec;
      if (r.lateCall < d + 3 * cycle + 3 * cycle / 4) break;  // the call came in time
      d = r.lateReturned;
    }
  };
  int64_t before = MonoNs();
  void* h = createRt(nullptr, RunBody, 0, 80, 0, 0, 0, &s);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(waitRt(nullptr, h, 5000), 0);
  releaseRt(nullptr, h);

  EXPECT_EQ(r.beforeStart, -1);
  EXPECT_EQ(r.first, 0);
  int64_t setpoint = static_cast<int64_t>(r.setpointFig);  // 100 ns
  EXPECT_GE(setpoint * 100, before + cycle);
  EXPECT_EQ(r.returned1 / 100, setpoint + cycle / 100);
  EXPECT_GE(static_cast<int64_t>(r.wakeFig), setpoint);
  EXPECT_EQ(r.zero, 0);
  EXPECT_EQ(r.zeroDeadline, r.returned1);
  // Missed cycles are skipped: the wake-up is the first cycle boundary after the call (D + 4
  // cycles when nothing delays the caller), and the next deadline one cycle later.
  int64_t woke = r.lateReturned - cycle;
  EXPECT_EQ((woke - r.lateD) % cycle, 0);
  EXPECT_GE(woke, r.lateD + 4 * cycle);
  EXPECT_GT(woke, r.lateCall);
  EXPECT_LE(woke - cycle, r.lateCall);
  EXPECT_GE(r.lateWake, woke);
  uint64_t v;
  uint32_t w;
  EXPECT_EQ(setpointTime(nullptr, &v), -1);  // not a real-time thread
  EXPECT_EQ(totalTime(nullptr, &w), -1);
}

TEST(RtThreads, ThreadLocalValues) {
  auto alloc = Rt<uint32_t(MV_MSABI*)(void*)>(9);
  auto freeKey = Rt<int32_t(MV_MSABI*)(void*, uint32_t)>(10);
  auto set = Rt<int32_t(MV_MSABI*)(void*, uint32_t, void*)>(11);
  auto get = Rt<void*(MV_MSABI*)(void*, uint32_t)>(12);
  uint32_t key = alloc(nullptr);
  ASSERT_NE(key, 0xFFFFFFFFu);
  EXPECT_EQ(get(nullptr, key), nullptr);
  int here = 0;
  EXPECT_EQ(set(nullptr, key, &here), 0);
  EXPECT_EQ(get(nullptr, key), &here);
  void* there = &here;
  std::thread([&] { there = get(nullptr, key); }).join();
  EXPECT_EQ(there, nullptr);
  EXPECT_EQ(freeKey(nullptr, key), 0);
}

namespace {
std::atomic<int> g_timerCalls{0};
std::atomic<pid_t> g_timerThread{0};
MvTestSignal g_timerCalled;
MV_MSABI void TimerCallback(void* ctx) {
  g_timerThread = gettid();
  g_timerCalls += *static_cast<int*>(ctx);
  g_timerCalled.Raise();
}
}  // namespace

TEST(RtThreads, TimerThreadsCallBackAndSteerTheirPeriod) {
  auto create = Rt<void*(MV_MSABI*)(void*, uint32_t, void (*)(void*), void*)>(13);
  auto remove = Rt<int32_t(MV_MSABI*)(void*, void*)>(14);
  auto adjust = Rt<int32_t(MV_MSABI*)(void*, void*, int32_t, uint32_t)>(15);
  auto delay = Rt<int32_t(MV_MSABI*)(void*, void*, uint8_t*)>(16);
  int one = 1;
  void* t = create(nullptr, 10000, reinterpret_cast<void (*)(void*)>(TimerCallback), &one);
  ASSERT_NE(t, nullptr);
  // Every 1 ms: a dozen calls come within moments, however loaded the machine.
  g_timerCalled.WaitUntil([] { return g_timerCalls > 10; }, seconds(10));
  EXPECT_GT(g_timerCalls, 10);
  uint8_t report[12];
  memset(report, 0xFF, sizeof report);
  EXPECT_EQ(delay(nullptr, t, report), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(report), 12), std::string(12, '\0'));
  EXPECT_EQ(delay(nullptr, t, nullptr), -1);
  EXPECT_EQ(remove(nullptr, t), 0);
  // The timer thread ends, and with it the calls.
  EXPECT_TRUE(ThreadsEndWithin({g_timerThread.load()}, 5000)) << "the timer went on";

  // A long period (100-ns argument above 2^32 / 100) keeps all its bits.
  void* slow = create(nullptr, 0xFFFFFFFF, reinterpret_cast<void (*)(void*)>(TimerCallback), &one);
  ASSERT_NE(slow, nullptr);
  const uint64_t nominal = 100ull * 0xFFFFFFFF;
  EXPECT_EQ(PalTimerPeriodNs(slow), nominal);
  // Mode 0, d > 0: changes on the first call and again on the sixth.
  uint64_t expect[] = {nominal - 1500, nominal - 1500, nominal - 1500,
                       nominal - 1500, nominal - 1500, nominal - 3000};
  for (uint64_t e : expect) {
    EXPECT_EQ(adjust(nullptr, slow, 5, 0), 0);
    EXPECT_EQ(PalTimerPeriodNs(slow), e);
  }
  EXPECT_EQ(adjust(nullptr, slow, 0, 0), 0);  // other direction: at once
  EXPECT_EQ(PalTimerPeriodNs(slow), nominal - 1500);
  EXPECT_EQ(adjust(nullptr, slow, 1500, 0x11), 0);  // mode 1 (low bits), within the band
  EXPECT_EQ(PalTimerPeriodNs(slow), nominal);
  EXPECT_EQ(adjust(nullptr, slow, 1501, 1), 0);
  EXPECT_EQ(PalTimerPeriodNs(slow), nominal - 1500);
  EXPECT_EQ(adjust(nullptr, slow, 0, 2), -1);
  EXPECT_EQ(adjust(nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(remove(nullptr, slow), 0);
}

namespace {
std::atomic<int> g_ms1{0}, g_ms5{0};
// The 1 ms count at the first and the latest 5 ms call: both run in the same tick rounds.
std::atomic<int> g_ms1AtFirstFifth{-1}, g_ms1AtLastFifth{-1};
// The tick thread's nice value, as its callbacks see it.
std::atomic<int> g_tickNice{99};
MvTestSignal g_ticked1;
void Ms1() {
  ++g_ms1;
  g_ticked1.Raise();
  g_tickNice = getpriority(PRIO_PROCESS, 0);
}
MvTestSignal g_ticked5;
void Ms5() {
  if (++g_ms5 == 1) g_ms1AtFirstFifth = g_ms1.load();
  g_ms1AtLastFifth = g_ms1.load();
  g_ticked5.Raise();
}
void MsNothing() {}
}  // namespace

TEST(MsTimers, IdsIntervalsAndRefusals) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 31; ++i) ids.push_back(PalCreateTimerMs(1000000, MsNothing));
  for (int i = 0; i < 31; ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(PalCreateTimerMs(1, MsNothing), -1);
  EXPECT_EQ(PalDeleteTimerMs(2), 0);
  EXPECT_EQ(PalDeleteTimerMs(2), -1);
  EXPECT_EQ(PalCreateTimerMs(1, MsNothing), 2);
  EXPECT_EQ(PalDeleteTimerMs(0), -1);
  EXPECT_EQ(PalDeleteTimerMs(32), -1);
  for (int id = 1; id <= 31; ++id) EXPECT_EQ(PalDeleteTimerMs(id), 0);

  int32_t a = PalCreateTimerMs(1, Ms1);
  int32_t b = PalCreateTimerMs(5, Ms5);
  g_ticked5.WaitUntil([] { return g_ms5 >= 5; }, seconds(10));
  // The 5 ms timer goes first, so the 1 ms one ticked through every round the other saw.
  EXPECT_EQ(PalDeleteTimerMs(b), 0);
  EXPECT_EQ(PalDeleteTimerMs(a), 0);
  int ticks = g_ms1, fifths = g_ms5;
  ASSERT_GE(fifths, 5);
  EXPECT_GE(ticks, 5 * fifths);
  EXPECT_NEAR(g_ms1AtLastFifth - g_ms1AtFirstFifth, 5 * (fifths - 1), 1);
  // Deleted callbacks are not called again.
  EXPECT_FALSE(g_ticked1.WaitUntil([&] { return g_ms1 != ticks; }, milliseconds(20)));
  // The tick asks for the larger share that port 10000's receive thread gets, where the process
  // may raise a thread's priority.
  const bool mayRaise = MayRaiseThreadPriority();
  EXPECT_EQ(g_tickNice.load(), mayRaise ? -10 : 0);
}

// The thread library hands the identity of an ended thread to a later one. The image releases the
// handle of an ended thread whenever it likes, possibly after it has started its successor: that
// release must leave the successor's figures alone.
TEST(CpuLoad, ReleasingAnEndedThreadKeepsTheFiguresOfTheThreadThatGotItsIdentity) {
  cpuload_reset();
  std::vector<void*> ended;  // waited for, not yet released
  std::vector<std::unique_ptr<Shared>> shares;
  void* heir = nullptr;
  void* predecessor = nullptr;
  // Each thread's stack goes back to the library's cache at its end: the next one mostly takes it,
  // and with it the identity. A few rounds find such a pair.
  for (int round = 0; round < 50 && !predecessor; ++round) {
    shares.push_back(std::make_unique<Shared>());
    Shared& s = *shares.back();
    void* h = createRt(nullptr, Spin, 0, 80, 0, 0, 0, &s);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(s.Counts(1));  // registered: it counts
    pthread_t id = static_cast<PalThreadData*>(h)->thread;
    for (void* e : ended)
      if (pthread_equal(static_cast<PalThreadData*>(e)->thread, id)) predecessor = e;
    if (predecessor) {
      heir = h;
      break;
    }
    s.stop = true;
    ASSERT_EQ(waitRt(nullptr, h, 5000), 0);
    ended.push_back(h);
  }
  ASSERT_NE(predecessor, nullptr) << "no thread identity came back within 50 threads";
  ASSERT_EQ(cpuload_num_cpus(), 1u);
  releaseRt(nullptr, predecessor);
  EXPECT_EQ(cpuload_num_cpus(), 1u);  // the heir still counts on CPU 0
  for (void* e : ended)
    if (e != predecessor) releaseRt(nullptr, e);
  shares.back()->stop = true;
  EXPECT_EQ(waitRt(nullptr, heir, 5000), 0);
  releaseRt(nullptr, heir);
  EXPECT_EQ(cpuload_num_cpus(), 0u);
}

TEST(CpuLoad, BusyRealTimeThreadShowsOnItsCore) {
  auto usage = SlotOf<int32_t(MV_MSABI*)(void*, uint8_t*, uint8_t*)>(24, 1);
  auto account = SlotOf<int32_t(MV_MSABI*)(void*, uint32_t*)>(24, 2);
  cpuload_reset();
  uint8_t count = 99;
  EXPECT_EQ(usage(nullptr, &count, nullptr), -1);
  EXPECT_EQ(count, 99);
  EXPECT_EQ(usage(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(cpuload_unregister_task(pthread_self()), 2);
  uint8_t buf[8];
  EXPECT_EQ(cpuload_get_load(0, buf), 22);
  EXPECT_EQ(cpuload_get_load(1, nullptr), 22);

  int n = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
  int core = n > 1 ? 1 : 0;
  Shared s;
  int64_t created = MonoNs();
  void* h = createRt(nullptr, Spin, 0, 50, core, 0, 0, &s);  // pinned to `core`
  ASSERT_NE(h, nullptr);
  // The thread registers itself as it starts, before its routine runs.
  EXPECT_TRUE(s.Counts(1)) << "the thread did not run";
  EXPECT_EQ(usage(nullptr, &count, nullptr), 0);
  EXPECT_EQ(count, core + 1);
  uint8_t loads[2] = {55, 55};
  EXPECT_EQ(usage(nullptr, &count, loads), 0);
  if (MonoNs() - created < 100000000) {
    EXPECT_EQ(loads[core], 0);  // first period not over: load still 0
  }
  // The figure matches the thread's own CPU time over the period.
  clockid_t clock;
  ASSERT_EQ(pthread_getcpuclockid(static_cast<PalThreadData*>(h)->thread, &clock), 0);
  auto cpuNs = [&] {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000ll + ts.tv_nsec;
  };
  // The figure covers the thread's CPU time over a period that starts at its registration or at
  // the first read (both before cpu0) and ends within the second read: it lies between the share
  // of the shortest and of the longest such span, whatever else the machine runs.
  int64_t cpu0 = cpuNs(), wall0 = MonoNs();
  std::this_thread::sleep_for(milliseconds(300));
  int64_t cpu1 = cpuNs(), wall1 = MonoNs();
  EXPECT_EQ(usage(nullptr, &count, loads), 0);
  int64_t cpu2 = cpuNs(), wall2 = MonoNs();
  int64_t low = (cpu1 - cpu0) * 100 / (wall2 - created);
  int64_t high = std::min<int64_t>(100, cpu2 * 100 / (wall1 - wall0));
  EXPECT_GT(loads[core], 0);
  EXPECT_GE(loads[core], low - 1);
  EXPECT_LE(loads[core], high + 1);
  if (core == 1) {
    EXPECT_EQ(loads[0], 0);
  }
  uint8_t again[2];
  EXPECT_EQ(usage(nullptr, &count, again), 0);
  if (MonoNs() - wall1 < 100000000) {
    EXPECT_EQ(again[core], loads[core]);  // within 100 ms of the update: the same figures
  }
  s.stop = true;
  EXPECT_EQ(waitRt(nullptr, h, 5000), 0);
  releaseRt(nullptr, h);
  EXPECT_EQ(usage(nullptr, &count, nullptr), -1);  // unregistered at its end

  uint32_t mine = 0;
  // 20 ms of this thread's own CPU time, however long that takes on a busy machine.
  auto ownCpuNs = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000ll + ts.tv_nsec;
  };
  int64_t own0 = ownCpuNs();
  while (ownCpuNs() - own0 < 20000000) {
  }
  EXPECT_EQ(account(nullptr, &mine), 0);
  EXPECT_GT(mine, 100000u);  // at least 10 ms of CPU time in 100-ns units
  EXPECT_EQ(account(nullptr, nullptr), -1);
}

// The driver's 1-ms tick (the millisecond timer that drives the kernel image) beside a plain
// clock_nanosleep(TIMER_ABSTIME) loop on CLOCK_MONOTONIC, both running at the same time for 5 s,
// once without load and once under a load the benchmark makes itself: one busy thread of normal
// priority pinned to each CPU the benchmark may run on (its affinity set, e.g. `taskset -c 2-7`
// gives six). The tick thread is moved onto the same CPUs as the plain loop at its first tick
// (the driver lets it run on every CPU of the machine), so both meet the same load and nothing
// else; the figures are reproducible as long as the rest of the machine leaves those CPUs alone.
// Both sleep with the same timer slack (1 ns, the tick's own) and ask for the same larger share of
// their processor (nice -10, where the process may raise a thread's priority).
//
// Reports, for each, the mean period and the 50th and 99th percentile of the wake-up lateness in
// microseconds, and the ratios tick / plain. Each lateness is taken against the deadline slept to:
// the plain loop knows its own; the tick's fall on whole milliseconds of the monotonic clock, one
// period after the last, or, after a round that ended past that, on the first whole millisecond
// after it (the tick skips the deadlines it missed, where the plain loop catches up). Those
// skipped deadlines are counted as tick_missed, the plain loop's deadlines passed by more than a
// period as plain_missed.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "PlainSleepLoop.h"
#include "paldrvum/PalMsTimer.h"
#include "platform/OsUserThread.h"

namespace {

constexpr int64_t kPeriodNs = 1000000;
constexpr int kTicks = 5000;

std::vector<int64_t> g_tickTimes;
std::atomic<int> g_tickCount{0};
cpu_set_t g_benchCpus;

void OnTick() {
  int n = g_tickCount.load(std::memory_order_relaxed);
  // The tick thread joins the benchmark's CPUs at its first tick.
  if (n == 0) pthread_setaffinity_np(pthread_self(), sizeof g_benchCpus, &g_benchCpus);
  if (n < kTicks) g_tickTimes[n] = MonotonicNs();
  g_tickCount.store(n + 1, std::memory_order_release);
}

struct Figures {
  double meanPeriodUs, p50Us, p99Us;
};

Figures FromLateness(std::vector<int64_t> late, const std::vector<int64_t>& times) {
  std::sort(late.begin(), late.end());
  Figures f;
  f.meanPeriodUs = (times.back() - times.front()) / 1000.0 / (times.size() - 1);
  f.p50Us = late[late.size() / 2] / 1000.0;
  f.p99Us = late[late.size() * 99 / 100] / 1000.0;
  return f;
}

// The lateness of each tick against its deadline, and the deadlines it skipped (in *missed). The
// deadlines follow the tick's rule, with the time each callback noted standing for the end of its
// round; the first is the whole millisecond before the first tick.
std::vector<int64_t> TickLateness(const std::vector<int64_t>& times, int64_t period,
                                  int64_t* missed) {
  std::vector<int64_t> late;
  late.reserve(times.size());
  int64_t deadline = times.front() / period * period;
  *missed = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    if (i > 0) {
      deadline += period;
      if (times[i - 1] >= deadline) {
        int64_t skip = (times[i - 1] - deadline) / period + 1;
        deadline += skip * period;
        *missed += skip;
      }
    }
    late.push_back(times[i] - deadline);
  }
  return late;
}

void Run(benchmark::State& state, bool loaded) {
  CPU_ZERO(&g_benchCpus);
  if (sched_getaffinity(0, sizeof g_benchCpus, &g_benchCpus) != 0 || CPU_COUNT(&g_benchCpus) == 0)
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      CPU_SET(i, &g_benchCpus);
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  if (loaded) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &g_benchCpus)) continue;
      load.emplace_back([&stop, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  Figures tick{}, plain{};
  int64_t missed = 0, plainMissed = 0;
  for (auto _ : state) {
    g_tickTimes.assign(kTicks, 0);
    g_tickCount = 0;
    std::vector<int64_t> plainTimes, plainLate;
    plainTimes.reserve(kTicks);
    plainLate.reserve(kTicks);
    int32_t id = PalCreateTimerMs(1, OnTick);
    if (id < 0) {
      state.SkipWithError("no millisecond timer");
      break;
    }
    std::thread loop([&] {
      // The tick's thread sleeps with a timer slack of 1 ns instead of the default 50 us: the
      // plain loop asks for the same, so both wake to the same precision.
      prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      OsUserThreadRaiseShare();
      PlainSleepLoop(kTicks, kPeriodNs, &plainTimes, &plainLate);
    });
    loop.join();
    // The tick runs beside the loop; the rest of its ticks follow within a second or so.
    for (int i = 0; i < 2000 && g_tickCount.load(std::memory_order_acquire) < kTicks; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PalDeleteTimerMs(static_cast<uint32_t>(id));
    if (g_tickCount.load() < kTicks) {
      state.SkipWithError("the tick stopped");
      break;
    }
    tick = FromLateness(TickLateness(g_tickTimes, kPeriodNs, &missed), g_tickTimes);
    plain = FromLateness(plainLate, plainTimes);
    plainMissed =
        std::count_if(plainLate.begin(), plainLate.end(), [](int64_t l) { return l >= kPeriodNs; });
  }
  stop = true;
  for (auto& t : load) t.join();
  state.counters["load_threads"] = static_cast<double>(load.size());
  state.counters["tick_period_us"] = tick.meanPeriodUs;
  state.counters["tick_p50_us"] = tick.p50Us;
  state.counters["tick_p99_us"] = tick.p99Us;
  state.counters["plain_period_us"] = plain.meanPeriodUs;
  state.counters["plain_p50_us"] = plain.p50Us;
  state.counters["plain_p99_us"] = plain.p99Us;
  state.counters["tick_missed"] = static_cast<double>(missed);
  state.counters["plain_missed"] = static_cast<double>(plainMissed);
  state.counters["period_ratio"] =
      plain.meanPeriodUs > 0 ? tick.meanPeriodUs / plain.meanPeriodUs : 0;
  state.counters["p99_ratio"] = plain.p99Us > 0 ? tick.p99Us / plain.p99Us : 0;
}

void BM_TickBesidePlainLoop_Idle(benchmark::State& state) { Run(state, false); }
void BM_TickBesidePlainLoop_Loaded(benchmark::State& state) { Run(state, true); }

}  // namespace

BENCHMARK(BM_TickBesidePlainLoop_Idle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TickBesidePlainLoop_Loaded)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();

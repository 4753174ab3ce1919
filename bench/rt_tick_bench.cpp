// The driver's 1-ms tick (the millisecond timer that drives the kernel image) beside a plain
// clock_nanosleep(TIMER_ABSTIME) loop on CLOCK_MONOTONIC, both running at the same time for 5 s,
// once on an idle machine and once with a busy thread on every CPU. Reports, for each, the mean
// period and the 50th and 99th percentile of the wake-up lateness in microseconds, and the ratios
// tick / plain. The tick's lateness is taken against its own 1-ms grid (the earliest wake-up
// offset of the run), the plain loop's against the deadlines it sleeps to. A tick later than a
// whole period skips the deadlines it missed (the plain loop catches up instead); such ticks
// are counted as tick_missed, and their lateness is seen modulo the period.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "PlainSleepLoop.h"
#include "paldrvum/PalMsTimer.h"

namespace {

constexpr int64_t kPeriodNs = 1000000;
constexpr int kTicks = 5000;

std::vector<int64_t> g_tickTimes;
std::atomic<int> g_tickCount{0};

void OnTick() {
  int n = g_tickCount.load(std::memory_order_relaxed);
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

void Run(benchmark::State& state, bool loaded) {
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  if (loaded)
    for (unsigned i = 0; i < cpus; ++i)
      load.emplace_back([&] {
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
  Figures tick{}, plain{};
  int64_t missed = 0;
  for (auto _ : state) {
    g_tickTimes.assign(kTicks, 0);
    g_tickCount = 0;
    std::vector<int64_t> plainTimes, plainLate;
    plainTimes.reserve(kTicks);
    plainLate.reserve(kTicks);
    int32_t id = PalCreateTimerMs(1, OnTick);
    std::thread loop([&] { PlainSleepLoop(kTicks, kPeriodNs, &plainTimes, &plainLate); });
    loop.join();
    while (g_tickCount.load(std::memory_order_acquire) < kTicks)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PalDeleteTimerMs(static_cast<uint32_t>(id));
    std::vector<int64_t> tickLate(kTicks);
    int64_t base = g_tickTimes.front();
    int64_t minOffset = kPeriodNs;
    for (int64_t t : g_tickTimes) minOffset = std::min(minOffset, (t - base) % kPeriodNs);
    for (int i = 0; i < kTicks; ++i) {
      int64_t off = (g_tickTimes[i] - base - minOffset) % kPeriodNs;
      tickLate[i] = off;
    }
    tick = FromLateness(tickLate, g_tickTimes);
    missed = (g_tickTimes.back() - g_tickTimes.front() + kPeriodNs / 2) / kPeriodNs + 1 - kTicks;
    plain = FromLateness(plainLate, plainTimes);
  }
  stop = true;
  for (auto& t : load) t.join();
  state.counters["tick_period_us"] = tick.meanPeriodUs;
  state.counters["tick_p50_us"] = tick.p50Us;
  state.counters["tick_p99_us"] = tick.p99Us;
  state.counters["plain_period_us"] = plain.meanPeriodUs;
  state.counters["plain_p50_us"] = plain.p50Us;
  state.counters["plain_p99_us"] = plain.p99Us;
  state.counters["tick_missed"] = static_cast<double>(missed);
  state.counters["period_ratio"] = tick.meanPeriodUs / plain.meanPeriodUs;
  state.counters["p99_ratio"] = plain.p99Us > 0 ? tick.p99Us / plain.p99Us : 0;
}

void BM_TickBesidePlainLoop_Idle(benchmark::State& state) { Run(state, false); }
void BM_TickBesidePlainLoop_Loaded(benchmark::State& state) { Run(state, true); }

}  // namespace

BENCHMARK(BM_TickBesidePlainLoop_Idle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TickBesidePlainLoop_Loaded)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();

// Lateness of a 1-ms cycle: a real-time thread of the driver library waiting with its cyclic
// wait slot, beside a plain clock_nanosleep(TIMER_ABSTIME) loop, each for 10 s. Reports the 50th
// and 99th percentile and the maximum of the wake-up lateness in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include "PlainSleepLoop.h"
#include "paldrvum/PalAbi.h"
#include "paldrvum/PalItfList.h"

namespace {

// In nanoseconds: 1,000,000 is 1 ms, and 10,000 such cycles give the 10 s run.
constexpr uint32_t kCycleNs = 1000000;
constexpr int kCycles = 10000;

// Reads the instance's first word as a table of function pointers and returns entry k as type F.
// The cast is unchecked, so F must match that entry's signature and calling convention exactly.
template <typename F>
F Slot(uint32_t id, int k) {
  void** inst = static_cast<void**>(PalFindItfDesc(id)->instance);
  return reinterpret_cast<F>(static_cast<void**>(inst[0])[k]);
}

// Sorts in place and picks by index: with 10,000 samples p50 is late[5000] and p99 is late[9900].
// The list must not be empty. Dividing by 1000 turns nanoseconds into microseconds.
void Report(benchmark::State& state, std::vector<int64_t>& late) {
  std::sort(late.begin(), late.end());
  state.counters["p50_us"] = late[late.size() / 2] / 1000.0;
  state.counters["p99_us"] = late[late.size() * 99 / 100] / 1000.0;
  state.counters["max_us"] = late.back() / 1000.0;
}

struct RtRun {
  std::vector<int64_t> late;
};

MV_MSABI uint32_t RtCycles(void* ctx) {
  auto wait =
      Slot<int32_t(MV_MSABI*)(void*, int64_t*, int64_t*, uint32_t, int32_t, uint32_t*)>(25, 3);
  RtRun* run = static_cast<RtRun*>(ctx);
  int64_t sec = 0, nsec = 0;
  wait(nullptr, &sec, &nsec, kCycleNs, 0, nullptr);  // starts the time line
  for (int i = 0; i < kCycles; ++i) {
    wait(nullptr, &sec, &nsec, kCycleNs, 0, nullptr);
    int64_t now = MonotonicNs();
    // The time handed back is taken as one period past the wake-up just due. If it reads 5.003 s,
    // the wake-up was due at 5.002 s, and a clock reading of 5.002012 s is recorded as 12,000 ns
    // late.
    run->late.push_back(now - (sec * 1000000000ll + nsec - kCycleNs));
  }
  return 0;
}

void BM_RtThreadCycle(benchmark::State& state) {
  auto create = Slot<void*(MV_MSABI*)(void*, uint32_t(MV_MSABI*)(void*), uint64_t, uint32_t,
                                      int32_t, int32_t, uint64_t, void*)>(25, 0);
  auto waitExit = Slot<int32_t(MV_MSABI*)(void*, void*, int32_t)>(25, 4);
  auto release = Slot<int32_t(MV_MSABI*)(void*, void*)>(25, 1);
  RtRun run;
  // Reserved up front so that push_back does not allocate inside the measured cycles.
  run.late.reserve(kCycles);
  for (auto _ : state) {
    void* h = create(nullptr, RtCycles, 0, 10, 0, 0, 0, &run);
    if (!h) {
      state.SkipWithError("no real-time thread");
      return;
    }
    // The thread writes into the local run, so its exit is awaited before Report reads the
    // samples.
    waitExit(nullptr, h, -1);
    release(nullptr, h);
  }
  Report(state, run.late);
}

void BM_PlainClockNanosleep(benchmark::State& state) {
  std::vector<int64_t> late;
  late.reserve(kCycles);
  for (auto _ : state) PlainSleepLoop(kCycles, kCycleNs, nullptr, &late);
  Report(state, late);
}

}  // namespace

// One iteration already holds all the cycles; further ones would append to the same list beyond
// its reserved size.
BENCHMARK(BM_RtThreadCycle)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainClockNanosleep)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

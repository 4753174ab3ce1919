// One update pass of the watch server over 1,000 on-change watches of one client (4-byte values
// from a memory area the server reveals), with no value changed and with every value changed,
// shown beside copying the same 4,000 bytes once. Notification requests go nowhere.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ams/watch/AdsWatchServer.h"
#include "tests/ams/SymbolTableBuilder.h"

namespace {

constexpr int kWatches = 1000;
constexpr uint32_t kGroup = 0x4020;

class BenchServer : public CAdsWatchServerR3 {
 public:
  std::vector<uint8_t> mem = std::vector<uint8_t>(kWatches * 4);
  long long now = 1;
  uint32_t lastResult = 0;
  uint32_t lastValue = 0;
  int AdsGetTime(long long& t) override {
    t = now;
    return 0;
  }
  void* AdsInterpretGroupOffsetLength(uint32_t group, uint32_t offset, uint32_t&) override {
    return group == kGroup && offset < mem.size() ? mem.data() + offset : nullptr;
  }
  int AdsRequest(const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override { return 0; }
  int AdsForward(const AmsAddr_&, const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override {
    return 0;
  }
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t, uint32_t length, void* body) override {
    memcpy(&lastResult, body, 4);
    if (length >= 12) memcpy(&lastValue, static_cast<uint8_t*>(body) + 8, 4);
    return 0;
  }

  // 1,000 DINT symbols and one on-change watch on each, all for one client.
  bool Setup() {
    std::vector<symtest::Sym> syms;
    char name[32];
    for (int i = 0; i < kWatches; ++i) {
      snprintf(name, sizeof name, "MAIN.V%04d", i);
      syms.push_back({name, "DINT", "", kGroup, static_cast<uint32_t>(4 * i), 4, 3, 0});
    }
    symtest::Bytes table = symtest::Table(syms, {});
    AmsAddr_ me{"1.2.3.4.1.1", 30000};
    AdsWriteInd(me, 1, ADSIGRP_SYM_DOWNLOAD, 0, static_cast<uint32_t>(table.size()), table.data());
    if (lastResult || InitWatchServer(0, 1)) return false;
    AmsAddr_ client{"10.0.0.1.1.1", 851};
    for (int i = 0; i < kWatches; ++i) {
      snprintf(name, sizeof name, "MAIN.V%04d", i);
      AdsReadWriteInd(me, 1, ADSIGRP_SYM_HNDBYNAME, 0, 4, static_cast<uint32_t>(strlen(name)),
                      name);
      if (lastResult) return false;
      AdsNotificationAttrib a{};
      a.cbLength = 4;
      a.nTransMode = 4;  // server on change
      a.nMaxDelay = 1000000000;
      AdsAddDeviceNotificationInd(client, 1, ADSIGRP_SYM_VALBYHND, lastValue, a);
      if (lastResult) return false;
    }
    return AdsUpdateWatches(++now, 0) == 0;  // the first pass sends every value once
  }
};

void BM_WatchPassUnchanged(benchmark::State& state) {
  BenchServer s;
  if (!s.Setup()) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(s.AdsUpdateWatches(++s.now, 0));
  state.SetBytesProcessed(state.iterations() * kWatches * 4);
}
BENCHMARK(BM_WatchPassUnchanged);

void BM_WatchPassAllChanged(benchmark::State& state) {
  BenchServer s;
  if (!s.Setup()) {
    state.SkipWithError("setup failed");
    return;
  }
  uint8_t v = 0;
  for (auto _ : state) {
    state.PauseTiming();
    memset(s.mem.data(), ++v, s.mem.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.AdsUpdateWatches(++s.now, 0));
  }
  state.SetBytesProcessed(state.iterations() * kWatches * 4);
}
BENCHMARK(BM_WatchPassAllChanged);

// The plain equivalent: the same bytes copied once.
void BM_CopySameBytes(benchmark::State& state) {
  std::vector<uint8_t> from(kWatches * 4, 1), to(kWatches * 4);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kWatches * 4);
}
BENCHMARK(BM_CopySameBytes);

}  // namespace

BENCHMARK_MAIN();

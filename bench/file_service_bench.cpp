// File services of port 10000: reading and writing a 64 MiB file through the native router in
// chunks of 64 KiB with a blocking ADS client (a stream, groups 120-123, and a platform file
// handle), beside `cat` of the same file to /dev/null in the same run. The client runs in the
// benchmark's own process, so this measures the service and the native router, not the daemon
// (daemon_path_bench does that); rates are taken over wall time, as the service works in other
// threads than the client's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RouterDevice.h"
#include "ams/ads/AdsSync.h"
#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvRegistryTrace.h"
#include "service/sysserver/SysService.h"
#include "tests/fuzz/FuzzSysService.h"

namespace {

constexpr uint32_t kFileSize = 64u << 20;
constexpr uint32_t kChunk = 64u << 10;

void Quiet(const char*, size_t) {}

// The system ADS server with silent service-core operations.
using BenchService = QuietSysService;

// One service on the router, its root and a client, made once for all benchmarks.
struct Setup {
  std::string root;
  BenchService* service = nullptr;
  CAdsSync* client = nullptr;
  AmsAddr_ target;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(kChunk, 0x5A);

  Setup() {
    char tmpl[] = "/tmp/mvfiles-bench-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/Target");
    MvRegistrySetTraceOutput(Quiet);
    RegistrySetRootDir(root.c_str());
    RegistryEnableWriteAccess();
    AmsNetId_ id;
    id = "5.1.2.3.1.1";
    if (!MvSimRouterDeviceInstall(id.b)) abort();
    service = new BenchService;
    if (service->ConnectSysPorts() != 1) abort();
    client = new CAdsSync(0, 1, "bench");
    target = AmsAddr_(id, 10000);
    // The file that the read benchmarks and cat take.
    std::ofstream f(root + "/Target/read.bin", std::ios::binary);
    for (uint32_t n = 0; n < kFileSize; n += kChunk)
      f.write(reinterpret_cast<const char*>(chunk.data()), kChunk);
  }
};

Setup& S() {
  static Setup* s = new Setup;
  return *s;
}

std::vector<uint8_t> Name(const char* n) { return std::vector<uint8_t>(n, n + strlen(n) + 1); }

uint32_t OpenStream(const char* name, uint32_t bits) {
  auto n = Name(name);
  uint32_t h = 0, got = 0;
  if (S().client->AdsSyncReadWriteReq(S().target, 120, (5u << 16) | bits, 4, &h,
                                      static_cast<uint32_t>(n.size()), n.data(), got) != 0)
    abort();
  return h;
}

void CloseStream(uint32_t h) {
  if (S().client->AdsSyncReadWriteReq(S().target, 121, h, 0, nullptr, 0, nullptr) != 0) abort();
}

void BM_StreamWrite(benchmark::State& state) {
  for (auto _ : state) {
    uint32_t h = OpenStream("write.bin", 0x12);
    for (uint32_t n = 0; n < kFileSize; n += kChunk) {
      uint32_t written = 0;
      if (S().client->AdsSyncReadWriteReq(S().target, 123, h, 4, &written, kChunk,
                                          S().chunk.data()) != 0)
        abort();
    }
    CloseStream(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_StreamRead(benchmark::State& state) {
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    uint32_t h = OpenStream("read.bin", 0x11);
    uint32_t got = 0;
    do {
      if (S().client->AdsSyncReadWriteReq(S().target, 122, h, kChunk, buf.data(), 0, nullptr,
                                          got) != 0)
        abort();
    } while (got > 0);
    CloseStream(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_HandleWrite(benchmark::State& state) {
  auto n = Name("handle.bin");
  for (auto _ : state) {
    auto h = static_cast<uint32_t>(
        S().client->AdsSyncWriteReq(S().target, 100, 5, static_cast<uint32_t>(n.size()), n.data()));
    for (uint32_t off = 0; off < kFileSize; off += kChunk)
      if (S().client->AdsSyncWriteReq(S().target, h, 0xFFFFFFFF, kChunk, S().chunk.data()) != 0)
        abort();
    S().client->AdsSyncWriteReq(S().target, h, 0xFFFFFFFF, 0, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_HandleRead(benchmark::State& state) {
  auto n = Name("read.bin");
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    auto h = static_cast<uint32_t>(
        S().client->AdsSyncWriteReq(S().target, 101, 5, static_cast<uint32_t>(n.size()), n.data()));
    uint32_t got = 0;
    do {
      if (S().client->AdsSyncReadReq(S().target, h, 0xFFFFFFFF, kChunk, buf.data(), got) != 0)
        abort();
    } while (got > 0);
    S().client->AdsSyncWriteReq(S().target, h, 0xFFFFFFFF, 0, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

// The plain equivalent: cat of the same file to /dev/null.
void BM_CatToDevNull(benchmark::State& state) {
  std::string cmd = "cat '" + S().root + "/Target/read.bin' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) abort();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

BENCHMARK(BM_StreamWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandleWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandleRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

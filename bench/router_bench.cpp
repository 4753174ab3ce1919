// Round trip of one AMS frame between two user-mode ports through the driver facade and the
// router hosted in this process (send, the peer's receive thread answers, the sender's receive
// thread hands the answer back), shown beside the same bytes going round between two threads
// over a pair of pipes. Frames of 64 bytes and 4 KiB; frames per second and median latency.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "RouterDevice.h"
#include "ams/ports/AmsR3Port.h"
#include "platform/OsUserEvent.h"

namespace {

// Answers every request with the request itself, turned round.
class EchoPort : public CAmsR3Port {
 public:
  EchoPort() : CAmsR3Port(0, 0, "Echo", 0) {}
  ~EchoPort() override { AmsDisconnect(); }
  void AmsReceive(AmsCmd* frame) override {
    if (frame->head.stateFlags & AMSCMDSF_RESPONSE) return;
    AmsSwitchTarget(frame);
    (void)AmsSend(frame);
  }
};

// Plays ping-pong with the echo port from its own receive thread: each answer sends the next
// request at once, until a burst is done; the latency of every round trip is recorded.
class ClientPort : public CAmsR3Port {
 public:
  ClientPort() : CAmsR3Port(0, 0, "Client", 0) {
    done = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  }
  ~ClientPort() override {
    AmsDisconnect();
    OsUserDeleteEvent(done);
  }
  // Sends the first request of a burst of n round trips.
  bool Start(AmsCmd* request, int n) {
    frame = request;
    left = n;
    sent = std::chrono::steady_clock::now();
    return AmsSend(frame);
  }
  void AmsReceive(AmsCmd* answer) override {
    if (!(answer->head.stateFlags & AMSCMDSF_RESPONSE)) return;
    auto now = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count());
    if (--left > 0) {
      sent = std::chrono::steady_clock::now();
      if (AmsSend(frame)) return;
      failed = true;
    }
    OsUserSetEvent(done);
  }
  OS_USER_EVENT_HANDLE done;
  AmsCmd* frame = nullptr;
  int left = 0;
  bool failed = false;
  std::chrono::steady_clock::time_point sent;
  std::vector<int64_t> ns;
};

constexpr int kBurst = 100;

double MedianMicros(std::vector<int64_t>& ns) {
  if (ns.empty()) return 0;
  std::nth_element(ns.begin(), ns.begin() + ns.size() / 2, ns.end());
  return static_cast<double>(ns[ns.size() / 2]) / 1000.0;
}

// Round trips per second (one frame there and one back each), their median latency and the
// latency that 99 % of them stay under.
void Report(benchmark::State& state, std::vector<int64_t>& ns, int perIteration) {
  double trips = static_cast<double>(state.iterations()) * perIteration;
  state.counters["frames_per_s"] = benchmark::Counter(trips, benchmark::Counter::kIsRate);
  state.counters["median_us"] = MedianMicros(ns);
  if (!ns.empty()) {
    std::sort(ns.begin(), ns.end());
    state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(trips) * state.range(0) * 2);
}

void BM_RouterRoundTrip(benchmark::State& state) {
  const uint8_t netId[6] = {5, 1, 2, 3, 1, 1};
  if (!MvSimRouterDeviceInstall(netId)) {
    state.SkipWithError("router not installed");
    return;
  }
  {
    EchoPort echo;
    ClientPort client;
    if (echo.AmsConnect(0, 4096, 80) != 1 || client.AmsConnect(0, 4096, 80) != 1) {
      state.SkipWithError("ports not connected");
    } else {
      const uint32_t size = static_cast<uint32_t>(state.range(0));
      std::vector<uint8_t> frame(size, 0x5A);
      AmsCmd* f = reinterpret_cast<AmsCmd*>(frame.data());
      client.AmsMakeHead(f->head, 2, static_cast<int>(size - sizeof(AmsHead)), echo.AmsGetAddr(), 0,
                         0, AMSCMDSF_ADSCMD);
      client.ns.reserve(1 << 22);
      for (auto _ : state) {
        if (!client.Start(f, kBurst) || OsUserWaitForEvent(client.done, 5000) != 0 ||
            client.failed) {
          state.SkipWithError("round trip failed");
          break;
        }
      }
      Report(state, client.ns, kBurst);
    }
  }
  MvSimRouterDeviceUninstall();
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The same bytes there and back between two threads over two pipes.
void BM_PipeRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int there[2], back[2];
  if (pipe(there) != 0 || pipe(back) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  std::thread peer([&] {
    std::vector<uint8_t> buf(size);
    while (ReadAll(there[0], buf.data(), size) && WriteAll(back[1], buf.data(), size)) {
    }
  });
  std::vector<uint8_t> out(size, 0x5A), in(size);
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!WriteAll(there[1], out.data(), size) || !ReadAll(back[0], in.data(), size)) {
      state.SkipWithError("pipe round trip failed");
      break;
    }
    ns.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  }
  close(there[1]);  // the peer sees the end and stops
  peer.join();
  close(there[0]);
  close(back[0]);
  close(back[1]);
  Report(state, ns, 1);
}

}  // namespace

BENCHMARK(BM_RouterRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_PipeRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

BENCHMARK_MAIN();

// The real daemon on processors that busy threads of normal priority share with it: the daemon
// and one busy thread on each of its processors (at most two, as on a small CI machine) are
// pinned to the same processors; the clients run wherever the test may. No thread of the daemon may
// spin, yield or wait at a lowered priority in a way that leaves the others waiting for a
// processor, nor keep a policy under which a woken thread waits for a busy thread's time slice:
// small requests keep a round trip below 10 ms at the 99th percentile, a file read in 64 KiB
// chunks keeps at least 0.45 of the rate it has while the processors are free (the best of seven
// reads each way, in turn; half is the aim, 0.4 where the clients share the daemon's processors,
// see FileReadBar), and 8 connections with 10 requests outstanding keep 0.4 of theirs. Each chunk
// passes several threads of the daemon in turn, each woken on a processor that a busy thread
// holds, and the daemon's session shares those processors with the busy threads' one, so every
// chunk takes longer. Over the Unix socket and over loopback TCP. A figure that misses its bar
// is measured again, three times at most (see kAttempts).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>

#include "AmsPeer.h"
#include "DaemonProcess.h"

namespace {

constexpr uint32_t kFileSize = 64u << 20;
constexpr uint32_t kChunk = 64u << 10;
constexpr int kRequests = 1000;  // small requests per client
constexpr int kClients = 2;
constexpr int kRounds = 7;  // file reads and pipelined runs of each kind, in turn

// The processors this process may use.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// The least share of its rate alone that a file read keeps beside the busy threads. Where the
// test may run on processors the daemon does not use, the clients run there and the loss is the
// daemon's own: every chunk crosses three of its threads, each woken on a processor that a busy
// thread holds. Half is the aim, kept in 55 of 56 runs on an idle machine (0.49 to 0.95), so
// 0.45 is held. On a machine of two the clients share the daemon's processors, the busy threads
// slow them too, and reads keep 0.47 to 0.57 of their rate (14 runs): 0.4 there.
double FileReadBar(size_t allowed, size_t daemons) { return allowed > daemons ? 0.45 : 0.4; }

// Pins the calling thread (and what it starts meanwhile: the daemon) to `cpus`; the former
// affinity comes back at the end of the scope.
class Pinned {
 public:
  explicit Pinned(const std::vector<int>& cpus) {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    ok_ = sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~Pinned() { sched_setaffinity(0, sizeof before_, &before_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

// A thread of normal priority that runs without pause on each of `cpus` while it lives.
class Busy {
 public:
  explicit Busy(const std::vector<int>& cpus) {
    for (int c : cpus)
      threads_.emplace_back([this, c] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(c, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        running_++;
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    while (running_.load() < static_cast<int>(cpus.size())) std::this_thread::yield();
  }
  ~Busy() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
};

// Round trips of kRequests ReadStates, one at a time, on each of kClients connections, in
// seconds and sorted; empty when a client failed.
std::vector<double> SmallRoundTrips(const std::string& unixPath) {
  std::vector<double> all;
  std::mutex m;
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      amspeer::Peer c;
      if (!c.ConnectLocal(unixPath)) {
        failed = true;
        return;
      }
      std::vector<double> mine;
      for (int k = 0; k < kRequests && !failed; ++k) {
        auto start = std::chrono::steady_clock::now();
        if (!c.ReadState(c.ownNetId)) failed = true;
        mine.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      std::lock_guard<std::mutex> g(m);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  for (auto& t : clients) t.join();
  if (failed) return {};
  std::sort(all.begin(), all.end());
  return all;
}

// ReadStates per second over kPipes connections with kWindow requests outstanding on each, each
// answer replaced by a new request in a send of its own (as a client that sends each request on
// its own), kPipedAnswers answers per connection; 0 when a client failed.
constexpr int kPipes = 8, kWindow = 10, kPipedAnswers = 4000;
double PipelinedRate(const std::string& unixPath) {
  std::vector<std::unique_ptr<amspeer::Peer>> peers;
  for (int i = 0; i < kPipes; ++i) {
    peers.push_back(std::make_unique<amspeer::Peer>());
    if (!peers.back()->ConnectLocal(unixPath)) return 0;
  }
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (auto& peer : peers)
    clients.emplace_back([&failed, c = peer.get()] {
      uint32_t sent = 0;
      auto send = [&] {
        return c->SendFrame(c->ownNetId, amspeer::kSysServicePort, amspeer::kAdsReadState,
                            amspeer::kFlagAds, ++sent);
      };
      for (int k = 0; k < kWindow && !failed; ++k)
        if (!send()) failed = true;
      for (int answers = 0; answers < kPipedAnswers && !failed;) {
        uint16_t cmd;
        std::vector<uint8_t> body;
        if (!c->ReceiveUnit(cmd, body, 20000)) {
          failed = true;
          break;
        }
        amspeer::Head h;
        if (cmd != 0 || body.size() < sizeof h) continue;
        memcpy(&h, body.data(), sizeof h);
        if (!(h.stateFlags & amspeer::kFlagResponse)) continue;
        if (h.errCode != 0) failed = true;
        if (++answers + kWindow <= kPipedAnswers && !send()) failed = true;
      }
    });
  for (auto& t : clients) t.join();
  if (failed) return 0;
  return kPipes * kPipedAnswers /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the file of the boot directory in chunks; bytes per second, 0 on a failure.
double FileReadRate(amspeer::Peer& c, const std::vector<uint8_t>& name) {
  std::vector<uint8_t> out;
  auto start = std::chrono::steady_clock::now();
  // Kind 4: the boot directory of the daemon's root; read, binary.
  if (c.ReadWrite(120, (4u << 16) | 0x11, 4, name.data(), static_cast<uint32_t>(name.size()),
                  out) != 0 ||
      out.size() != 4)
    return 0;
  uint32_t handle;
  std::memcpy(&handle, out.data(), 4);
  uint64_t total = 0;
  for (;;) {
    if (c.ReadWrite(122, handle, kChunk, nullptr, 0, out) != 0) return 0;
    if (out.empty()) break;
    total += out.size();
  }
  if (c.ReadWrite(121, handle, 0, nullptr, 0, out) != 0 || total != kFileSize) return 0;
  return static_cast<double>(total) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A figure taken beside the busy threads also takes whatever else the machine runs meanwhile
// (another program, another virtual machine on the same host), and one measurement cannot tell
// that from the daemon's own loss. A figure that misses its bar is measured again, up to
// kAttempts times in all, and the test fails only where every attempt misses: the daemon's own
// loss is in every attempt. Each attempt prints its figures.
constexpr int kAttempts = 3;

// Runs `measure` (which prints its figures and returns whether they meet their bar) until it
// does, at most kAttempts times; whether an attempt did.
template <class Measure>
bool AnyAttemptMeets(const char* what, Measure measure) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (measure()) return true;
    printf("%s: below the bar in attempt %d of %d\n", what, attempt, kAttempts);
  }
  return false;
}

void RunUnderContention(const std::string& systemValues, bool overUnixSocket) {
  const std::vector<int> allowed = AllowedCpus();
  // The daemon and the busy threads take the first (at most) two of them.
  const std::vector<int> cpus(allowed.begin(),
                              allowed.begin() + std::min<size_t>(allowed.size(), 2));
  ASSERT_FALSE(cpus.empty());
  DaemonProcess d(systemValues);
  {
    Pinned pinned(cpus);  // the daemon and its threads run there
    ASSERT_TRUE(pinned.ok());
    ASSERT_TRUE(d.Start());
  }
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  const std::string unixPath = overUnixSocket ? d.Root() + "/sock/mvsyssrv.ams.sock" : "";
  {
    std::vector<char> bytes(kFileSize);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4093);
    std::ofstream(d.Root() + "/Boot/big.bin", std::ios::binary).write(bytes.data(), kFileSize);
  }
  const std::vector<uint8_t> name = {'b', 'i', 'g', '.', 'b', 'i', 'n', 0};
  amspeer::Peer reader;
  ASSERT_TRUE(reader.ConnectLocal(unixPath)) << d.Log();
  ASSERT_GT(FileReadRate(reader, name), 0) << d.Log();  // the file in the page cache

  // Free and busy processors in turn; the best rate of each.
  const double fileBar = FileReadBar(allowed.size(), cpus.size());
  bool failed = false;
  const bool fileReadsHeld = AnyAttemptMeets("file read", [&] {
    double free = 0, shared = 0;
    for (int round = 0; round < kRounds; ++round) {
      free = std::max(free, FileReadRate(reader, name));
      Busy busy(cpus);
      shared = std::max(shared, FileReadRate(reader, name));
    }
    printf("file read: %.0f MB/s with busy threads, %.0f MB/s without, on %zu processor(s)\n",
           shared / 1e6, free / 1e6, cpus.size());
    if (free == 0 || shared == 0) failed = true;
    return failed || shared >= fileBar * free;
  });
  EXPECT_TRUE(fileReadsHeld) << "file reads beside busy threads kept less than " << fileBar
                             << " of their rate alone in every attempt (figures above)";
  ASSERT_FALSE(failed) << d.Log();

  // Requests that keep the daemon's threads busy handing work to each other: their rate beside
  // the busy threads against the best of the rounds while the processors are free.
  const bool pipelinedHeld = AnyAttemptMeets("pipelined requests", [&] {
    double pipedFree = 0, pipedShared = 0;
    for (int round = 0; round < kRounds; ++round) {
      pipedFree = std::max(pipedFree, PipelinedRate(unixPath));
      Busy busy(cpus);
      pipedShared = std::max(pipedShared, PipelinedRate(unixPath));
    }
    printf("%dx%d requests: %.0f/s with busy threads, %.0f/s without\n", kPipes, kWindow,
           pipedShared, pipedFree);
    if (pipedFree == 0 || pipedShared == 0) failed = true;
    return failed || pipedShared >= 0.4 * pipedFree;
  });
  EXPECT_TRUE(pipelinedHeld)
      << kPipes << "x" << kWindow
      << " requests beside busy threads kept less than 0.4 of their rate alone in every attempt";
  ASSERT_FALSE(failed) << d.Log();

  const bool roundTripsHeld = AnyAttemptMeets("small requests", [&] {
    std::vector<double> trips;
    {
      Busy busy(cpus);
      trips = SmallRoundTrips(unixPath);
    }
    if (trips.size() != size_t{kClients} * kRequests) return failed = true;
    const double p99 = trips[trips.size() * 99 / 100];
    printf("small requests with busy threads: p50 %.3f ms, p99 %.3f ms, longest %.3f ms\n",
           trips[trips.size() / 2] * 1e3, p99 * 1e3, trips.back() * 1e3);
    return p99 < 0.010;
  });
  EXPECT_TRUE(roundTripsHeld)
      << "small requests beside busy threads took 10 ms or more at the 99th percentile in every "
         "attempt";
  ASSERT_FALSE(failed) << "a small request failed\n" << d.Log();
}

TEST(DaemonContention, BusyThreadsOnTheDaemonsProcessorsOverTheUnixSocket) {
  RunUnderContention("", true);
}

// Over loopback TCP the thread that sends a chunk also does the loopback's receive work, so a
// file read needs more of the shared processors.
TEST(DaemonContention, BusyThreadsOnTheDaemonsProcessorsOverLoopbackTcp) {
  RunUnderContention("<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>", false);
}

}  // namespace

// The path users take, measured through the daemon process itself: MvSystemService started as
// tools/run starts it (temporary root, the build's stand-in kernel image, the in-process driver)
// and driven by a raw C AMS client, beside plain C peers answering the same byte counts over
// the same kind of socket in the same run. Every figure is printed with its ratio daemon/plain,
// rates from wall time.
//
// ReadState/<way>/<load>: ADS ReadState (38 bytes out, 46 back) to AMS port 10000, by way of
//   tcp_local   a local client over loopback TCP (the daemon runs with the Unix socket off,
//               since local TCP clients are refused while it is on),
//   unix        a local client over the daemon's Unix socket,
//   remote      remote routers connecting from 127.0.0.2 (and up, one route each),
// under the loads 1_outstanding (p50 and p99 round trip), 32_outstanding on one connection and
// 8x10_outstanding (8 connections with 10 each), both in requests per second. The plain peer is
// an echo server on loopback TCP (the same source addresses) or a Unix socket; like the daemon it
// answers each request with a send of its own, and the client sends each request on its own.
// Files/<write|read>: the file services of port 10000 writing and reading 64 MiB as a stream in
//   64 KiB chunks over loopback TCP, one request at a time, beside a plain C file server doing
//   the same requests with write() and read() on a file of the same root; each side makes an
//   untimed pass, then five timed ones in turn with the other side's, and the rate is that of
//   the five together.
//
// Each measurement runs for one second of wall time after a short warm-up. The daemons run one
// at a time (both take the fixed ports): first the one with the Unix socket off (tcp_local,
// remote, Files), then the one with it on. The whole program stays well under a minute or two
// and stops the daemons it started whatever ends it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchDaemon.h"
#include "PlainPeers.h"
#include "RawAms.h"

namespace {

using benchdaemon::Daemon;

constexpr double kSeconds = 1.0;  // wall time of one measurement
constexpr double kWarmUp = 0.2;   // wall time of the untimed run before it
constexpr int kConnections = 8;   // for the 8 x 10 load
constexpr uint32_t kFileSize = 64u << 20;
constexpr uint32_t kChunk = 64u << 10;
constexpr double kFileLimit = 60.0;  // a transfer slower than this is given up
constexpr int kFileRounds = 5;       // timed transfers of each side, in turn
constexpr uint16_t kAmsTcpPort = 48898;

enum Way { kTcpLocal, kUnix, kRemote };
const char* const kWayNames[] = {"tcp_local", "unix", "remote"};
enum Load { kOne, kWindow32, kConns8x10 };
const char* const kLoadNames[] = {"1_outstanding", "32_outstanding", "8x10_outstanding"};

// Connections of one side (the daemon or its plain peer) with the addresses their frames carry.
struct Side {
  int fd[kConnections];
  uint8_t target[kConnections][8];
  uint8_t source[kConnections][8];
  int count = 0;
  ~Side() {
    for (int i = 0; i < count; ++i) close(fd[i]);
  }
};

// The route file of the daemon that takes TCP clients: one route per remote connection.
std::string RemoteRoutes() {
  std::string r;
  for (int i = 0; i < kConnections; ++i) {
    std::string n = std::to_string(2 + i);
    r += "<Route><Name>Peer" + n + "</Name><Address>127.0.0." + n + "</Address><NetId>10.0.0." + n +
         ".1.1</NetId><Type>TCP_IP</Type></Route>";
  }
  return r;
}

std::string RemoteFrom(int i) { return "127.0.0." + std::to_string(2 + i); }

void RemoteSource(uint8_t out[8], int i) {
  const uint8_t id[6] = {10, 0, 0, static_cast<uint8_t>(2 + i), 1, 1};
  RawAddr(out, id, 30000);
}

// True once a ReadState on fd is answered with success.
bool Answers(int fd, const uint8_t target[8], const uint8_t source[8]) {
  RawRun run{};
  return RawReadStateLoop(fd, target, source, 1, 0, &run) == 0 && run.ok == 1;
}

// The file services' connections: a local client of the TCP daemon, the plain file server.
struct FileSetup {
  int daemonFd = -1, plainFd = -1;
  uint8_t target[8], source[8];
  PlainServer server{};
  bool serverUp = false;
  ~FileSetup() {
    if (daemonFd >= 0) close(daemonFd);
    if (plainFd >= 0) close(plainFd);
    if (serverUp) PlainStop(&server);
  }
};

// What the benchmarks share: the daemons (started on first use), their connections and the
// plain peers; the figures collected for the summary.
struct World {
  Daemon tcpDaemon;   // Unix socket off: local TCP clients, remote routes, file services
  Daemon unixDaemon;  // Unix socket on
  bool tcpTried = false, unixTried = false, tcpUp = false, unixUp = false;
  uint8_t netId[6] = {};
  PlainServer echoTcp{}, echoUnix{};
  bool echoUp = false;
  std::string echoDir;
  uint16_t echoPort = 0;
  std::unique_ptr<Side> daemonSide[3], plainSide[3];
  std::unique_ptr<FileSetup> files;
  bool filesTried = false;
  std::string error;

  struct Row {
    std::string figure, unit;
    double daemon, plain;
  };
  std::vector<Row> rows;

  // One daemon at a time: both take the fixed ports.
  void StopTcpDaemon() {
    daemonSide[kTcpLocal].reset();
    daemonSide[kRemote].reset();
    files.reset();
    filesTried = tcpTried = tcpUp = false;
    tcpDaemon.Stop();
  }
  void StopUnixDaemon() {
    daemonSide[kUnix].reset();
    unixTried = unixUp = false;
    unixDaemon.Stop();
  }

  bool TcpDaemon() {
    if (unixTried) StopUnixDaemon();
    if (!tcpTried) {
      tcpTried = true;
      tcpUp = tcpDaemon.Start("<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>",
                              RemoteRoutes());
      if (!tcpUp) error = tcpDaemon.Error() + "\n" + tcpDaemon.LogTail();
    }
    return tcpUp;
  }
  bool UnixDaemon() {
    if (tcpTried) StopTcpDaemon();
    if (!unixTried) {
      unixTried = true;
      unixUp = unixDaemon.Start("", "");
      if (!unixUp) error = unixDaemon.Error() + "\n" + unixDaemon.LogTail();
    }
    return unixUp;
  }
  bool Echo() {
    if (echoUp) return true;
    char tmpl[] = "/tmp/mvbench-echo-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    echoDir = tmpl;
    benchdaemon::GuardWatch(echoDir);
    echoUp =
        PlainStart(&echoTcp, PLAIN_ECHO, nullptr, &echoPort, nullptr) == 0 &&
        PlainStart(&echoUnix, PLAIN_ECHO, (echoDir + "/echo.sock").c_str(), nullptr, nullptr) == 0;
    return echoUp;
  }

  // A local client of a daemon: connected, with its port, answered by port 10000 (the daemon
  // may still be booting: up to 20 s).
  int LocalClient(Way way, uint8_t target[8], uint8_t source[8]) {
    double end = RawNow() + 20;
    while (RawNow() < end) {
      int fd = way == kUnix ? RawConnectUnix(unixDaemon.UnixSocket().c_str(), 20000)
                            : RawConnectTcp(nullptr, "127.0.0.1", kAmsTcpPort, 20000);
      if (fd < 0) return -1;
      if (RawLocalPort(fd, source) == 0) {
        memcpy(netId, source, 6);
        RawAddr(target, netId, 10000);
        while (RawNow() < end && !Answers(fd, target, source))
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (RawNow() < end) return fd;
      }
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  // A remote router's connection from 127.0.0.(2 + i), answered by port 10000.
  int RemoteClient(int i, uint8_t target[8], uint8_t source[8]) {
    RemoteSource(source, i);
    RawAddr(target, netId, 10000);
    double end = RawNow() + 20;
    while (RawNow() < end) {
      int fd = RawConnectTcp(RemoteFrom(i).c_str(), "127.0.0.1", kAmsTcpPort, 20000);
      if (fd < 0) return -1;
      if (Answers(fd, target, source)) return fd;
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return -1;
  }

  Side* DaemonSide(Way way) {
    if (daemonSide[way]) return daemonSide[way].get();
    if (!(way == kUnix ? UnixDaemon() : TcpDaemon())) return nullptr;
    auto s = std::make_unique<Side>();
    if (way == kRemote) {  // the daemon's NetId comes with a local client's port
      uint8_t t[8], src[8];
      int fd = LocalClient(kTcpLocal, t, src);
      if (fd < 0) return Failed("no local client for the daemon's NetId");
      close(fd);
    }
    for (int i = 0; i < kConnections; ++i) {
      int fd = way == kRemote ? RemoteClient(i, s->target[i], s->source[i])
                              : LocalClient(way, s->target[i], s->source[i]);
      if (fd < 0)
        return Failed(std::string("no connection to the daemon by way of ") + kWayNames[way]);
      s->fd[s->count++] = fd;
    }
    daemonSide[way] = std::move(s);
    return daemonSide[way].get();
  }

  // The plain echo's connections, carrying the same addresses as the daemon's.
  Side* PlainSide(Way way, const Side& like) {
    if (plainSide[way]) return plainSide[way].get();
    if (!Echo()) return Failed("the echo server did not start");
    auto s = std::make_unique<Side>();
    for (int i = 0; i < kConnections; ++i) {
      int fd = way == kUnix ? RawConnectUnix((echoDir + "/echo.sock").c_str(), 2000)
                            : RawConnectTcp(way == kRemote ? RemoteFrom(i).c_str() : nullptr,
                                            "127.0.0.1", echoPort, 2000);
      if (fd < 0) return Failed("no connection to the echo server");
      s->fd[s->count++] = fd;
      memcpy(s->target[i], like.target[i], 8);
      memcpy(s->source[i], like.source[i], 8);
    }
    plainSide[way] = std::move(s);
    return plainSide[way].get();
  }

  Side* Failed(const std::string& why) {
    error = why;
    if (tcpUp) error += "\n" + tcpDaemon.LogTail();
    return nullptr;
  }

  void Shutdown() {
    StopTcpDaemon();
    StopUnixDaemon();
    for (auto& s : plainSide) s.reset();
    if (echoUp) {
      PlainStop(&echoTcp);
      PlainStop(&echoUnix);
      std::error_code ec;
      std::filesystem::remove_all(echoDir, ec);
      echoUp = false;
    }
  }
};

World& W() {
  static World* w = new World;
  return *w;
}

// The figures of one load on one side.
struct Figures {
  double p50 = 0, p99 = 0, rate = 0;
  uint64_t failed = 0;
  bool ok = false;
};

Figures Measure(Side& side, Load load, double seconds) {
  Figures f;
  if (load == kConns8x10) {
    RawRun runs[kConnections] = {};
    int rc[kConnections] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i)
      threads.emplace_back([&, i] {
        rc[i] = RawReadStateLoop(side.fd[i], side.target[i], side.source[i], 10, seconds, &runs[i]);
      });
    for (auto& t : threads) t.join();
    uint64_t ok = 0;
    double longest = 0;
    f.ok = true;
    for (int i = 0; i < kConnections; ++i) {
      f.ok = f.ok && rc[i] == 0;
      ok += runs[i].ok;
      f.failed += runs[i].failed;
      longest = std::max(longest, runs[i].seconds);
    }
    f.rate = longest > 0 ? static_cast<double>(ok) / longest : 0;
    return f;
  }
  std::vector<double> latency(load == kOne ? 1000000 : 0);
  RawRun run{};
  run.latency = latency.data();
  run.latencyCap = latency.size();
  int window = load == kOne ? 1 : 32;
  f.ok = RawReadStateLoop(side.fd[0], side.target[0], side.source[0], window, seconds, &run) == 0;
  f.failed = run.failed;
  f.rate = run.seconds > 0 ? static_cast<double>(run.ok) / run.seconds : 0;
  if (run.latencyCount) {
    std::sort(latency.begin(), latency.begin() + static_cast<long>(run.latencyCount));
    f.p50 = latency[run.latencyCount / 2] * 1e6;
    f.p99 = latency[std::min(run.latencyCount - 1, run.latencyCount * 99 / 100)] * 1e6;
  }
  return f;
}

void BM_ReadState(benchmark::State& state, Way way, Load load) {
  World& w = W();
  Side* daemon = w.DaemonSide(way);
  Side* plain = daemon ? w.PlainSide(way, *daemon) : nullptr;
  if (!daemon || !plain) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  Figures d, p;
  for (auto _ : state) {
    Measure(*daemon, load, kWarmUp);
    Measure(*plain, load, kWarmUp);
    d = Measure(*daemon, load, kSeconds);
    p = Measure(*plain, load, kSeconds);
  }
  if (!d.ok || !p.ok) {
    state.SkipWithError(!d.ok ? "the daemon did not answer in time" : "the echo failed");
    return;
  }
  std::string name = std::string("ReadState ") + kWayNames[way] + " " + kLoadNames[load];
  if (load == kOne) {
    state.counters["daemon_p50_us"] = d.p50;
    state.counters["echo_p50_us"] = p.p50;
    state.counters["p50_ratio"] = d.p50 / p.p50;
    state.counters["daemon_p99_us"] = d.p99;
    state.counters["echo_p99_us"] = p.p99;
    state.counters["p99_ratio"] = d.p99 / p.p99;
    w.rows.push_back({name + " p50", "us", d.p50, p.p50});
    w.rows.push_back({name + " p99", "us", d.p99, p.p99});
  } else {
    state.counters["daemon_req_per_s"] = d.rate;
    state.counters["echo_req_per_s"] = p.rate;
    state.counters["ratio"] = d.rate / p.rate;
    w.rows.push_back({name, "req/s", d.rate, p.rate});
  }
  if (d.failed) {
    state.counters["daemon_failed_answers"] = static_cast<double>(d.failed);
    w.rows.push_back({name + " failed answers", "", static_cast<double>(d.failed), 0});
  }
}

// ---- file services ----

// Writes (or reads) kFileSize bytes as a stream in kChunk pieces; the seconds it took, or -1.
double Transfer(int fd, const uint8_t target[8], const uint8_t source[8], bool write,
                const char* name) {
  static std::vector<uint8_t> buf(RAW_MAX_UNIT), chunk(kChunk, 0x5A);
  uint32_t invoke = 0, n = 0, handle = 0;
  const uint8_t* data = nullptr;
  double start = RawNow();
  // Kind 4 (the boot directory) in the high word; 0x12 write, 0x11 read (binary).
  uint32_t mode = (4u << 16) | (write ? 0x12u : 0x11u);
  if (RawReadWrite(fd, target, source, ++invoke, 120, mode, 4,
                   reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(strlen(name) + 1),
                   buf.data(), buf.size(), &data, &n) != 0 ||
      n != 4)
    return -1;
  handle = RawGet32(data);
  uint64_t moved = 0;
  for (;;) {
    if (RawNow() - start > kFileLimit) return -1;
    uint32_t rc = write ? RawReadWrite(fd, target, source, ++invoke, 123, handle, 4, chunk.data(),
                                       kChunk, buf.data(), buf.size(), &data, &n)
                        : RawReadWrite(fd, target, source, ++invoke, 122, handle, kChunk, nullptr,
                                       0, buf.data(), buf.size(), &data, &n);
    if (rc != 0) return -1;
    moved += write ? kChunk : n;
    if (write ? moved >= kFileSize : n == 0) break;
  }
  if (RawReadWrite(fd, target, source, ++invoke, 121, handle, 0, nullptr, 0, buf.data(), buf.size(),
                   &data, &n) != 0 ||
      moved != kFileSize)
    return -1;
  return RawNow() - start;
}

// Both sides' file of kFileSize bytes to read, written and synced before either transfer: both
// sides sync at close, and the write-back of a freshly written file would otherwise fall into
// the timed read of whichever side closes it first.
bool ReadFiles(const std::string& root) {
  std::vector<char> chunk(kChunk, 0x5A);
  for (const char* dir : {"/Boot/", "/Plain/"}) {
    std::string path = root + dir + "bench.bin";
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == kFileSize) continue;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (uint32_t n = 0; ok && n < kFileSize; n += kChunk)
      ok = write(fd, chunk.data(), kChunk) == (ssize_t)kChunk;
    ok = fsync(fd) == 0 && ok;
    if (close(fd) != 0 || !ok) return false;
  }
  return true;
}

FileSetup* Files() {
  World& w = W();
  if (w.filesTried) return w.files.get();
  w.filesTried = true;
  if (!w.TcpDaemon()) return nullptr;
  auto f = std::make_unique<FileSetup>();
  f->daemonFd = w.LocalClient(kTcpLocal, f->target, f->source);
  if (f->daemonFd < 0) return w.Failed("no local client for the file services"), nullptr;
  std::string dir = w.tcpDaemon.Root() + "/Plain";
  std::filesystem::create_directory(dir);
  uint16_t port = 0;
  f->serverUp = PlainStart(&f->server, PLAIN_FILES, nullptr, &port, dir.c_str()) == 0;
  if (f->serverUp) f->plainFd = RawConnectTcp(nullptr, "127.0.0.1", port, 2000);
  if (f->plainFd < 0) return w.Failed("the plain file server did not start"), nullptr;
  w.files = std::move(f);
  return w.files.get();
}

void BM_Files(benchmark::State& state, bool write) {
  World& w = W();
  FileSetup* f = Files();
  if (!f) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  double d = 0, p = 0;
  for (auto _ : state) {
    if (!write && !ReadFiles(w.tcpDaemon.Root())) {
      state.SkipWithError("no file to read");
      return;
    }
    // An untimed pass on each side first, as the other figures have their warm-up: the first
    // transfer after another benchmark's 128 MiB of synced writes runs in their wake.
    Transfer(f->daemonFd, f->target, f->source, write, "bench.bin");
    Transfer(f->plainFd, f->target, f->source, write, "bench.bin");
    d = p = 0;
    // Then the timed passes, the two sides in turn: a pass takes a few tens of milliseconds,
    // and one alone would show more of the machine's moment than of the path.
    for (int round = 0; round < kFileRounds && d >= 0 && p >= 0; ++round) {
      double dt = Transfer(f->daemonFd, f->target, f->source, write, "bench.bin");
      double pt = Transfer(f->plainFd, f->target, f->source, write, "bench.bin");
      d = dt > 0 ? d + dt : -1;
      p = pt > 0 ? p + pt : -1;
    }
  }
  if (d <= 0 || p <= 0) {
    state.SkipWithError(d <= 0 ? "the daemon's transfer failed or took over a minute"
                               : "the plain transfer failed");
    return;
  }
  double dr = kFileRounds * double(kFileSize) / d / 1e6,
         pr = kFileRounds * double(kFileSize) / p / 1e6;
  state.counters["daemon_MB_per_s"] = dr;
  state.counters["plain_MB_per_s"] = pr;
  state.counters["ratio"] = dr / pr;
  w.rows.push_back(
      {std::string("Files ") + (write ? "write" : "read") + " 64 MiB in 64 KiB", "MB/s", dr, pr});
}

void PrintSummary() {
  const auto& rows = W().rows;
  if (rows.empty()) return;
  printf("\n%-46s %14s %14s %9s\n", "Figure (daemon against its plain peer)", "daemon", "plain",
         "ratio");
  for (const auto& r : rows) {
    if (r.unit.empty()) {
      printf("%-46s %14.0f\n", r.figure.c_str(), r.daemon);
      continue;
    }
    printf("%-46s %10.1f %-5s %8.1f %-5s %7.3f\n", r.figure.c_str(), r.daemon, r.unit.c_str(),
           r.plain, r.unit.c_str(), r.plain > 0 ? r.daemon / r.plain : 0.0);
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  benchdaemon::BenchGuardStart();
  // A backstop: whatever hangs, the run ends (and the guard stops the daemons).
  alarm(300);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Everything of the TCP daemon first, then the Unix socket's daemon: one start each.
  auto readState = [](Way way) {
    for (int load = kOne; load <= kConns8x10; ++load)
      benchmark::RegisterBenchmark(
          (std::string("ReadState/") + kWayNames[way] + "/" + kLoadNames[load]).c_str(),
          BM_ReadState, way, static_cast<Load>(load))
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  };
  readState(kTcpLocal);
  readState(kRemote);
  for (bool write : {true, false})
    benchmark::RegisterBenchmark(write ? "Files/write" : "Files/read", BM_Files, write)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  readState(kUnix);
  benchmark::RunSpecifiedBenchmarks();
  PrintSummary();
  W().Shutdown();
  benchmark::Shutdown();
  return 0;
}

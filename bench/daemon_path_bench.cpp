// The path users take, measured through the daemon process itself: MvSystemService started as
// tools/run starts it (temporary root, the build's stand-in kernel image, the in-process driver)
// and driven by a raw C AMS client, beside plain C servers answering the same bytes over the same
// kind of socket in the same run.
//
// ReadState/<way>/<load>/<style>[/busy]: ADS ReadState (38 bytes out, 46 back) to AMS port 10000,
// by way of
//   tcp_local   local clients over loopback TCP (the daemon runs with the Unix socket off,
//               since local TCP clients are refused while it is on),
//   unix        local clients over the daemon's Unix socket,
//   remote      remote routers connecting from 127.0.0.2 (and up, one route each; loads of up to
//               8 connections),
// under the loads CxW: C connections with W requests outstanding on each (1x1, 1x32, 8x10, 64x1,
// 64x10, 256x10), each answer replaced by a new request at once, in two client styles: `each`
// sends every request in a send of its own, `burst` the requests that replace the answers of one
// read in one send (with one request outstanding the two are the same: `each` only). The
// contention case (`busy`: 1x1 and 8x10) runs the same beside a busy program: one busy loop of
// normal priority on each processor of the run, in a session of its own. Three servers answer:
//   daemon      the daemon: the connection's receive thread, port 10000's one receive thread
//               (queue bound 80; beyond it the router refuses a request with AMS error 1282, a
//               38-byte header-only answer), the connection's port thread sending the answers;
//   three-hop   a plain C server with the same three thread hops, the same queue bound and the
//               same refusal (PlainThreeHop.h),
//   echo        a plain C echo that answers each request on the thread that read it.
// The plain servers answer ReadState with the daemon's own answer bytes and run in processes of
// their own, so that each server's CPU time (utime + stime of its process, from /proc) is measured
// over the same window as its answers, each in a session of its own as the daemon is (it detaches
// into one), so that the scheduler groups none of them with the client. Per load and server:
// successful answers/s, refusals/s and CPU per successful answer, over several rounds in which
// the three servers take turns (each going first in turn), each measurement after a short untimed
// warm-up; the median and the spread (min-max) of the rounds, with the p50 and p99 round trip.
// Files/<write|read>: the file services of port 10000 writing and reading 64 MiB as a stream in
//   64 KiB chunks over loopback TCP, one request at a time, beside a plain C file server doing
//   the same requests with write() and read() on a file of the same root; each side makes an
//   untimed pass, then five timed ones in turn with the other side's, and the rate is that of
//   the five together.
//
// Flags of its own (besides Google Benchmark's): --rounds=N (5), --seconds=S (0.5, wall time of
// one measurement), --loads=1x1,64x10,... (all), --three-hop-policy=batch|default (batch: the
// three-hop server's readers and senders under the batch policy, or under the default one to
// see what the same thread model keeps beside the busy loops without it). The daemons run one
// at a time (both take the fixed ports): first the one with the Unix socket off (tcp_local,
// remote, Files), then the one with it on. The program stops the daemons and servers it started
// whatever ends it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
#include "PlainThreeHop.h"
#include "RawAms.h"

namespace {

using benchdaemon::Daemon;

constexpr uint32_t kFileSize = 64u << 20;
constexpr uint32_t kChunk = 64u << 10;
constexpr double kFileLimit = 60.0;  // a transfer slower than this is given up
constexpr int kFileRounds = 5;       // timed transfers of each side, in turn
constexpr uint16_t kAmsTcpPort = 48898;
constexpr int kRemoteRoutes = 8;   // remote connections: one route (and source address) each
constexpr int kClientThreads = 8;  // the client's threads; each drives a share of the connections

struct Options {
  int rounds = 5;
  double seconds = 0.5;
  double warmUp = 0.1;
  std::vector<std::string> loads;  // empty: all
  bool threeHopBatch = true;       // the three-hop server's readers and senders: batch policy
} gOptions;

enum Way { kTcpLocal, kUnix, kRemote };
const char* const kWayNames[] = {"tcp_local", "unix", "remote"};

struct Load {
  const char* name;
  int connections, window;
};
const Load kLoads[] = {{"1x1", 1, 1},   {"1x32", 1, 32},   {"8x10", 8, 10},
                       {"64x1", 64, 1}, {"64x10", 64, 10}, {"256x10", 256, 10}};

// How the client sends: each request in a send of its own (as most client libraries and a
// client that sends each request on its own do), or the requests that replace the answers of
// one read together in one send (as a client that writes all its outstanding requests at once).
enum Style { kEach, kBurst };
const char* const kStyleNames[] = {"each", "burst"};

enum Server { kDaemon, kThreeHop, kEcho, kServers };
const char* const kServerNames[] = {"daemon", "three-hop", "echo"};

// The ReadState answer's data the plain servers send: a page shared with their processes, set to
// the daemon's own answer once one came.
uint64_t* gAnswer = nullptr;

// A plain server's process: it serves until its end of `keep` closes.
struct PlainProcess {
  pid_t pid = -1;
  int keep = -1;
  uint16_t port = 0;
  std::string unixPath;
};

std::string gPlainDir;
PlainProcess gPlain[kServers];  // kThreeHop and kEcho

[[noreturn]] void PlainChild(Server kind, int report, int keep) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A session of its own, as the daemon makes itself one when it detaches: where the kernel
  // groups the tasks of a session for fair scheduling (autogroups), a server in the client's
  // session would share its group with the client and be scheduled as one with it, which the
  // daemon never is.
  setsid();
  signal(SIGPIPE, SIG_IGN);
  uint16_t port = 0;
  bool ok;
  if (kind == kThreeHop) {
    static PlainHopServer hop;
    ok = PlainHopStart(&hop, gPlain[kind].unixPath.c_str(), &port, gAnswer,
                       gOptions.threeHopBatch ? 1 : 0) == 0;
  } else {
    static PlainServer tcp, local;
    ok = PlainStart(&tcp, PLAIN_ECHO, nullptr, &port, nullptr, gAnswer) == 0 &&
         PlainStart(&local, PLAIN_ECHO, gPlain[kind].unixPath.c_str(), nullptr, nullptr, gAnswer) ==
             0;
  }
  if (!ok) port = 0;
  if (write(report, &port, sizeof port) != sizeof port) _exit(1);
  char c;
  for (;;) {
    ssize_t k = read(keep, &c, 1);
    if (k == 0 || (k < 0 && errno != EINTR)) break;
  }
  _exit(0);
}

// Starts the plain servers' processes: call in main() before any thread exists.
bool StartPlainProcesses() {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  gAnswer = static_cast<uint64_t*>(page);
  uint8_t data[8];
  RawPut32(data, 0);
  RawPut16(data + 4, 5);
  RawPut16(data + 6, 0);
  memcpy(gAnswer, data, 8);
  char tmpl[] = "/tmp/mvbench-plain-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  gPlainDir = tmpl;
  benchdaemon::GuardWatch(gPlainDir);
  for (Server kind : {kThreeHop, kEcho}) {
    PlainProcess& p = gPlain[kind];
    p.unixPath = gPlainDir + "/" + kServerNames[kind] + ".sock";
    int report[2], keep[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    if (pipe2(keep, O_CLOEXEC) != 0) return false;
    p.pid = fork();
    if (p.pid == 0) {
      close(report[0]);
      close(keep[1]);
      for (const PlainProcess& other : gPlain)
        if (other.keep >= 0) close(other.keep);
      if (benchdaemon::GuardPipe() >= 0) close(benchdaemon::GuardPipe());
      PlainChild(kind, report[1], keep[0]);
    }
    close(report[1]);
    close(keep[0]);
    p.keep = keep[1];
    uint16_t port = 0;
    bool ok = p.pid > 0 && read(report[0], &port, sizeof port) == sizeof port && port != 0;
    close(report[0]);
    if (!ok) return false;
    p.port = port;
  }
  return true;
}

void StopPlainProcesses() {
  for (PlainProcess& p : gPlain) {
    if (p.keep >= 0) close(p.keep);
    if (p.pid > 0) waitpid(p.pid, nullptr, 0);
    p = PlainProcess{};
  }
  std::error_code ec;
  if (!gPlainDir.empty()) std::filesystem::remove_all(gPlainDir, ec);
}

// The busy program of the contention case: one busy loop of normal priority pinned to each
// processor this program may use (the processors of the daemon, the plain servers and the
// client), in processes of one session of their own, as a build or `stress -c N` started from
// another terminal. Started and stopped around each contention measurement.
struct BusyLoops {
  pid_t leader = -1;

  bool Start() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    leader = fork();
    if (leader < 0) return false;
    if (leader == 0) {  // only calls that are safe after a fork of a threaded process
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setsid();
      close(ready[0]);
      int first = -1;
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        if (first < 0) {
          first = c;
          continue;
        }
        if (fork() == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          Spin(c, -1);
        }
      }
      Spin(first, ready[1]);
    }
    close(ready[1]);
    char c;
    ssize_t k = read(ready[0], &c, 1);
    close(ready[0]);
    return k == 1;
  }
  [[noreturn]] static void Spin(int cpu, int ready) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    if (ready >= 0 && write(ready, "r", 1) != 1) _exit(1);
    volatile uint64_t n = 0;
    for (;;) {
      uint64_t next = n + 1;
      n = next;
    }
  }
  void Stop() {
    if (leader <= 0) return;
    kill(-leader, SIGKILL);  // its session's process group
    waitpid(leader, nullptr, 0);
    leader = -1;
  }
  ~BusyLoops() { Stop(); }
};

// CPU time (user and system) a process has used so far, in seconds; -1 when it cannot be read.
double ProcessCpu(pid_t pid) {
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* p = strrchr(text, ')');  // the name may hold spaces
  unsigned long utime = 0, stime = 0;
  if (!p ||
      sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Thread switches (voluntary and not) of all of a process's threads so far; -1 when they cannot
// be read. Threads that ended meanwhile are not counted.
double ProcessSwitches(pid_t pid) {
  std::error_code ec;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    FILE* f = fopen((task.path() / "status").c_str(), "re");
    if (f == nullptr) continue;
    char line[256];
    while (fgets(line, sizeof line, f)) {
      unsigned long n = 0;
      if (sscanf(line, "voluntary_ctxt_switches: %lu", &n) == 1 ||
          sscanf(line, "nonvoluntary_ctxt_switches: %lu", &n) == 1) {
        total += static_cast<double>(n);
        any = true;
      }
    }
    fclose(f);
  }
  return any ? total : -1;
}

// The route file of the daemon that takes TCP clients: one route per remote connection.
std::string RemoteRoutes() {
  std::string r;
  for (int i = 0; i < kRemoteRoutes; ++i) {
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

// True once a ReadState on fd is answered with success; its data become the plain servers'.
bool Answers(int fd, const uint8_t target[8], const uint8_t source[8]) {
  uint8_t buf[256];
  size_t n = RawRequest(buf, target, source, RAW_CMD_READSTATE, 7, nullptr, 0);
  if (RawSendAll(fd, buf, n) != 0) return false;
  for (;;) {
    long len = RawRecvUnit(fd, buf, sizeof buf);
    if (len < 0) return false;
    const uint8_t* h = buf + RAW_PREFIX;
    if (RawGet16(buf) != 0 || len < RAW_HEAD || !(RawGet16(h + 18) & RAW_FLAG_RESPONSE) ||
        RawGet32(h + 28) != 7)
      continue;
    if (RawGet32(h + 24) != 0 || len != RAW_HEAD + 8 || RawGet32(h + RAW_HEAD) != 0) return false;
    uint64_t data;
    memcpy(&data, h + RAW_HEAD, 8);
    __atomic_store_n(gAnswer, data, __ATOMIC_RELAXED);
    return true;
  }
}

// Connections of one server by one way, with the addresses their frames carry.
struct Side {
  std::vector<RawConn> conns;
  ~Side() {
    for (auto& c : conns) close(c.fd);
  }
};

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

// The spread of one figure over the rounds.
struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// One server's figures at one load over the rounds.
struct ServerFigures {
  // answers/s, refusals/s, us of CPU per answer, us, the server's thread switches per answer
  Spread rate, refused, cpu, p50, p99, switches;
  uint64_t failed = 0;
};

// What the benchmarks share: the daemons (started on first use), the connections of each server
// and way, and the figures collected for the summary.
struct World {
  Daemon tcpDaemon;   // Unix socket off: local TCP clients, remote routes, file services
  Daemon unixDaemon;  // Unix socket on
  bool tcpTried = false, unixTried = false, tcpUp = false, unixUp = false;
  uint8_t netId[6] = {};
  std::unique_ptr<Side> sides[3][kServers];  // [way][server]
  std::unique_ptr<FileSetup> files;
  bool filesTried = false;
  std::string error;

  struct Row {
    std::string way, load, style;
    bool busy;
    ServerFigures f[kServers];
    std::string Name() const { return load + "/" + style + (busy ? "/busy" : ""); }
  };
  std::vector<Row> rows;
  struct FileRow {
    std::string figure, unit;
    double daemon, plain;
  };
  std::vector<FileRow> fileRows;

  // One daemon at a time: both take the fixed ports.
  void StopTcpDaemon() {
    sides[kTcpLocal][kDaemon].reset();
    sides[kRemote][kDaemon].reset();
    files.reset();
    filesTried = tcpTried = tcpUp = false;
    tcpDaemon.Stop();
  }
  void StopUnixDaemon() {
    sides[kUnix][kDaemon].reset();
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

  // The daemon's connections by way, at least `count`.
  Side* DaemonSide(Way way, int count) {
    auto& side = sides[way][kDaemon];
    if (!(way == kUnix ? UnixDaemon() : TcpDaemon())) return nullptr;
    if (!side) {
      side = std::make_unique<Side>();
      if (way == kRemote) {  // the daemon's NetId comes with a local client's port
        uint8_t t[8], src[8];
        int fd = LocalClient(kTcpLocal, t, src);
        if (fd < 0) return Failed("no local client for the daemon's NetId");
        close(fd);
      }
    }
    while (static_cast<int>(side->conns.size()) < count) {
      RawConn c{};
      int i = static_cast<int>(side->conns.size());
      c.fd = way == kRemote ? RemoteClient(i, c.target, c.source)
                            : LocalClient(way, c.target, c.source);
      if (c.fd < 0)
        return Failed(std::string("no connection to the daemon by way of ") + kWayNames[way]);
      side->conns.push_back(c);
    }
    return side.get();
  }

  // A plain server's connections by way, carrying the same addresses as the daemon's.
  Side* PlainSide(Way way, Server server, const Side& like, int count) {
    auto& side = sides[way][server];
    if (!side) side = std::make_unique<Side>();
    const PlainProcess& p = gPlain[server];
    while (static_cast<int>(side->conns.size()) < count) {
      int i = static_cast<int>(side->conns.size());
      RawConn c = like.conns[static_cast<size_t>(i)];
      c.fd = way == kUnix ? RawConnectUnix(p.unixPath.c_str(), 2000)
                          : RawConnectTcp(way == kRemote ? RemoteFrom(i).c_str() : nullptr,
                                          "127.0.0.1", p.port, 2000);
      if (c.fd < 0) return Failed(std::string("no connection to the ") + kServerNames[server]);
      side->conns.push_back(c);
    }
    return side.get();
  }

  Side* Failed(const std::string& why) {
    error = why;
    if (tcpUp) error += "\n" + tcpDaemon.LogTail();
    if (unixUp) error += "\n" + unixDaemon.LogTail();
    return nullptr;
  }

  void Shutdown() {
    StopTcpDaemon();
    StopUnixDaemon();
    for (auto& way : sides)
      for (auto& s : way) s.reset();
  }
};

World& W() {
  static World* w = new World;
  return *w;
}

// One measurement of one load on one server.
struct Sample {
  double rate = 0, refused = 0, cpu = 0, p50 = 0, p99 = 0, switches = 0;  // as in ServerFigures
  uint64_t failed = 0;
  bool ok = false;
};

// Round trips of the client's threads, one buffer each, allocated once.
constexpr size_t kLatencyCap = 1u << 20;
std::vector<double>& Latencies(int thread) {
  static std::vector<double> buffers[kClientThreads];
  auto& b = buffers[thread];
  if (b.empty()) b.resize(kLatencyCap);
  return b;
}

Sample Measure(const Side& side, const Load& load, Style style, pid_t pid, double seconds) {
  Sample s;
  RawRun total{};
  int threads = std::min(load.connections, kClientThreads);
  std::vector<RawRun> runs(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    runs[static_cast<size_t>(t)].latency = Latencies(t).data();
    runs[static_cast<size_t>(t)].latencyCap = kLatencyCap;
  }
  double switches0 = ProcessSwitches(pid);
  double cpu0 = ProcessCpu(pid);
  if (load.connections == 1) {
    const RawConn& c = side.conns[0];
    s.ok = RawReadStateLoop(c.fd, c.target, c.source, load.window, style == kBurst, seconds,
                            &runs[0]) == 0;
  } else {
    std::vector<int> rc(static_cast<size_t>(threads));
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
      clients.emplace_back([&, t] {
        int from = load.connections * t / threads, to = load.connections * (t + 1) / threads;
        rc[static_cast<size_t>(t)] =
            RawReadStateMany(side.conns.data() + from, to - from, load.window, style == kBurst,
                             seconds, &runs[static_cast<size_t>(t)]);
      });
    for (auto& t : clients) t.join();
    s.ok = std::all_of(rc.begin(), rc.end(), [](int r) { return r == 0; });
  }
  double cpu = ProcessCpu(pid) - cpu0;
  double switches = ProcessSwitches(pid) - switches0;
  std::vector<double> latency;
  for (int t = 0; t < threads; ++t) {
    const RawRun& r = runs[static_cast<size_t>(t)];
    total.ok += r.ok;
    total.refused += r.refused;
    total.failed += r.failed;
    total.seconds = std::max(total.seconds, r.seconds);
    latency.insert(latency.end(), r.latency, r.latency + r.latencyCount);
  }
  s.ok = s.ok && cpu0 >= 0 && total.seconds > 0;
  if (!s.ok) return s;
  s.rate = static_cast<double>(total.ok) / total.seconds;
  s.refused = static_cast<double>(total.refused) / total.seconds;
  s.cpu = total.ok ? cpu / static_cast<double>(total.ok) * 1e6 : 0;
  s.switches = total.ok && switches0 >= 0 ? switches / static_cast<double>(total.ok) : 0;
  s.failed = total.failed;
  if (!latency.empty()) {
    size_t n = latency.size();
    std::nth_element(latency.begin(), latency.begin() + static_cast<long>(n / 2), latency.end());
    s.p50 = latency[n / 2] * 1e6;
    size_t at99 = std::min(n - 1, n * 99 / 100);
    std::nth_element(latency.begin(), latency.begin() + static_cast<long>(at99), latency.end());
    s.p99 = latency[at99] * 1e6;
  }
  return s;
}

void BM_ReadState(benchmark::State& state, Way way, Load load, Style style, bool busy) {
  World& w = W();
  Side* sides[kServers] = {};
  sides[kDaemon] = w.DaemonSide(way, load.connections);
  for (Server s : {kThreeHop, kEcho})
    if (sides[kDaemon]) sides[s] = w.PlainSide(way, s, *sides[kDaemon], load.connections);
  if (!sides[kDaemon] || !sides[kThreeHop] || !sides[kEcho]) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  pid_t pids[kServers] = {(way == kUnix ? w.unixDaemon : w.tcpDaemon).Pid(), gPlain[kThreeHop].pid,
                          gPlain[kEcho].pid};
  std::vector<Sample> samples[kServers];
  BusyLoops loops;
  if (busy && !loops.Start()) {
    state.SkipWithError("the busy loops did not start");
    return;
  }
  for (auto _ : state) {
    for (int round = 0; round < gOptions.rounds; ++round) {
      for (int k = 0; k < kServers; ++k) {
        int s = (round + k) % kServers;  // each server goes first in turn
        Measure(*sides[s], load, style, pids[s], gOptions.warmUp);
        Sample m = Measure(*sides[s], load, style, pids[s], gOptions.seconds);
        if (!m.ok) {
          state.SkipWithError((std::string("the ") + kServerNames[s] +
                               " did not answer in time, or its CPU time could not be read")
                                  .c_str());
          return;
        }
        samples[s].push_back(m);
      }
    }
  }
  loops.Stop();
  World::Row row{kWayNames[way], load.name, kStyleNames[style], busy, {}};
  for (int s = 0; s < kServers; ++s) {
    std::vector<double> rate, refused, cpu, p50, p99, switches;
    ServerFigures& f = row.f[s];
    for (const Sample& m : samples[s]) {
      switches.push_back(m.switches);
      rate.push_back(m.rate);
      refused.push_back(m.refused);
      cpu.push_back(m.cpu);
      p50.push_back(m.p50);
      p99.push_back(m.p99);
      f.failed += m.failed;
    }
    f.rate = SpreadOf(rate);
    f.refused = SpreadOf(refused);
    f.cpu = SpreadOf(cpu);
    f.p50 = SpreadOf(p50);
    f.p99 = SpreadOf(p99);
    f.switches = SpreadOf(switches);
  }
  const ServerFigures& d = row.f[kDaemon];
  const ServerFigures& h = row.f[kThreeHop];
  const ServerFigures& e = row.f[kEcho];
  state.counters["daemon_per_s"] = d.rate.median;
  state.counters["threehop_per_s"] = h.rate.median;
  state.counters["echo_per_s"] = e.rate.median;
  state.counters["rate_vs_threehop"] = d.rate.median / h.rate.median;
  state.counters["cpu_vs_threehop"] = d.cpu.median / h.cpu.median;
  state.counters["rate_vs_echo"] = d.rate.median / e.rate.median;
  state.counters["cpu_vs_echo"] = d.cpu.median / e.cpu.median;
  if (d.refused.max > 0 || h.refused.max > 0) {
    state.counters["daemon_refused_per_s"] = d.refused.median;
    state.counters["threehop_refused_per_s"] = h.refused.median;
  }
  state.counters["daemon_p99_us"] = d.p99.median;
  if (load.window == 1 && load.connections == 1) {
    state.counters["daemon_p50_us"] = d.p50.median;
    state.counters["echo_p50_us"] = e.p50.median;
    state.counters["p50_vs_echo"] = d.p50.median / e.p50.median;
  }
  if (d.failed) state.counters["daemon_failed_answers"] = static_cast<double>(d.failed);
  w.rows.push_back(row);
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
  f->serverUp = PlainStart(&f->server, PLAIN_FILES, nullptr, &port, dir.c_str(), nullptr) == 0;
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
  w.fileRows.push_back(
      {std::string("Files ") + (write ? "write" : "read") + " 64 MiB in 64 KiB", "MB/s", dr, pr});
}

// "12.3k [11.9-12.8]": a median with its spread.
std::string Figure(const Spread& s, double scale, const char* format) {
  char buf[96];
  snprintf(buf, sizeof buf, format, s.median / scale, s.min / scale, s.max / scale);
  return buf;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void PrintSummary() {
  const World& w = W();
  if (!w.rows.empty()) {
    printf("\nReadState: median [min-max] of %d rounds of %.2f s, the servers in turn; loads as\n"
           "connections x outstanding requests / client style (each: one send per request, burst:\n"
           "one send for the requests that replace the answers of one read) / busy: beside one\n"
           "busy loop of normal priority on each processor of the run\n",
           gOptions.rounds, gOptions.seconds);
    printf("%-9s %-17s %-9s %-22s %-18s %-20s %-24s %-18s %s\n", "way", "load", "server",
           "answers/s (k)", "refusals/s (k)", "CPU us/answer", "p50 us", "p99 us",
           "switches/answer");
    for (const auto& r : w.rows)
      for (int s = 0; s < kServers; ++s) {
        const ServerFigures& f = r.f[s];
        printf("%-9s %-17s %-9s %-22s %-18s %-20s %-24s %-18s %s", r.way.c_str(), r.Name().c_str(),
               kServerNames[s], Figure(f.rate, 1e3, "%.1f [%.1f-%.1f]").c_str(),
               Figure(f.refused, 1e3, "%.1f [%.1f-%.1f]").c_str(),
               Figure(f.cpu, 1, "%.2f [%.2f-%.2f]").c_str(),
               Figure(f.p50, 1, "%.1f [%.1f-%.1f]").c_str(),
               Figure(f.p99, 1, "%.0f [%.0f-%.0f]").c_str(),
               Figure(f.switches, 1, "%.2f [%.2f-%.2f]").c_str());
        if (f.failed) printf(" (%llu failed answers)", static_cast<unsigned long long>(f.failed));
        printf("\n");
      }
    printf(
        "\nRatios of the medians: daemon/three-hop and daemon/echo (answers/s, CPU per answer,\n"
        "thread switches per answer);\n"
        "the daemon's answers/s against its own at 8x10 of the same way and style; beside the\n"
        "busy loops, each server's answers/s against its own at the same load alone\n");
    printf("%-9s %-17s %9s %9s %9s %9s %9s %9s %9s %11s %11s %11s\n", "way", "load", "rate/3hop",
           "cpu/3hop", "sw/3hop", "rate/echo", "cpu/echo", "p50/echo", "rate/8x10", "busy:daemon",
           "busy:3hop", "busy:echo");
    for (const auto& r : w.rows) {
      const ServerFigures& d = r.f[kDaemon];
      const ServerFigures& h = r.f[kThreeHop];
      const ServerFigures& e = r.f[kEcho];
      double at8 = 0;
      const World::Row* alone = nullptr;
      for (const auto& o : w.rows) {
        if (o.way != r.way || o.style != r.style || o.busy) continue;
        if (o.load == "8x10") at8 = o.f[kDaemon].rate.median;
        if (r.busy && o.load == r.load) alone = &o;
      }
      printf("%-9s %-17s %9.3f %9.3f %9.3f %9.3f %9.3f", r.way.c_str(), r.Name().c_str(),
             Ratio(d.rate.median, h.rate.median), Ratio(d.cpu.median, h.cpu.median),
             Ratio(d.switches.median, h.switches.median), Ratio(d.rate.median, e.rate.median),
             Ratio(d.cpu.median, e.cpu.median));
      if (r.load == "1x1")
        printf(" %9.3f", Ratio(d.p50.median, e.p50.median));
      else
        printf(" %9s", "");
      if (at8 > 0 && !r.busy)
        printf(" %9.3f", Ratio(d.rate.median, at8));
      else
        printf(" %9s", "");
      if (alone)
        for (int s = 0; s < kServers; ++s)
          printf(" %11.3f", Ratio(r.f[s].rate.median, alone->f[s].rate.median));
      printf("\n");
    }
  }
  if (!w.fileRows.empty()) {
    printf("\n%-46s %14s %14s %9s\n", "Files (daemon against the plain file server)", "daemon",
           "plain", "ratio");
    for (const auto& r : w.fileRows)
      printf("%-46s %10.1f %-5s %8.1f %-5s %7.3f\n", r.figure.c_str(), r.daemon, r.unit.c_str(),
             r.plain, r.unit.c_str(), Ratio(r.daemon, r.plain));
  }
  fflush(stdout);
}

// Takes this program's own flags out of argv; false on a bad one.
bool ParseOptions(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      size_t n = strlen(name);
      return a.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--rounds=")) {
      gOptions.rounds = atoi(v);
      if (gOptions.rounds < 1 || gOptions.rounds > 100) return false;
    } else if (const char* v = value("--seconds=")) {
      gOptions.seconds = atof(v);
      if (!(gOptions.seconds > 0 && gOptions.seconds <= 60)) return false;
    } else if (const char* v = value("--three-hop-policy=")) {
      if (strcmp(v, "batch") != 0 && strcmp(v, "default") != 0) return false;
      gOptions.threeHopBatch = strcmp(v, "batch") == 0;
    } else if (const char* v = value("--loads=")) {
      std::string list = v;
      for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        std::string name = list.substr(at, comma - at);
        if (std::none_of(std::begin(kLoads), std::end(kLoads),
                         [&](const Load& l) { return name == l.name; }))
          return false;
        gOptions.loads.push_back(name);
        at = comma + 1;
      }
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  return true;
}

bool Chosen(const Load& load) {
  return gOptions.loads.empty() ||
         std::find(gOptions.loads.begin(), gOptions.loads.end(), load.name) != gOptions.loads.end();
}

}  // namespace

int main(int argc, char** argv) {
  benchdaemon::BenchGuardStart();
  if (!ParseOptions(&argc, argv)) {
    fprintf(stderr,
            "flags: --rounds=N (1-100) --seconds=S (0-60] --loads=1x1,1x32,8x10,64x1,"
            "64x10,256x10 --three-hop-policy=batch|default, besides Google Benchmark's\n");
    return 1;
  }
  if (!StartPlainProcesses()) {
    fprintf(stderr, "the plain servers did not start\n");
    StopPlainProcesses();
    return 1;
  }
  // A backstop: whatever hangs, the run ends (and the guard stops the daemons). Each figure
  // takes the three servers' rounds with their warm-ups; the file services and the starts take
  // about a minute more.
  double figures = 0;
  for (const Load& l : kLoads) {
    if (!Chosen(l)) continue;
    double perWay = (l.window > 1 ? 2 : 1) *
                    (strcmp(l.name, "1x1") == 0 || strcmp(l.name, "8x10") == 0 ? 2 : 1);
    figures += perWay * (l.connections <= kRemoteRoutes ? 3 : 2);
  }
  alarm(static_cast<unsigned>(300 + 2 * figures * gOptions.rounds * static_cast<int>(kServers) *
                                        (gOptions.seconds + gOptions.warmUp + 0.5)));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Everything of the TCP daemon first, then the Unix socket's daemon: one start each.
  // Each load in both client styles (one only where a connection has one request out), then
  // the contention case: 1x1 and 8x10 beside the busy loops.
  auto readState = [](Way way) {
    auto add = [&](const Load& load, Style style, bool busy) {
      std::string name = std::string("ReadState/") + kWayNames[way] + "/" + load.name + "/" +
                         kStyleNames[style] + (busy ? "/busy" : "");
      benchmark::RegisterBenchmark(name.c_str(), BM_ReadState, way, load, style, busy)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    };
    for (bool busy : {false, true})
      for (const Load& load : kLoads) {
        if (!Chosen(load) || (way == kRemote && load.connections > kRemoteRoutes)) continue;
        if (busy && strcmp(load.name, "1x1") != 0 && strcmp(load.name, "8x10") != 0) continue;
        for (Style style : {kEach, kBurst})
          if (style == kEach || load.window > 1) add(load, style, busy);
      }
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
  StopPlainProcesses();
  benchmark::Shutdown();
  return 0;
}

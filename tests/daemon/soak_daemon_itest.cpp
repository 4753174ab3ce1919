// Soak of the real daemon in a network namespace of its own: for a bounded time (MV_SOAK_SECONDS,
// 60 by default) fuzzed AMS/TCP units from local clients (the Unix socket, and loopback TCP,
// which the daemon refuses while the Unix socket is up), a routed and an unrouted address,
// hostile TLS sessions to 8016 from an address without a route, and tens of local clients
// pipelining ReadState to port 10000 all run at once. Afterwards every client request has been answered or refused with
// an AMS error, a fresh client is served, the daemon's descriptors and threads come back to their
// starting counts once the connections are gone, and SIGTERM ends it with exit status 0.
//
// The outer test re-runs this program under "unshare -rn" with the inner test selected, so the
// daemon's fixed ports and the extra loopback addresses stay inside that namespace; where
// namespaces cannot be made, the outer test is skipped with a message.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "AmsPeer.h"
#include "DaemonProcess.h"
#include "OwnNetNamespace.h"

using namespace amspeer;

namespace {

constexpr const char* kMarker = "MV_SOAK_IN_NETNS";
constexpr const char* kRoutedAddress = "127.0.0.2";
constexpr const char* kRouteNetId = "10.0.0.2.1.1";
constexpr const char* kUnroutedAddress = "127.0.0.3";
constexpr uint16_t kTlsPort = 8016;
constexpr uint16_t kFlagUdp = 0x0040;
constexpr int kAnswerWaitMs = 30000;  // the longest a client waits for any answer
constexpr int kSettleWaitMs = 30000;  // for descriptors and threads to come back
constexpr int kStopWaitMs = 30000;    // for the daemon to end after SIGTERM

bool InNamespace() { return netns::Inside(kMarker); }
using netns::Spawn;

int SoakSeconds() {
  const char* s = std::getenv("MV_SOAK_SECONDS");
  int v = s ? atoi(s) : 0;
  return v > 0 ? v : 60;
}

// Entries of a /proc directory of the daemon (its descriptors or its threads); -1 when gone.
int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

struct Usage {
  int fds = -1, threads = -1;
};
Usage UsageOf(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  return {CountEntries(base + "/fd"), CountEntries(base + "/task")};
}
// The counts once they have not changed for a second (at most 15 s). /proc tells nobody when a
// descriptor closes or a thread ends, so the counts are read again every 100 ms.
Usage SettledUsage(pid_t pid) {
  Usage last = UsageOf(pid);
  auto since = std::chrono::steady_clock::now();
  auto end = since + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Usage now = UsageOf(pid);
    if (now.fds != last.fds || now.threads != last.threads) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= std::chrono::seconds(1)) {
      break;
    }
  }
  return last;
}

// What the daemon holds, for the message of a failed check: its descriptors (sockets with their
// TCP or UDP endpoints and state) and its threads by name.
std::string Holdings(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid), out;
  std::map<std::string, std::string> tcp;  // inode -> "local remote state"
  {
    std::string line;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream in(table);
      std::getline(in, line);
      while (std::getline(in, line)) {
      char local[64], remote[64], inode[32];
      unsigned st;
      if (sscanf(line.c_str(), "%*s %63s %63s %x %*s %*s %*s %*s %*s %31s", local, remote, &st,
                 inode) == 4)
          tcp[inode] = std::string(table + 10) + " " + local + " " + remote + " st" +
                       std::to_string(st);
      }
    }
  }
  if (DIR* d = opendir((base + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      if (readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof target - 1) < 0) continue;
      std::string t = target;
      out += "  fd " + std::string(e->d_name) + " " + t;
      if (t.rfind("socket:[", 0) == 0) {
        auto it = tcp.find(t.substr(8, t.size() - 9));
        if (it != tcp.end()) out += " " + it->second;
      }
      out += "\n";
    }
    closedir(d);
  }
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = DaemonProcess::ReadFile(base + "/task/" + e->d_name + "/comm");
      out += "  thread " + std::string(e->d_name) + " " + comm;
    }
    closedir(d);
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// Where a connection comes from: the Unix socket, or TCP to 48898 from a loopback address.
struct Origin {
  const char* name;
  const char* from;  // nullptr: the Unix socket
};

class Soak {
 public:
  explicit Soak(DaemonProcess& d) : d_(d) {}

  std::string UnixPath() const { return d_.Root() + "/sock/mvsyssrv.ams.sock"; }
  int Dial(const Origin& o) const {
    return o.from ? DialTcp(o.from, kAmsTcpPort) : DialUnix(UnixPath());
  }

  // A local client on the Unix socket with its own port; false after retries. Under the soak's
  // load a connect can find the backlog full or the port connect refused, and nothing tells when
  // room is free again: the attempt is repeated after a pause.
  bool ConnectClient(Peer& p) {
    for (int i = 0; i < 50; ++i) {
      if (p.Attach(DialUnix(UnixPath())) && p.ConnectPort())
        return true;
      p.Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // --- (a) fuzzed units -----------------------------------------------------------------------

  // One fuzzed AMS/TCP unit: mostly an AMS frame with mutated header fields and data, sometimes
  // another unit command, a length that does not match the data, or the system flag. With
  // `truncated` set, the unit is cut short (the caller closes the connection after it).
  static std::vector<uint8_t> FuzzUnit(std::mt19937& rng, const uint8_t daemon[6],
                                       const uint8_t source[6], uint16_t sourcePort,
                                       bool& truncated) {
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::vector<uint8_t> data(pick(8) == 0 ? pick(2048) : pick(48));
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    Head h{};
    if (pick(5) != 0) {
      memcpy(h.targetNetId, daemon, 6);
    } else {
      for (uint8_t& b : h.targetNetId) b = static_cast<uint8_t>(rng());
    }
    static const uint16_t kPorts[] = {10000, 10000, 10000, 0, 1, 100, 10001, 30000, 65535};
    h.targetPort = pick(6) == 0 ? static_cast<uint16_t>(rng())
                                : kPorts[pick(sizeof kPorts / sizeof kPorts[0])];
    memcpy(h.sourceNetId, source, 6);
    if (pick(8) == 0) h.sourceNetId[pick(6)] = static_cast<uint8_t>(rng());
    h.sourcePort = pick(8) == 0 ? static_cast<uint16_t>(rng()) : sourcePort;
    // Commands that only read: none, device info, ReadState, and ones no port knows.
    static const uint16_t kCmds[] = {0, 1, 4, 4, 4, 10, 0x7FFF, 0xFFFF};
    h.cmdId = pick(6) == 0 ? static_cast<uint16_t>(10 + pick(0xFFF0))
                           : kCmds[pick(sizeof kCmds / sizeof kCmds[0])];
    static const uint16_t kFlags[] = {kFlagAds,
                                      kFlagAds | kFlagResponse,
                                      kFlagSystem,
                                      kFlagSystem | kFlagAds,
                                      kFlagSystem | kFlagResponse,
                                      kFlagUdp | kFlagAds,
                                      0};
    h.stateFlags = pick(6) == 0 ? static_cast<uint16_t>(rng())
                                : kFlags[pick(sizeof kFlags / sizeof kFlags[0])];
    // The system commands stop, start and disable of a router notice.
    if (h.stateFlags & kFlagSystem && pick(2) == 0) h.cmdId = static_cast<uint16_t>(2 + pick(3));
    switch (pick(8)) {
      case 0: h.cbData = static_cast<uint32_t>(rng()); break;
      case 1: h.cbData = static_cast<uint32_t>(data.size()) + 1 + pick(16); break;
      default: h.cbData = static_cast<uint32_t>(data.size());
    }
    h.errCode = pick(8) == 0 ? static_cast<uint32_t>(rng()) : 0;
    h.invokeId = 0x80000000u | static_cast<uint32_t>(rng());  // never a client's invoke id

    std::vector<uint8_t> body(sizeof h + data.size());
    memcpy(body.data(), &h, sizeof h);
    if (!data.empty()) memcpy(body.data() + sizeof h, data.data(), data.size());
    uint16_t cmd = 0;
    switch (pick(16)) {
      case 0: cmd = 0x1001; break;
      case 1: cmd = 0x1002; break;
      case 2: cmd = static_cast<uint16_t>(0x1003 + pick(0xEFFC)); break;
      default: cmd = 0;
    }
    uint32_t length = static_cast<uint32_t>(body.size());
    truncated = false;
    switch (pick(48)) {  // mostly whole: a bad unit mostly ends the connection
      case 0: body.resize(pick(32)), length = static_cast<uint32_t>(body.size()); break;  // short
      case 1: length = static_cast<uint32_t>(rng()), truncated = true; break;  // huge length
      case 2:  // cut in the header or the data
        body.resize(pick(static_cast<uint32_t>(body.size())));
        truncated = true;
        break;
      default: break;
    }
    std::vector<uint8_t> unit(6 + body.size());
    memcpy(&unit[0], &cmd, 2);
    memcpy(&unit[2], &length, 4);
    if (!body.empty()) memcpy(&unit[6], body.data(), body.size());
    if (truncated && pick(2) == 0) unit.resize(pick(6));  // cut in the prefix
    return unit;
  }

  // Connection after connection from one origin, each with up to 200 fuzzed units (answers are
  // read and dropped), until the end of the soak.
  void Fuzz(const Origin& o, unsigned seed, const uint8_t source[6], uint16_t sourcePort) {
    std::mt19937 rng(seed);
    while (Clock::now() < end_) {
      int fd = Dial(o);
      if (fd < 0) {
        // A full backlog under the soak's load: try again after a pause rather than spin.
        ++fuzzDialFailures_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      ++fuzzConnections_;
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Peer p;
      p.Attach(fd);
      uint8_t src[6];
      memcpy(src, source, 6);
      uint16_t port = sourcePort;
      if (o.from == nullptr) {
        // A local client asks for its port first, mostly.
        if (rng() % 4 != 0 && p.ConnectPort()) {
          memcpy(src, p.ownNetId, 6);
          port = p.ownPort;
        }
      }
      int units = 1 + static_cast<int>(rng() % 200);
      for (int i = 0; i < units && Clock::now() < end_; ++i) {
        bool truncated = false;
        std::vector<uint8_t> u = FuzzUnit(rng, daemonNetId, src, port, truncated);
        if (!p.SendRaw(u.data(), u.size())) break;
        ++fuzzUnits_;
        char sink[4096];
        while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        if (truncated) {
          // Mostly gone at once; now and then a stalled half unit for a moment.
          if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
          break;
        }
      }
    }
  }

  // --- (b) hostile TLS sessions from an address without a route --------------------------------

  void HostileTls(unsigned seed) {
    std::mt19937 rng(seed);
    while (Clock::now() < end_) {
      switch (rng() % 5) {
        case 0:  // a full handshake and a close notice
          if (ShortTlsSession(kUnroutedAddress, kTlsPort, true)) ++tlsHandshakes_;
          break;
        case 1:  // gone before a handshake
          ShortTlsSession(kUnroutedAddress, kTlsPort, false);
          break;
        default: {  // junk, or a ClientHello cut short, then gone (sometimes after a stall)
          int fd = DialTcp(kUnroutedAddress, kTlsPort);
          if (fd < 0) break;
          std::vector<uint8_t> b;
          if (rng() % 2 == 0) {
            uint16_t len = static_cast<uint16_t>(40 + rng() % 400);
            b = {0x16, 0x03, 0x01, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                 0x01, 0x00, static_cast<uint8_t>((len - 4) >> 8), static_cast<uint8_t>(len - 4),
                 0x03, 0x03};
            size_t part = rng() % len;
            for (size_t i = 0; i < part; ++i) b.push_back(static_cast<uint8_t>(rng()));
          } else {
            b.resize(1 + rng() % 600);
            for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
          }
          send(fd, b.data(), b.size(), MSG_NOSIGNAL);
          if (rng() % 6 == 0) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(rng() % 2000));
          }
          close(fd);
          ++tlsHostile_;
        }
      }
    }
  }

  // --- (c) clients pipelining ReadState to port 10000 ------------------------------------------

  // Up to `depth` requests in flight, a new connection every 500 requests, until the end of the
  // soak; then every outstanding request is waited for (bounded).
  void Client(int depth) {
    Peer p;
    uint32_t invoke = 0;
    while (Clock::now() < end_) {
      if (!ConnectClient(p)) {
        ++clientConnectFailures_;
        return;
      }
      std::set<uint32_t> open;
      int sent = 0;
      for (;;) {
        bool more = sent < 500 && Clock::now() < end_;
        while (more && static_cast<int>(open.size()) < depth) {
          if (!p.SendFrame(p.ownNetId, kSysServicePort, kAdsReadState, kFlagAds, ++invoke)) {
            ++clientSendFailures_;
            unanswered_ += static_cast<long>(open.size());
            return;
          }
          open.insert(invoke);
          ++sent;
          more = sent < 500 && Clock::now() < end_;
        }
        if (open.empty()) break;
        uint16_t cmd;
        std::vector<uint8_t> body;
        if (!p.ReceiveUnit(cmd, body, kAnswerWaitMs)) {
          unanswered_ += static_cast<long>(open.size());
          return;
        }
        if (cmd != 0 || body.size() < sizeof(Head)) continue;  // router notices
        Head h;
        memcpy(&h, body.data(), sizeof h);
        if (open.erase(h.invokeId) == 0) continue;
        uint32_t result = 0xFFFFFFFF;
        if (body.size() >= sizeof h + 4) memcpy(&result, body.data() + sizeof h, 4);
        if (h.errCode != 0) {
          ++refused_;
          std::lock_guard<std::mutex> g(mu_);
          ++errors_[h.errCode];
        } else if ((h.stateFlags & kFlagResponse) && body.size() == sizeof h + 8 && result == 0) {
          ++answered_;
        } else {
          ++malformed_;
        }
      }
    }
  }

  DaemonProcess& d_;
  uint8_t daemonNetId[6] = {};
  Clock::time_point end_;
  std::atomic<long> fuzzConnections_{0}, fuzzDialFailures_{0}, fuzzUnits_{0};
  std::atomic<long> tlsHandshakes_{0}, tlsHostile_{0};
  std::atomic<long> answered_{0}, refused_{0}, malformed_{0}, unanswered_{0};
  std::atomic<long> clientConnectFailures_{0}, clientSendFailures_{0};
  std::mutex mu_;
  std::map<uint32_t, long> errors_;
};

TEST(DaemonSoak, RunsInOwnNetworkNamespace) {
  netns::RunInnerSuites(kMarker, "DaemonSoakInner.*", "the soak");
}

TEST(DaemonSoakInner, FuzzTlsAndClientsAtOnceThenServedCountsBackAndStops) {
  if (!InNamespace()) GTEST_SKIP() << "run by DaemonSoak.RunsInOwnNetworkNamespace";
  ASSERT_EQ(Spawn({"ip", "link", "set", "lo", "up"}), 0) << "loopback of the namespace";

  DaemonProcess d;
  d.WriteRoute("Peer", kRoutedAddress, kRouteNetId);
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  const pid_t pid = d.Pid();
  Soak s(d);
  uint8_t routeId[6];
  ParseNetId(kRouteNetId, routeId);

  // Warm-up: every kind of peer once, so that what the daemon builds on first use exists before
  // its counts are taken with no connection open.
  {
    Peer local, routed;
    ASSERT_TRUE(s.ConnectClient(local)) << d.Log();
    memcpy(s.daemonNetId, local.ownNetId, 6);
    ASSERT_TRUE(local.ReadState(s.daemonNetId));
    ASSERT_TRUE(routed.Attach(DialTcp(kRoutedAddress, kAmsTcpPort)));
    routed.SetSource(routeId, 30000);
    ASSERT_TRUE(routed.ReadState(s.daemonNetId));
    ShortTlsSession(kUnroutedAddress, kTlsPort, true);
    // A frame for the routed peer with the UDP flag (here the router's answer to a request for
    // a port that does not exist) leaves through the AMS/UDP socket, which the daemon opens on
    // first use and keeps, with its thread, until it stops.
    const int threads = UsageOf(pid).threads;
    for (uint16_t port : {uint16_t{1}, uint16_t{100}, uint16_t{65535}})
      ASSERT_TRUE(routed.SendFrame(s.daemonNetId, port, kAdsReadState, kFlagAds | kFlagUdp, 1));
    for (int i = 0; i < 100 && UsageOf(pid).threads <= threads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Usage start = SettledUsage(pid);
  const std::string startHoldings = Holdings(pid);
  ASSERT_GT(start.fds, 0);
  ASSERT_GT(start.threads, 0);

  // Everything at once for the soak's time.
  const int seconds = SoakSeconds();
  s.end_ = Clock::now() + std::chrono::seconds(seconds);
  const Origin kLocalUnix{"unix", nullptr}, kLocalTcp{"tcp", "127.0.0.1"},
      kRouted{"routed", kRoutedAddress}, kUnrouted{"unrouted", kUnroutedAddress};
  uint8_t unroutedId[6] = {10, 0, 0, 3, 1, 1};
  std::vector<std::thread> load;
  unsigned seed = 39;
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&, i] { s.Fuzz(kLocalUnix, seed + i, s.daemonNetId, 0); });
    load.emplace_back([&, i] { s.Fuzz(kLocalTcp, seed + 10 + i, s.daemonNetId, 0); });
    load.emplace_back([&, i] { s.Fuzz(kRouted, seed + 20 + i, routeId, 30000); });
    load.emplace_back([&, i] { s.Fuzz(kUnrouted, seed + 30 + i, unroutedId, 30000); });
  }
  for (int i = 0; i < 4; ++i) load.emplace_back([&, i] { s.HostileTls(seed + 40 + i); });
  constexpr int kClients = 32;
  for (int i = 0; i < kClients; ++i)
    load.emplace_back([&, i] { s.Client(1 + i % 8); });
  for (auto& t : load) t.join();

  printf("soak %d s: %ld fuzz connections (%ld refused dials), %ld fuzz units; %ld TLS handshakes,"
         " %ld hostile TLS connections; ReadState %ld answered, %ld refused\n",
         seconds, s.fuzzConnections_.load(), s.fuzzDialFailures_.load(), s.fuzzUnits_.load(),
         s.tlsHandshakes_.load(), s.tlsHostile_.load(), s.answered_.load(), s.refused_.load());
  for (const auto& [err, n] : s.errors_) printf("  refused with error %u: %ld\n", err, n);
  EXPECT_EQ(s.unanswered_.load(), 0) << "requests without an answer or an error";
  EXPECT_EQ(s.malformed_.load(), 0) << "answers that are no ReadState answer";
  EXPECT_EQ(s.clientConnectFailures_.load(), 0) << "clients that got no port";
  EXPECT_EQ(s.clientSendFailures_.load(), 0) << "clients whose connection broke";
  EXPECT_GT(s.answered_.load(), 0);
  EXPECT_GT(s.fuzzUnits_.load(), 0);
  EXPECT_GT(s.tlsHandshakes_.load(), 0);
  ASSERT_EQ(kill(pid, 0), 0) << "the daemon is gone\n" << d.Log();

  // A fresh client of each kind is served.
  {
    Peer local, routed;
    ASSERT_TRUE(s.ConnectClient(local));
    EXPECT_TRUE(local.ReadState(s.daemonNetId)) << "fresh local client";
    ASSERT_TRUE(routed.Attach(DialTcp(kRoutedAddress, kAmsTcpPort)));
    routed.SetSource(routeId, 30000);
    EXPECT_TRUE(routed.ReadState(s.daemonNetId)) << "fresh routed peer";
  }

  // With every connection closed, descriptors and threads come back to where they started.
  Usage now = UsageOf(pid);
  for (auto end = Clock::now() + std::chrono::milliseconds(kSettleWaitMs);
       (now.fds > start.fds || now.threads > start.threads) && Clock::now() < end;
       now = UsageOf(pid))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  printf("descriptors %d -> %d, threads %d -> %d\n", start.fds, now.fds, start.threads,
         now.threads);
  EXPECT_LE(now.fds, start.fds) << "descriptors kept after the connections closed";
  EXPECT_LE(now.threads, start.threads) << "threads kept after the connections closed";
  if (now.fds > start.fds || now.threads > start.threads)
    printf("at the start:\n%sat the end:\n%s", startHoldings.c_str(), Holdings(pid).c_str());

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(d.Wait(kStopWaitMs), 0) << "the daemon did not end on SIGTERM in time";
  if (HasFailure()) {
    std::string log = d.Log();
    if (log.size() > 20000) log = "...\n" + log.substr(log.size() - 20000);
    printf("%s\n", log.c_str());
  }
}

}  // namespace

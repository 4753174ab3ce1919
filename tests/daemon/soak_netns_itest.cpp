// Soak of the real daemon inside a network namespace that the test creates for itself (the
// outer test re-runs this program under "unshare -rn" with the inner test selected, so the
// daemon's fixed ports are its own). For a bounded time, at once: fuzzed frames from local
// clients and from a routed peer, short TLS sessions from an address without a route, and
// concurrent local clients whose every request must be answered. Afterwards the daemon answers,
// its descriptors and threads are back at their starting counts, and SIGTERM ends it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <random>
#include <thread>

#include "AmsPeer.h"
#include "DaemonProcess.h"

extern char** environ;

using namespace amspeer;

namespace {

constexpr const char* kMarker = "MV_SOAK_IN_NETNS";
constexpr const char* kRoutedAddress = "127.0.0.2";
constexpr const char* kRouteNetId = "10.0.0.2.1.1";
constexpr auto kLoad = std::chrono::seconds(40);

bool InNamespace() { return std::getenv(kMarker) != nullptr; }

int Spawn(std::vector<std::string> args, bool marker) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (marker) env.push_back(std::string(kMarker) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SoakNetNs, InnerSoakPassesInOwnNamespace) {
  if (InNamespace()) GTEST_SKIP() << "inside the namespace already";
  if (Spawn({"unshare", "-rn", "true"}, false) != 0)
    GTEST_SKIP() << "network namespaces are not available here (unshare -rn failed)";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  EXPECT_EQ(Spawn({"unshare", "-rn", self, "--gtest_filter=SoakInner.*"}, true), 0);
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// One fuzzed unit: mostly well-formed frames with random commands, flags, ports and data, now
// and then a bad prefix, a length that does not match, or a unit cut short. Port 10000 gets only
// reads and unknown commands: a local client may legitimately write control states or files
// there, which would end the services this test measures.
std::vector<uint8_t> FuzzUnit(std::mt19937& gen, const uint8_t target[6], const Peer& peer) {
  std::uniform_int_distribution<int> pick(0, 99);
  uint32_t dataLength = pick(gen) < 90 ? gen() % 64 : gen() % 4096;
  std::vector<uint8_t> unit(6 + sizeof(Head) + dataLength);
  for (size_t i = 6 + sizeof(Head); i < unit.size(); ++i) unit[i] = static_cast<uint8_t>(gen());
  Head h{};
  memcpy(h.targetNetId, target, 6);
  static const uint16_t ports[] = {10000, 10000, 100, 30, 200, 851, 0, 65535};
  h.targetPort = ports[gen() % 8];
  memcpy(h.sourceNetId, peer.ownNetId, 6);
  h.sourcePort = peer.ownPort;
  h.cmdId = static_cast<uint16_t>(pick(gen) < 80 ? gen() % 10 : gen());
  if (h.targetPort == 10000) {
    static const uint16_t reads[] = {1, 2, 4, 10, 77, 0x1234};
    h.cmdId = reads[gen() % 6];
  }
  static const uint16_t flags[] = {4, 4, 5, 0, 8, 12, 0x40, 0x200};
  h.stateFlags = pick(gen) < 90 ? flags[gen() % 8] : static_cast<uint16_t>(gen());
  h.cbData = dataLength;
  h.invokeId = gen();
  if (pick(gen) < 3) h.cbData ^= 1u << (gen() % 31);  // a header that disagrees with the prefix
  memcpy(unit.data() + 6, &h, sizeof h);
  uint16_t command = pick(gen) < 97 ? 0 : static_cast<uint16_t>(gen());
  uint32_t length = static_cast<uint32_t>(unit.size() - 6);
  memcpy(unit.data(), &command, 2);
  memcpy(unit.data() + 2, &length, 4);
  if (pick(gen) < 2) unit.resize(gen() % unit.size());  // cut short; the connection ends next
  return unit;
}

// Sends a unit while reading (and dropping) whatever the daemon sends back, so that neither
// side waits for the other; false when the connection ended or stalled for 10 s.
bool SendDraining(int fd, const std::vector<uint8_t>& unit) {
  size_t done = 0;
  char drain[65536];
  while (done < unit.size()) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    if (p.revents & POLLIN) {
      if (recv(fd, drain, sizeof drain, MSG_DONTWAIT) == 0) return false;
    }
    if (p.revents & (POLLERR | POLLHUP)) return false;
    if (p.revents & POLLOUT) {
      ssize_t w = send(fd, unit.data() + done, unit.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN) return false;
      if (w > 0) done += static_cast<size_t>(w);
    }
  }
  while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  return true;
}

std::string Matching(const std::string& text, const std::string& part) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos && line.find("event id >53<") == std::string::npos)
      out += line + "\n";
    start = end + 1;
  }
  return out;
}

class SoakInner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNamespace()) GTEST_SKIP() << "runs inside the namespace of SoakNetNs only";
    ASSERT_EQ(system("ip link set lo up"), 0);
  }
};

TEST_F(SoakInner, DaemonAnswersAndHoldsItsResourcesUnderHostilePeersAndLoad) {
  // Answers to the routed peer make the daemon dial its route, here an address of its own; with
  // loopback TCP clients refused, that connection ends at once instead of becoming a client.
  DaemonProcess d{"<Value Name=\"DisableAmsTcpLoopback\" Type=\"DW\">1</Value>"};
  std::ofstream(d.Root() + "/Target/StaticRoutes.xml")
      << "<MvConfig><RemoteConnections><Route><Name>Peer</Name><Address>" << kRoutedAddress
      << "</Address><NetId>" << kRouteNetId
      << "</NetId><Type>TCP_IP</Type></Route></RemoteConnections></MvConfig>";
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  const std::string unixPath = d.Root() + "/sock/mvsyssrv.ams.sock";
  const std::string proc = "/proc/" + std::to_string(d.Pid());
  uint8_t daemonNetId[6] = {};
  uint8_t routeId[6];
  ParseNetId(kRouteNetId, routeId);
  {
    Peer probe;
    for (int i = 0; i < 200 && !probe.Attach(DialUnix(unixPath)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(probe.ConnectPort());
    memcpy(daemonNetId, probe.ownNetId, 6);
    ASSERT_TRUE(probe.ReadState(daemonNetId));
    Peer routed;
    ASSERT_TRUE(routed.Attach(DialTcp(kRoutedAddress, 48898)));
    routed.SetSource(routeId, 30000);
    ASSERT_TRUE(routed.ReadState(daemonNetId));
  }
  // Fuzzing: connection after connection from a local client (kind 0, 1) or the routed peer
  // (kind 2), until stopped or `units` units are sent.
  std::atomic<bool> stop{false};
  std::atomic<long> fuzzed{0};
  auto fuzz = [&](int kind, unsigned seed, long units) {
    std::mt19937 gen(seed);
    long sent = 0;
    while (!stop.load() && (units < 0 || sent < units)) {
      Peer p;
      if (kind == 2) {
        if (!p.Attach(DialTcp(kRoutedAddress, 48898))) continue;
        p.SetSource(routeId, static_cast<uint16_t>(30000 + gen() % 100));
      } else if (!p.Attach(DialUnix(unixPath)) || (gen() % 4 != 0 && !p.ConnectPort())) {
        continue;
      }
      for (int i = 0; i < 200 && !stop.load(); ++i, ++sent) {
        if (!SendDraining(p.Fd(), FuzzUnit(gen, daemonNetId, p))) break;
        ++fuzzed;
      }
    }
  };
  // A first round of every kind of traffic: what the daemon creates on first use (the AMS/UDP
  // socket, for example) belongs to its starting counts.
  for (int kind = 0; kind < 3; ++kind) fuzz(kind, 7 + kind, 3000);
  ShortTlsSession("127.0.0.3", 8016, true);
  ShortTlsSession("127.0.0.3", 8016, false);
  // The starting counts: the daemon after its first clients have gone again.
  auto settle = [&](size_t fdLimit, size_t threadLimit, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (Entries(proc + "/fd") <= fdLimit && Entries(proc + "/task") <= threadLimit) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  size_t fds = Entries(proc + "/fd"), threads = Entries(proc + "/task");
  // The connections of the first clients end on their socket threads: wait until both counts
  // stop falling.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t f = Entries(proc + "/fd"), t = Entries(proc + "/task");
    if (f == fds && t == threads) break;
    fds = f;
    threads = t;
  }

  fuzzed = 0;
  std::atomic<long> answered{0}, unanswered{0}, sessions{0};
  std::vector<std::thread> load;
  // Concurrent clients, one request at a time each: every request is answered.
  for (int c = 0; c < 8; ++c)
    load.emplace_back([&] {
      Peer p;
      if (!p.Attach(DialUnix(unixPath)) || !p.ConnectPort()) {
        ++unanswered;
        return;
      }
      while (!stop.load()) (p.ReadState(daemonNetId, kSysServicePort, 20000) ? answered : unanswered)++;
    });
  // Fuzzed frames from local clients (Unix socket) and from the routed peer.
  for (int f = 0; f < 3; ++f)
    load.emplace_back([&, f] { fuzz(f, 1000 + f, -1); });
  // Short TLS sessions of an address without a route.
  for (int t = 0; t < 2; ++t)
    load.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i)
        if (ShortTlsSession("127.0.0.3", 8016, (i + t) % 2 == 0)) ++sessions;
    });
  std::this_thread::sleep_for(kLoad);
  stop = true;
  for (auto& t : load) t.join();
  printf("answered %ld, unanswered %ld, fuzzed units %ld, TLS sessions %ld\n", answered.load(),
         unanswered.load(), fuzzed.load(), sessions.load());
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(unanswered.load(), 0) << "requests of concurrent clients went unanswered";
  EXPECT_GT(fuzzed.load(), 0);
  EXPECT_GT(sessions.load(), 0);

  // The daemon answers new clients of every kind.
  Peer local, routed;
  ASSERT_TRUE(local.Attach(DialUnix(unixPath)));
  ASSERT_TRUE(local.ConnectPort()) << Matching(d.Log(), "ystem") << "threads "
                                   << Entries(proc + "/task") << " descriptors "
                                   << Entries(proc + "/fd");
  EXPECT_TRUE(local.ReadState(daemonNetId));
  ASSERT_TRUE(routed.Attach(DialTcp(kRoutedAddress, 48898)));
  routed.SetSource(routeId, 30000);
  EXPECT_TRUE(routed.ReadState(daemonNetId));
  local.Close();
  routed.Close();
  // Every connection of the load is gone with its thread and descriptor.
  EXPECT_TRUE(settle(fds, threads, 30000))
      << "descriptors " << Entries(proc + "/fd") << " (at start " << fds << "), threads "
      << Entries(proc + "/task") << " (at start " << threads << ")";

  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0) << "the daemon did not end on SIGTERM";
}

}  // namespace

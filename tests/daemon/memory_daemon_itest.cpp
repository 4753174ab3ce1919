// Memory of the real daemon comes back after its peers leave: 1,000 local clients connect over
// the Unix socket at once (each connects a port and asks port 10000 for its state once), then all
// of them leave; and 1,000 peers without a route begin a TLS handshake on 8016 and stop half way,
// then close. Each time the daemon's resident size must fall back below 32 MiB within a bounded
// wait. Each such peer costs the daemon a connection with its thread and buffers (and, over TLS,
// a session in the middle of its handshake) while it is there; none of that may stay behind in
// the heap, in thread stacks or in caches.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "AmsPeer.h"
#include "DaemonProcess.h"

namespace {

constexpr int kClients = 1000;
constexpr int kConnectors = 8;
constexpr long kBackBelowKiB = 32 * 1024;
constexpr const char* kUnroutedAddress = "127.0.0.3";
constexpr uint16_t kTlsPort = 8016;

// VmRSS of a process in KiB, or -1 when it is gone.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    long kib = 0;
    if (sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) return kib;
  }
  return -1;
}

// The resident size once it is below `limit`, or the last one read when `ms` passed or the
// process ended first. /proc tells nobody when memory is returned, so it is read again whenever
// 100 ms pass without the process ending.
long ResidentBelow(pid_t pid, long limit, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int gone = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  long kib = ResidentKiB(pid);
  while (kib >= 0 && kib >= limit && std::chrono::steady_clock::now() < end) {
    pollfd p{gone, POLLIN, 0};
    if (gone < 0 || poll(&p, 1, 100) != 0) break;
    kib = ResidentKiB(pid);
  }
  if (gone >= 0) close(gone);
  return kib;
}

// Room for every client's descriptor here and the daemon's for each of them (the daemon inherits
// the limit); false when the hard limit does not allow it.
bool RaiseDescriptorLimit(rlim_t want) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want) return false;
  r.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// A connection from `from` to 127.0.0.1:port that sends a TLS client hello and waits until the
// first bytes of the answer arrive, so that the daemon holds a session in the middle of its
// handshake; the handshake goes no further. The descriptor, or -1.
int HalfOpenTlsHandshake(const char* from, uint16_t port, int ms) {
  int fd = amspeer::DialTcp(from, port);
  if (fd < 0) return -1;
  bool ok;
  {
    amspeer::TlsClient tls;
    ok = tls.ready;
    if (ok) {
      // The hello goes out; the first read stops the handshake.
      auto recvCb = [](void*, unsigned char*, size_t) -> int { return MBEDTLS_ERR_SSL_WANT_READ; };
      mbedtls_ssl_set_bio(&tls.ssl, &fd, amspeer::TlsClient::SendTo, recvCb, nullptr);
      ok = mbedtls_ssl_handshake(&tls.ssl) == MBEDTLS_ERR_SSL_WANT_READ;
    }
  }
  pollfd p{fd, POLLIN, 0};
  if (!ok || poll(&p, 1, ms) != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(DaemonMemory, ResidentSizeComesBackAfterAThousandLocalClientsLeave) {
  if (!RaiseDescriptorLimit(4 * kClients + 256))
    GTEST_SKIP() << "the descriptor limit of this machine is below " << 4 * kClients + 256;
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  const std::string unixPath = d.Root() + "/sock/mvsyssrv.ams.sock";
  const long idle = ResidentKiB(d.Pid());

  std::vector<std::unique_ptr<amspeer::Peer>> peers(kClients);
  std::atomic<int> connected{0}, served{0};
  std::vector<std::thread> connectors;
  for (int t = 0; t < kConnectors; ++t)
    connectors.emplace_back([&, t] {
      for (int i = t; i < kClients; i += kConnectors) {
        auto p = std::make_unique<amspeer::Peer>();
        if (!p->ConnectLocal(unixPath, 30000)) continue;
        connected++;
        if (p->ReadState(p->ownNetId)) served++;
        peers[i] = std::move(p);
      }
    });
  for (auto& c : connectors) c.join();
  ASSERT_EQ(connected.load(), kClients) << d.Log();
  EXPECT_EQ(served.load(), kClients);
  const long busy = ResidentKiB(d.Pid());

  peers.clear();  // every client leaves
  const long after = ResidentBelow(d.Pid(), kBackBelowKiB, 20000);
  EXPECT_LT(after, kBackBelowKiB) << "idle " << idle << " KiB, with " << kClients << " clients "
                                  << busy << " KiB, after they left " << after << " KiB";
  RecordProperty("IdleKiB", static_cast<int>(idle));
  RecordProperty("BusyKiB", static_cast<int>(busy));
  RecordProperty("AfterKiB", static_cast<int>(after));

  // The daemon still serves, and still stops on SIGTERM.
  amspeer::Peer fresh;
  ASSERT_TRUE(fresh.ConnectLocal(unixPath));
  EXPECT_TRUE(fresh.ReadState(fresh.ownNetId));
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

TEST(DaemonMemory, ResidentSizeComesBackAfterAThousandHalfOpenTlsHandshakes) {
  if (!RaiseDescriptorLimit(4 * kClients + 256))
    GTEST_SKIP() << "the descriptor limit of this machine is below " << 4 * kClients + 256;
  // Room for every such peer in the route list.
  DaemonProcess d("<Value Name=\"MaxTransportPorts\" Type=\"DW\">2000</Value>");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  // The daemon serves once a local client is answered; its listeners are up by then. One full
  // session builds what TLS builds on first use.
  amspeer::Peer local;
  ASSERT_TRUE(local.ConnectLocal(d.Root() + "/sock/mvsyssrv.ams.sock"));
  ASSERT_TRUE(local.ReadState(local.ownNetId));
  ASSERT_TRUE(amspeer::ShortTlsSession(kUnroutedAddress, kTlsPort, true)) << d.Log();
  const long idle = ResidentKiB(d.Pid());

  std::vector<int> fds(kClients, -1);
  std::atomic<int> answered{0};
  std::vector<std::thread> connectors;
  for (int t = 0; t < kConnectors; ++t)
    connectors.emplace_back([&, t] {
      for (int i = t; i < kClients; i += kConnectors) {
        fds[i] = HalfOpenTlsHandshake(kUnroutedAddress, kTlsPort, 30000);
        if (fds[i] >= 0) answered++;
      }
    });
  for (auto& c : connectors) c.join();
  const long busy = ResidentKiB(d.Pid());
  for (int fd : fds)
    if (fd >= 0) close(fd);  // every peer leaves
  ASSERT_EQ(answered.load(), kClients) << d.Log();

  const long after = ResidentBelow(d.Pid(), kBackBelowKiB, 20000);
  EXPECT_LT(after, kBackBelowKiB) << "idle " << idle << " KiB, with " << kClients
                                  << " half-open handshakes " << busy << " KiB, after they left "
                                  << after << " KiB";
  RecordProperty("IdleKiB", static_cast<int>(idle));
  RecordProperty("BusyKiB", static_cast<int>(busy));
  RecordProperty("AfterKiB", static_cast<int>(after));

  // The daemon still completes a handshake, and still stops on SIGTERM.
  EXPECT_TRUE(amspeer::ShortTlsSession(kUnroutedAddress, kTlsPort, true));
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace

// Memory of the real daemon comes back after its clients leave: 1,000 local clients connect over
// the Unix socket at once (each connects a port and asks port 10000 for its state once), then all
// of them leave, and the daemon's resident size must fall back below 32 MiB within a bounded
// wait. Each local client costs the daemon a port with its threads and buffers while it is
// there; none of that may stay behind in the heap, in thread stacks or in caches.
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

}  // namespace

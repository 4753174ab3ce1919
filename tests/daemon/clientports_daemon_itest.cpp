// Ports of a client process (the library's blocking client over the local Unix socket) while the
// real daemon is killed and started again: a request in flight ends with an error, the ports
// learn that they were removed, the same port objects connect again once the daemon is back and
// are answered, and once they are gone nothing of the old or the new links stays in the client
// process, neither a thread nor a descriptor.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AmsPeer.h"
#include "DaemonProcess.h"
#include "ProcessEnd.h"
#include "TestSignal.h"
#include "ams/ads/AdsSync.h"
#include "ams/routerlink/AmsRouterLink.h"

namespace {

constexpr uint32_t kTimeoutMs = 3000;

// A blocking client that reports the removal of its port. It connects once it is whole.
class Client : public CAdsSync {
 public:
  Client() : CAdsSync(0, 0, "ClientPorts") {
    m_nTimeout = kTimeoutMs;
    AmsConnect(0xFFFF, 4096, 80);
  }
  ~Client() override { AmsDisconnect(); }
  void AmsOnSystemRemoved() override { removed_.Raise(); }
  // The removal of the port's present connection.
  bool WaitRemoved(int ms) { return removed_.WaitFor(connects_, std::chrono::milliseconds(ms)); }
  void Reconnect() {
    ++connects_;
    AmsConnect(0xFFFF, 4096, 80);
  }

 private:
  MvTestSignal removed_;  // raised at each removal
  int connects_ = 1;
};

// A port of this process that takes every frame and answers none.
class SilentPort : public CAmsR3Port {
 public:
  SilentPort() : CAmsR3Port(0, 0, "Silent", 0) { AmsConnect(0xFFFF, 4096, 80); }
  ~SilentPort() override { AmsDisconnect(); }
  void AmsReceive(AmsCmd*) override {}
};

// Port 10000 of the daemon answers the local clients (a raw peer first waits for the socket).
bool Served(const DaemonProcess& d) {
  amspeer::Peer p;
  if (!p.ConnectLocal(d.Root() + "/sock/mvsyssrv.ams.sock")) return false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < end;)
    if (p.ReadState(p.ownNetId, amspeer::kSysServicePort, 2000)) return true;
  return false;
}

TEST(DaemonClientPorts, PortsAcrossADaemonKillEndTheirRequestsConnectAgainAndLeaveNothing) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(Served(d)) << d.Log();
  ASSERT_EQ(MorvAmsSetUnixSocketAddress((d.Root() + "/sock/mvsyssrv.ams.sock").c_str()), 0u);
  g_router.ResetRuntimeCache();
  const std::set<std::string> threads = ProcEntries("/proc/self/task");
  const std::set<std::string> sockets = SocketDescriptors();
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Client>());
      ASSERT_TRUE(clients.back()->AmsPortConnected()) << i;
    }
    auto silent = std::make_unique<SilentPort>();
    ASSERT_TRUE(silent->AmsPortConnected());
    const AmsAddr_ nobody = silent->AmsGetAddr();
    const AmsAddr_ service{clients[0]->AmsGetNetId(), amspeer::kSysServicePort};
    uint16_t adsState = 0, deviceState = 0;
    ASSERT_EQ(0, clients[0]->AdsSyncReadStateReq(service, &adsState, &deviceState));

    // A request that nobody answers is in flight when the daemon is killed.
    auto inFlight = std::async(std::launch::async, [&] {
      uint8_t b[4];
      return clients[1]->AdsSyncReadReq(nobody, 1, 0, sizeof b, b);
    });
    ASSERT_EQ(kill(d.Pid(), SIGKILL), 0);
    EXPECT_EQ(d.Wait(10000), 128 + SIGKILL);
    for (auto& c : clients) EXPECT_TRUE(c->WaitRemoved(10000));
    ASSERT_EQ(inFlight.wait_for(std::chrono::milliseconds(kTimeoutMs + 10000)),
              std::future_status::ready);
    EXPECT_NE(0, inFlight.get());
    // Without its router a port takes no requests: each ends at once with an error.
    EXPECT_NE(0, clients[2]->AdsSyncReadStateReq(service, &adsState, &deviceState));
    silent.reset();

    ASSERT_EQ(unlink(d.PidFile().c_str()), 0);
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(Served(d)) << d.Log();
    for (auto& c : clients) {
      c->Reconnect();
      ASSERT_TRUE(c->AmsPortConnected());
      const AmsAddr_ again{c->AmsGetNetId(), amspeer::kSysServicePort};
      EXPECT_EQ(0, c->AdsSyncReadStateReq(again, &adsState, &deviceState));
    }
  }
  std::vector<pid_t> added = ThreadsBeyond(threads);
  EXPECT_TRUE(ThreadsEndWithin(added, 10000)) << added.size() << " threads still run";
  EXPECT_EQ(SocketDescriptors(), sockets);
  MorvAmsSetTcpLoopbackAddress(AF_INET, nullptr, 0);
  g_router.ResetRuntimeCache();
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(20000), 0) << d.Log();
}

}  // namespace

// The real daemon under hostile peers: many short TLS sessions from an address without a route
// while a routed peer and a local client keep being served, after which SIGTERM still ends the
// daemon; and frames with the AMS system flag from a local client and from a routed peer, which
// must not silence the port they name.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AmsPeer.h"
#include "DaemonProcess.h"

using namespace amspeer;

namespace {

constexpr const char* kRoutedAddress = "127.0.0.2";
constexpr const char* kRouteNetId = "10.0.0.2.1.1";
constexpr const char* kUnroutedAddress = "127.0.0.3";

class PeersDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    d.WriteRoute("Peer", kRoutedAddress, kRouteNetId);
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
    // The local client over the Unix socket; its port tells the daemon's NetId.
    std::string path = d.Root() + "/sock/mvsyssrv.ams.sock";
    ASSERT_TRUE(local.ConnectLocal(path));
    memcpy(daemonNetId, local.ownNetId, 6);
    ASSERT_TRUE(routed.Attach(DialTcp(kRoutedAddress, 48898)));
    uint8_t routeId[6];
    ParseNetId(kRouteNetId, routeId);
    routed.SetSource(routeId, 30000);
  }
  void TearDown() override {
    if (HasFailure()) printf("%s\n", d.Log().c_str());
  }
  void StopWithSigterm() {
    ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
    EXPECT_EQ(d.Wait(), 0) << "the daemon did not end on SIGTERM";
  }

  DaemonProcess d{"<Value Name=\"EnableTcpErrorLogging\" Type=\"DW\">1</Value>"};
  Peer local, routed;
  uint8_t daemonNetId[6] = {};
};

TEST_F(PeersDaemon, ShortTlsSessionsOfAnUnroutedPeerBlockNobody) {
  ASSERT_TRUE(local.ReadState(daemonNetId));
  ASSERT_TRUE(routed.ReadState(daemonNetId));

  // Several clients of one address without a route open TLS sessions to 8016 and end them at
  // once, half after a full handshake, half before one.
  constexpr int kThreads = 4;
  constexpr int kSessions = 150;
  std::atomic<int> done{0}, handshakes{0};
  std::vector<std::thread> hostile;
  for (int t = 0; t < kThreads; ++t)
    hostile.emplace_back([&, t] {
      for (int i = 0; i < kSessions; ++i) {
        bool full = (i + t) % 2 == 0;
        if (ShortTlsSession(kUnroutedAddress, 8016, full) && full) ++handshakes;
        ++done;
      }
    });
  // Meanwhile the routed peer and the local client are answered, and new connections of both
  // kinds are taken.
  int rounds = 0;
  while (done.load() < kThreads * kSessions) {
    ASSERT_TRUE(local.ReadState(daemonNetId)) << "local client after " << done << " sessions";
    ASSERT_TRUE(routed.ReadState(daemonNetId)) << "routed peer after " << done << " sessions";
    ++rounds;
  }
  for (auto& t : hostile) t.join();
  EXPECT_GT(handshakes.load(), 0);
  EXPECT_GT(rounds, 0);

  Peer local2, routed2;
  ASSERT_TRUE(local2.Attach(DialUnix(d.Root() + "/sock/mvsyssrv.ams.sock")));
  ASSERT_TRUE(local2.ConnectPort());
  EXPECT_TRUE(local2.ReadState(daemonNetId));
  EXPECT_TRUE(local.ReadState(daemonNetId));
  EXPECT_TRUE(routed.ReadState(daemonNetId));
  StopWithSigterm();
}

TEST_F(PeersDaemon, SystemFlagFramesFromConnectionsDoNotSilenceThePort) {
  // Command 2 (stop) and 4 (disable) as router notices, from a local client and from a routed
  // peer: dropped, so that port 10000 goes on answering.
  uint32_t invoke = 0x7000;
  for (Peer* p : {&local, &routed}) {
    for (uint16_t cmd : {uint16_t{2}, uint16_t{4}}) {
      SCOPED_TRACE(cmd);
      ASSERT_TRUE(p->SendFrame(daemonNetId, kSysServicePort, cmd, kFlagSystem, ++invoke));
      EXPECT_TRUE(p->ReadState(daemonNetId));
      EXPECT_TRUE(local.ReadState(daemonNetId));
    }
  }
  EXPECT_TRUE(d.WaitForLog("System command 4")) << d.Log();
  StopWithSigterm();
}

}  // namespace

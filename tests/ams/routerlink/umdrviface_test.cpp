// AMS ports on the local endpoint: a blocking-send port of this process registers over the link
// socket (both channels share it), sends a request and receives the endpoint's echoed response;
// a port that the endpoint lets go leaves no thread or descriptor of its link behind.
#include "ams/routerlink/UmDrvIFace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FakeEndpoint.h"
#include "ams/ports/AmsSyncPort.h"
#include "ams/routerlink/AmsRouterLink.h"
#include "ams/routerlink/DrvControl.h"
#include "tests/ProcessEnd.h"
#include "tests/TestSignal.h"

namespace {
// A port that reports the endpoint's removal notice. It connects once it is whole, so that its
// receive thread never meets a part still being built.
class RemovalPort : public CAmsR3Port {
 public:
  RemovalPort() : CAmsR3Port(0, 0, "UmRemoved", 0) { AmsConnect(0xFFFF, 4096, 80); }
  ~RemovalPort() override { AmsDisconnect(); }
  void AmsOnSystemRemoved() override { removed_.Raise(); }
  bool WaitRemoved(int ms) { return removed_.WaitFor(1, std::chrono::milliseconds(ms)); }

 private:
  MvTestSignal removed_;
};

class UmDrvIFaceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    MorvAmsSetTcpLoopbackAddress(AF_INET, nullptr, 0);
    g_router.ResetRuntimeCache();
  }
};

TEST_F(UmDrvIFaceTest, PortRegistersAndRoundTripsOverTheEndpoint) {
  FakeEndpoint ep(false);
  ASSERT_EQ(MorvAmsSetUnixSocketAddress(ep.Path().c_str()), 0u);
  g_router.ResetRuntimeCache();
  ASSERT_TRUE(IsMvOsUmRuntime());
  {
    CDrvControl probe;
    EXPECT_STREQ(probe.GetIFace()->GetRouterName(), "MvLoopback");
  }

  CAmsSyncPort port(0, 1, "UmTest");
  ASSERT_TRUE(port.AmsPortConnected());
  const AmsAddr_ own = port.AmsGetAddr();
  EXPECT_EQ(memcmp(&own.netId, kNetId, 6), 0);
  EXPECT_EQ(own.port, 30001);

  std::vector<uint8_t> buf(64, 0);
  auto* f = reinterpret_cast<AmsCmd*>(buf.data());
  f->head.target = AmsAddr_(own.netId, 851);
  f->head.source = own;
  f->head.cmdId = 2;
  f->head.stateFlags = 4;
  f->head.cbData = 12;
  EXPECT_EQ(port.AmsSyncSend(f, 5000, static_cast<uint32_t>(buf.size())), 0);
  EXPECT_EQ(f->head.stateFlags & 1, 1);
  EXPECT_EQ(f->head.source.port, 851);
  EXPECT_EQ(port.AmsDisconnect(), 1);
}

// The endpoint lets a connected port go, by closing the connection (the daemon killed or
// restarted) or by removing the port while the connection stays: the port learns it, and once the
// port is gone nothing of its link stays, neither the link's threads nor its socket. Every thread
// the port brought along ends, and the sockets are those of before.
TEST_F(UmDrvIFaceTest, APortTheEndpointLetGoLeavesNoThreadOrDescriptorOfItsLink) {
  FakeEndpoint ep(false);
  ASSERT_EQ(MorvAmsSetUnixSocketAddress(ep.Path().c_str()), 0u);
  g_router.ResetRuntimeCache();
  ASSERT_TRUE(IsMvOsUmRuntime());
  AmsNetId_ id;
  ASSERT_TRUE(GetMvOsUmRuntimeNetId(id));
  // The endpoint closes its side of a connection on its own thread: the sockets are compared
  // once it has closed all of them.
  ASSERT_TRUE(ep.WaitAllClosed(10000));
  const std::set<std::string> threads = ProcEntries("/proc/self/task");
  const std::set<std::string> sockets = SocketDescriptors();

  for (bool remove : {false, true}) {
    for (int round = 0; round < 2; ++round) {
      auto port = std::make_unique<RemovalPort>();
      ASSERT_TRUE(port->AmsPortConnected()) << remove << round;
      if (remove)
        ep.RemovePort();
      else
        ep.DropClients();
      ASSERT_TRUE(port->WaitRemoved(10000)) << remove << round;
      port.reset();
    }
  }
  std::vector<pid_t> added = ThreadsBeyond(threads);
  EXPECT_TRUE(ThreadsEndWithin(added, 10000)) << added.size() << " threads still run";
  EXPECT_TRUE(ep.WaitAllClosed(10000)) << "a connection of the port stays open";
  EXPECT_EQ(SocketDescriptors(), sockets);
}

TEST_F(UmDrvIFaceTest, RequestsWithoutALinkSocket) {
  CUmDrvIFace iface;
  unsigned n = 0;
  uint8_t frame[32] = {};
  EXPECT_EQ(iface.Write(frame, 32, &n, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(iface.Read(frame, 32, &n, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(iface.IoControl(0x123, nullptr, 0, nullptr, 0, &n, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(iface.IoControl(0x222222, frame, 0x100000000ul, frame, 4, &n, nullptr), 0x80070057u);
  EXPECT_EQ(iface.CancelIo(), 1u);
}
}  // namespace

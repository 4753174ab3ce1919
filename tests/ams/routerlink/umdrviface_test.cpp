// AMS ports on the local endpoint: a blocking-send port of this process registers over the link
// socket (both channels share it), sends a request and receives the endpoint's echoed response.
#include "ams/routerlink/UmDrvIFace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeEndpoint.h"
#include "ams/routerlink/AmsRouterLink.h"
#include "ams/ports/AmsSyncPort.h"
#include "ams/routerlink/DrvControl.h"

namespace {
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

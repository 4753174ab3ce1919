// The local router link against a small endpoint served by the test itself (a Unix socket or
// loopback TCP speaking the AMS/TCP prefix): endpoint configuration, port registration, frames
// in both directions, local queries, oversized frames, protocol violations and link loss.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FakeEndpoint.h"
#include "TestSignal.h"
#include "ams/routerlink/AmsRouterLink.h"
#include "ams/routerlink/AmsTcpClientSocket.h"
#include "platform/OsUserFault.h"

namespace {

std::vector<uint8_t> Frame(uint16_t port, uint32_t dataLen) {
  std::vector<uint8_t> f(32 + dataLen, 0x5A);
  AmsHead h{};
  memcpy(&h.target.netId, kNetId, 6);
  h.target.port = 851;
  memcpy(&h.source.netId, kNetId, 6);
  h.source.port = port;
  h.cmdId = 2;
  h.stateFlags = 4;
  h.cbData = dataLen;
  h.errCode = 0;
  h.invokeId = 9;
  memcpy(f.data(), &h, 32);
  return f;
}

class RouterLinkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    g_router.ResetRuntimeCache();
    MorvAmsSetTcpLoopbackAddress(AF_INET, nullptr, 0);  // back to "no endpoint"
  }
};

TEST_F(RouterLinkTest, UmAddressForms) {
  struct Case {
    const char* text;
    uint32_t rc;
    unsigned short port;
  } cases[] = {
      {"ux:/var/run/ams/mvsyssrv.ams.sock:851", 0, 851},
      {"127.0.0.1:48898:851", 0, 851},
      {"127.0.0.1:0:851", 1803, 0},
      {"127.0.0.1:48898:65535", 1803, 0},
      {"no-colon", 1793, 0},
      {":48898:851", 1793, 0},
      {"host.example:48898:851", 1803, 0},
      {"ux::851", 1803, 0},
      {"ux:/p:0", 1803, 0},
  };
  for (const Case& c : cases) {
    unsigned short port = 0;
    EXPECT_EQ(MorvAmsSetUmAddress(c.text, port), c.rc) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  unsigned short port = 0;
  EXPECT_EQ(MorvAmsSetUmAddress(nullptr, port), 1803u);
  EXPECT_EQ(MorvAmsSetTcpLoopbackAddress(10, "127.0.0.1", 1), 1803u);
  EXPECT_EQ(MorvAmsSetTcpLoopbackAddress(AF_INET, "127.0.0.1", 0), 1803u);
}

TEST_F(RouterLinkTest, NoEndpointMeansTheDevice) {
  g_router.ResetRuntimeCache();
  EXPECT_FALSE(IsMvOsUmRuntime());
}

TEST_F(RouterLinkTest, QueriesOverLoopbackTcp) {
  FakeEndpoint ep(true);
  ASSERT_EQ(MorvAmsSetTcpLoopbackAddress(AF_INET, "127.0.0.1", ep.Port()), 0u);
  g_router.ResetRuntimeCache();
  EXPECT_TRUE(IsMvOsUmRuntime());
  AmsNetId_ id;
  ASSERT_TRUE(GetMvOsUmRuntimeNetId(id));
  EXPECT_EQ(memcmp(&id, kNetId, 6), 0);
  int before = ep.connections.load();
  ASSERT_TRUE(GetMvOsUmRuntimeNetId(id));  // cached: no further connection
  EXPECT_EQ(ep.connections.load(), before);
}

TEST_F(RouterLinkTest, RegistersAPortAndExchangesFrames) {
  FakeEndpoint ep(false);
  ASSERT_EQ(MorvAmsSetUnixSocketAddress(ep.Path().c_str()), 0u);
  g_router.ResetRuntimeCache();
  EXPECT_TRUE(IsMvOsUmRuntime());

  AmsRegisterR3PortIn in(0, "test", 0, 0);
  AmsRegisterR3PortOut out{};
  CAmsTcpClientSocket* rx = nullptr;
  ASSERT_EQ(g_router.RegisterPort(&in, &out, &rx), 0u);
  EXPECT_EQ(out.port, 30001);
  EXPECT_EQ(out.result, 0);
  const uint16_t port = out.port;
  AmsRegisterR3PortIn second(out.port, "test", 1, 0);
  second.flags |= 0x80000000u;
  CAmsTcpClientSocket* tx = nullptr;
  ASSERT_EQ(g_router.RegisterPort(&second, &out, &tx), 0u);
  EXPECT_EQ(tx, rx);  // both channels share one link socket
  CAmsTcpClientSocket* none = nullptr;
  EXPECT_EQ(g_router.RegisterPort(&second, &out, &none), AMS_LINK_ERR_NO_FIRST_REGISTRATION);
  EXPECT_EQ(none, nullptr);

  auto f = Frame(port, 100);
  ASSERT_EQ(rx->AmsSend(reinterpret_cast<AmsCmd*>(f.data()), static_cast<uint32_t>(f.size())), 0u);
  EXPECT_EQ(rx->AmsSend(reinterpret_cast<AmsCmd*>(f.data()), 40), 1797u);
  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(rx->AmsReceive(buf.data(), 4096), f.size());
  AmsHead h;
  memcpy(&h, buf.data(), 32);
  EXPECT_EQ(h.target.port, port);
  EXPECT_EQ(h.source.port, 851);

  // A frame larger than the reader's buffer: status 4 with its length, then whole.
  auto big = Frame(port, 3000);
  ASSERT_EQ(rx->AmsSend(reinterpret_cast<AmsCmd*>(big.data()), static_cast<uint32_t>(big.size())),
            0u);
  std::vector<uint8_t> small(1000);
  ASSERT_EQ(rx->AmsReceive(small.data(), 1000), AMS_LINK_READ_TOO_SMALL);
  uint32_t need;
  memcpy(&need, small.data(), 4);
  EXPECT_EQ(need, big.size());
  EXPECT_EQ(rx->AmsReceive(buf.data(), 4096), big.size());

  // The endpoint drops the connection: the reader sees the link gone.
  ep.DropClients();
  EXPECT_EQ(rx->AmsReceive(buf.data(), 4096), AMS_LINK_READ_GONE);
  g_router.UnregisterPort(rx);
  rx->Release();
  tx->Release();
}

// A port that sends its last frame and unregisters at once (a child that answers and opens a new
// port) still gets the frame out: the link ends only once the send thread has written it, also
// when that thread was held between taking the frame from its queue and writing it.
TEST_F(RouterLinkTest, UnregisterAfterTheLastFrameStillSendsIt) {
  FakeEndpoint ep(false);
  ASSERT_EQ(MorvAmsSetUnixSocketAddress(ep.Path().c_str()), 0u);
  g_router.ResetRuntimeCache();
  AmsRegisterR3PortIn in(0, "test", 0, 0);
  AmsRegisterR3PortOut out{};
  CAmsTcpClientSocket* link = nullptr;
  ASSERT_EQ(g_router.RegisterPort(&in, &out, &link), 0u);
  const int fd = link->GetDescriptor();
  // The send thread is held where it writes the frame; the hold ends early should the link be
  // shut under it, which is the fault.
  MvTestSignal held;
  std::atomic<bool> shutUnderTheSend{false};
  OsUserScriptDescriptor(fd, {OsUserScriptStep::Hold(OS_FAULT_SEND, [&] {
                            held.Raise();
                            pollfd p{fd, 0, 0};
                            shutUnderTheSend = poll(&p, 1, 500) == 1 && (p.revents & POLLHUP);
                          })});
  auto f = Frame(out.port, 16);
  ASSERT_EQ(link->AmsSend(reinterpret_cast<AmsCmd*>(f.data()), static_cast<uint32_t>(f.size())),
            0u);
  ASSERT_TRUE(held.WaitFor());
  g_router.UnregisterPort(link);
  EXPECT_FALSE(shutUnderTheSend.load());
  ASSERT_TRUE(ep.WaitAllClosed(10000));
  EXPECT_EQ(ep.frames.load(), 1);
  OsUserScriptClear();
  link->Release();
}

TEST_F(RouterLinkTest, ProtocolViolationsFailTheRegistration) {
  for (int variant = 0; variant < 2; ++variant) {
    FakeEndpoint ep(false);
    ep.badConnectAnswer = variant == 0;
    ep.closeAfterConnect = variant == 1;
    if (variant == 1) ep.badConnectAnswer = true;
    ASSERT_EQ(MorvAmsSetUnixSocketAddress(ep.Path().c_str()), 0u);
    AmsRegisterR3PortIn in(0, "test", 0, 0);
    AmsRegisterR3PortOut out{};
    CAmsTcpClientSocket* s = nullptr;
    EXPECT_EQ(g_router.RegisterPort(&in, &out, &s), 13u) << variant;
    EXPECT_EQ(s, nullptr);
  }
}

TEST_F(RouterLinkTest, RefusedEndpointFailsWith13) {
  char dir[] = "/tmp/mvlinkXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/none.sock";
  ASSERT_EQ(MorvAmsSetUnixSocketAddress(path.c_str()), 0u);
  AmsRegisterR3PortIn in(0, "test", 0, 0);
  AmsRegisterR3PortOut out{};
  CAmsTcpClientSocket* s = nullptr;
  EXPECT_EQ(g_router.RegisterPort(&in, &out, &s), 13u);
  rmdir(dir);
}
}  // namespace

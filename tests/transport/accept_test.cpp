// Accepting peers on the owner's listeners (ephemeral ports on loopback): a remote router with a
// route (127.0.0.2) talks ADS over the accepted connection, an unknown plain peer is closed,
// loopback and Unix-socket clients become local client ports with the local commands, and
// loopback is refused when the settings say so.
#include <memory>

#include "RouteTestSupport.h"
#include "tests/FreePort.h"
#include "transport/TcpIpConnection.h"

using namespace routetest;
using porttest::MakeFrame;
using porttest::RecordingPort;

namespace {

uint16_t FreePort() { return MvHeldTcpPort(); }

class AcceptTest : public RouteFixture {
 protected:
  void TearDown() override {
    if (HasFailure())
      for (auto& e : service.events) printf("event %s\n", e.c_str());
    for (int fd : fds) close(fd);
    if (owner) {
      owner->RemoveServerSockets();
      owner->RemoveClientSockets();
      owner->RemoveLocalPorts();
      owner.reset();
    }
    rec.reset();
    RouteFixture::TearDown();
  }
  void Start(const std::string& routes) {
    SetDword("EnableTcpErrorLogging", 1);
    WriteRoutes(routes);
    owner = std::make_unique<CTcpIpConnection>(&service);
    tcpPort = FreePort();
    owner->SetListenPorts(tcpPort, FreePort());
    ASSERT_EQ(owner->OnCreate(), 0);
    ASSERT_TRUE(service.waitEvent.load());
    rec = std::make_unique<RecordingPort>();
    rec->echo = true;
    ASSERT_EQ(rec->AmsConnect(0, 4096, 80), 1);
  }
  int Connect(const char* from) {
    int fd = ConnectFrom(from, "127.0.0.1", tcpPort);
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
  // An ADS request to the echo port and its answer on the same connection.
  bool RoundTrip(int fd, const AmsNetId_& source) {
    auto request = Prefixed(
        0, MakeFrame(rec->AmsGetAddr(), AmsAddr_(source, 30000), 2, AMSCMDSF_ADSCMD, 12, 0x5A, 42));
    if (!SendAll(fd, request.data(), request.size())) return false;
    AMS_TCP_HEADER h{};
    std::vector<uint8_t> answer;
    if (!ReadUnit(fd, h, answer)) return false;
    const AmsHead& a = porttest::Head(answer);
    return a.invokeId == 42 && (a.stateFlags & AMSCMDSF_RESPONSE) && a.target.netId == source;
  }

  std::unique_ptr<CTcpIpConnection> owner;
  std::unique_ptr<RecordingPort> rec;
  uint16_t tcpPort = 0;
  std::vector<int> fds;
};

const char* kPeerRoute =
    "<Route><Name>Peer</Name><Address>127.0.0.2</Address><NetId>10.0.0.2.1.1</NetId>"
    "<Type>TCP_IP</Type></Route>";

TEST_F(AcceptTest, RoutedPeerIsAnsweredOnItsOwnConnection) {
  Start(kPeerRoute);
  int fd = Connect("127.0.0.2");
  ASSERT_GE(fd, 0);
  AmsNetId_ peer;
  peer = "10.0.0.2.1.1";
  EXPECT_TRUE(RoundTrip(fd, peer));
  EXPECT_TRUE(RoundTrip(fd, peer));
}

TEST_F(AcceptTest, UnknownPlainPeerIsClosed) {
  Start(kPeerRoute);
  int fd = Connect("127.0.0.3");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedWithin(fd, 3000));
  EXPECT_EQ(owner->RouteCount(), 1u);
}

TEST_F(AcceptTest, LoopbackClientGetsALocalPort) {
  Start("");
  int fd = Connect("127.0.0.1");
  ASSERT_GE(fd, 0);
  AMS_TCP_HEADER h{};
  std::vector<uint8_t> p;
  auto runtime = Prefixed(0x1003, {});
  ASSERT_TRUE(SendAll(fd, runtime.data(), runtime.size()));
  ASSERT_TRUE(ReadUnit(fd, h, p));
  EXPECT_EQ(h.command, 0x1003);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], 0);
  auto netId = Prefixed(0x1002, {0, 0, 0, 0});
  ASSERT_TRUE(SendAll(fd, netId.data(), netId.size()));
  ASSERT_TRUE(ReadUnit(fd, h, p));
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(AmsNetIdToString(*reinterpret_cast<AmsNetId_*>(p.data())), "5.1.2.3.1.1");
  auto connect = Prefixed(0x1000, {0, 0});
  ASSERT_TRUE(SendAll(fd, connect.data(), connect.size()));
  ASSERT_TRUE(ReadUnit(fd, h, p));
  EXPECT_EQ(h.command, 0x1000);
  ASSERT_EQ(p.size(), 8u);
  AmsAddr_ mine;
  memcpy(&mine, p.data(), 8);
  EXPECT_NE(mine.port, 0);
  // A frame from the client's port reaches the echo port and comes back.
  auto request = Prefixed(0, MakeFrame(rec->AmsGetAddr(), mine, 2, AMSCMDSF_ADSCMD, 4, 0, 9));
  ASSERT_TRUE(SendAll(fd, request.data(), request.size()));
  ASSERT_TRUE(ReadUnit(fd, h, p));
  EXPECT_EQ(porttest::Head(p).invokeId, 9u);
  EXPECT_EQ(owner->LocalPortCount(), 1u);
  // A second port connect on a connected port is no port connect: the connection closes.
  ASSERT_TRUE(SendAll(fd, connect.data(), connect.size()));
  EXPECT_TRUE(ClosedWithin(fd, 3000));
}

TEST_F(AcceptTest, LocalCommandWithWrongLengthClosesTheClient) {
  Start("");
  int fd = Connect("127.0.0.1");
  auto bad = Prefixed(0x1002, {0, 0});
  ASSERT_TRUE(SendAll(fd, bad.data(), bad.size()));
  EXPECT_TRUE(ClosedWithin(fd, 3000));
}

TEST_F(AcceptTest, LoopbackIsRefusedWhenDisabled) {
  SetDword("DisableAmsTcpLoopback", 1);
  Start("");
  int fd = Connect("127.0.0.1");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedWithin(fd, 3000));
  EXPECT_EQ(owner->LocalPortCount(), 0u);
}

TEST_F(AcceptTest, UnixSocketClientsAreLocalAndLoopbackIsThenRefused) {
  service.unixPath = dir + "/mvsyssrv.ams.sock";
  Start("");
  EXPECT_TRUE(owner->HasUnixListener());
  EXPECT_EQ(std::string(owner->GetAmsTcpLoopbackAddress()), "us:" + service.unixPath);
  int fd = ConnectUnix(service.unixPath);
  ASSERT_GE(fd, 0);
  fds.push_back(fd);
  auto connect = Prefixed(0x1000, {0, 0});
  ASSERT_TRUE(SendAll(fd, connect.data(), connect.size()));
  AMS_TCP_HEADER h{};
  std::vector<uint8_t> p;
  ASSERT_TRUE(ReadUnit(fd, h, p));
  EXPECT_EQ(h.command, 0x1000);
  int tcp = Connect("127.0.0.1");
  ASSERT_GE(tcp, 0);
  EXPECT_TRUE(ClosedWithin(tcp, 3000));
}

TEST_F(AcceptTest, SecondConnectionOfAFreshConnectedRouteIsDropped) {
  Start(kPeerRoute);
  int first = Connect("127.0.0.2");
  AmsNetId_ peer;
  peer = "10.0.0.2.1.1";
  ASSERT_TRUE(RoundTrip(first, peer));
  int second = Connect("127.0.0.2");
  EXPECT_TRUE(ClosedWithin(second, 3000));
  EXPECT_TRUE(RoundTrip(first, peer));
}

TEST_F(AcceptTest, HostRouterGetsTheLocalClientsBytesAndAnswersUnchanged) {
  uint16_t hostPort = 0;
  int host = Listen("127.0.0.1", hostPort);
  ASSERT_GE(host, 0);
  fds.push_back(host);
  SetText("AmsHostIp", "127.0.0.1");
  WriteRoutes("");
  owner = std::make_unique<CTcpIpConnection>(&service);
  tcpPort = FreePort();
  owner->SetListenPorts(tcpPort, FreePort());
  owner->SetHostRouterPort(hostPort);
  ASSERT_EQ(owner->OnCreate(), 0);
  int fd = Connect("127.0.0.1");
  ASSERT_GE(fd, 0);
  int link = AcceptWithin(host, 5000);
  ASSERT_GE(link, 0);
  fds.push_back(link);
  // Every unit of the client goes to the host with its prefix, local commands included.
  auto runtime = Prefixed(0x1003, {});
  auto connect = Prefixed(0x1000, {0x34, 0x12});
  ASSERT_TRUE(SendAll(fd, runtime.data(), runtime.size()));
  ASSERT_TRUE(SendAll(fd, connect.data(), connect.size()));
  AMS_TCP_HEADER h{};
  std::vector<uint8_t> p;
  ASSERT_TRUE(ReadUnit(link, h, p));
  EXPECT_EQ(h.command, 0x1003);
  EXPECT_EQ(p.size(), 0u);
  ASSERT_TRUE(ReadUnit(link, h, p));
  EXPECT_EQ(h.command, 0x1000);
  EXPECT_EQ(p, (std::vector<uint8_t>{0x34, 0x12}));
  // What the host sends reaches the client byte for byte.
  std::vector<uint8_t> answer = {0x00, 0x10, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(SendAll(link, answer.data(), answer.size()));
  std::vector<uint8_t> got(answer.size());
  ASSERT_TRUE(ReadExact(fd, got.data(), got.size()));
  EXPECT_EQ(got, answer);
}

}  // namespace

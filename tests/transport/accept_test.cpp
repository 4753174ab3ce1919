// Accepting peers on the owner's listeners (ephemeral ports on loopback): a remote router with a
// route (127.0.0.2) talks ADS over the accepted connection, an unknown plain peer is closed,
// loopback and Unix-socket clients become local client ports with the local commands, the
// service hears of each that leaves, and loopback is refused when the settings say so. Hostile
// peers: short TLS sessions of an unrouted address while routed and local peers are served,
// frames with the system flag, and clients that leave a unit half sent, and a large frame that
// arrives slowly.
#include <algorithm>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "RouteTestSupport.h"
#include "TlsTestPeer.h"
#include "WatchedConnection.h"
#include "daemon/AmsPeer.h"
#include "platform/OsUserClock.h"
#include "tests/FreePort.h"
#include "transport/TcpIpConnection.h"
#include "transport/udp/AmsUdpSocket.h"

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
    owner = std::make_unique<CWatchedTcpIpConnection>(&service);
    tcpPort = FreePort();
    tlsPort = FreePort();
    owner->SetListenPorts(tcpPort, tlsPort);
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
  // An ADS request to the echo port and its answer on the same connection (within the bound of
  // a local client's, for a machine loaded with the handshakes of other clients).
  bool RoundTrip(int fd, const AmsNetId_& source) {
    auto request = Prefixed(
        0, MakeFrame(rec->AmsGetAddr(), AmsAddr_(source, 30000), 2, AMSCMDSF_ADSCMD, 12, 0x5A, 42));
    if (!SendAll(fd, request.data(), request.size())) return false;
    AMS_TCP_HEADER h{};
    std::vector<uint8_t> answer;
    if (!ReadUnit(fd, h, answer, 10000)) return false;
    const AmsHead& a = porttest::Head(answer);
    return a.invokeId == 42 && (a.stateFlags & AMSCMDSF_RESPONSE) && a.target.netId == source;
  }

  std::unique_ptr<CWatchedTcpIpConnection> owner;
  std::unique_ptr<RecordingPort> rec;
  // The local commands 0x1003 and an echoed frame of a connected local client.
  bool LocalRoundTrip(int fd, const AmsAddr_& mine, uint32_t invoke) {
    auto request = Prefixed(0, MakeFrame(rec->AmsGetAddr(), mine, 2, AMSCMDSF_ADSCMD, 4, 0,
                                         invoke));
    if (!SendAll(fd, request.data(), request.size())) return false;
    AMS_TCP_HEADER h{};
    std::vector<uint8_t> p;
    if (!ReadUnit(fd, h, p, 10000)) return false;
    return porttest::Head(p).invokeId == invoke;
  }
  // Asks for a port on the client connection fd (the port request 0x1000); its address in mine.
  bool RequestPort(int fd, AmsAddr_& mine) {
    auto connect = Prefixed(0x1000, {0, 0});
    AMS_TCP_HEADER h{};
    std::vector<uint8_t> p;
    if (fd < 0 || !SendAll(fd, connect.data(), connect.size()) || !ReadUnit(fd, h, p) ||
        h.command != 0x1000 || p.size() != 8)
      return false;
    memcpy(&mine, p.data(), 8);
    return true;
  }
  // A loopback client with a connected port; its address in mine.
  int LocalClient(AmsAddr_& mine) {
    int fd = Connect("127.0.0.1");
    return RequestPort(fd, mine) ? fd : -1;
  }

  // Started with the route of the peer at 127.0.0.2 (NetId 10.0.0.2.1.1): that peer and a local
  // client connected, with the client's address.
  struct PeerAndClient {
    AmsNetId_ peer;
    int routed = -1;
    int local = -1;
    AmsAddr_ mine;
  };
  void StartWithPeerAndClient(PeerAndClient& c);

  uint16_t tcpPort = 0;
  uint16_t tlsPort = 0;
  std::vector<int> fds;
};

// Connections wait for the rest of a half-received unit on the test clock, a minute of it
// (MV_PARTIAL_RECEIVE_MS) after their last byte: `count` of them wait on that deadline now.
bool PartialReceiveWaits(int count) {
  const uint64_t at = OsUserClockMs() + MV_PARTIAL_RECEIVE_MS;
  return WaitFor([&] { return OsUserTestClockWaitsAt(at) == count; });
}

const char* kPeerRoute =
    "<Route><Name>Peer</Name><Address>127.0.0.2</Address><NetId>10.0.0.2.1.1</NetId>"
    "<Type>TCP_IP</Type></Route>";

void AcceptTest::StartWithPeerAndClient(PeerAndClient& c) {
  ASSERT_NO_FATAL_FAILURE(Start(kPeerRoute));
  c.peer = "10.0.0.2.1.1";
  c.routed = Connect("127.0.0.2");
  ASSERT_GE(c.routed, 0);
  c.local = LocalClient(c.mine);
  ASSERT_GE(c.local, 0);
}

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

// A client that leaves is taken out of the owner's list either by its own thread as its
// connection ends or, when the next client connects first, by that client's adoption; a client
// served and gone before the accepting thread listed its port, by its own adoption. The service
// hears of every one of them, once. (On a loaded machine the last two happen now and then.)
TEST_F(AcceptTest, EveryLocalClientThatLeavesIsReportedGoneOnceWhileOthersConnect) {
  Start("");
  constexpr int kClients = 200;
  std::vector<uint64_t> left;  // a port number may come round again
  for (int i = 0; i < kClients; ++i) {
    AmsAddr_ mine;
    int fd = Connect("127.0.0.1");
    ASSERT_TRUE(RequestPort(fd, mine)) << "client " << i;
    fds.pop_back();
    close(fd);  // the next client connects at once
    left.push_back(mine.AsInt64());
  }
  EXPECT_TRUE(service.WaitForGone(left.size(), 10000));
  std::vector<uint64_t> gone;
  {
    std::lock_guard<std::mutex> lk(service.m);
    for (const AmsAddr_& a : service.gone) gone.push_back(a.AsInt64());
  }
  std::sort(left.begin(), left.end());
  std::sort(gone.begin(), gone.end());
  std::vector<uint64_t> unreported, twice;
  std::set_difference(left.begin(), left.end(), gone.begin(), gone.end(),
                      std::back_inserter(unreported));
  std::set_difference(gone.begin(), gone.end(), left.begin(), left.end(),
                      std::back_inserter(twice));
  EXPECT_EQ(unreported.size(), 0u) << "clients never reported gone";
  EXPECT_EQ(twice.size(), 0u) << "reports of no client or of one twice";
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
  AmsAddr_ mine;
  EXPECT_TRUE(RequestPort(fd, mine));
  int tcp = Connect("127.0.0.1");
  ASSERT_GE(tcp, 0);
  EXPECT_TRUE(ClosedWithin(tcp, 3000));
}

// A frame flagged for UDP goes out as a datagram only from a route connection, to the route's
// address. A local client port has no such address: it writes such a frame, typically the answer
// to its client's UDP request that came back as a datagram, to its client like any other. Sent as
// a datagram to the empty address, the answer was lost, and it came back to the daemon's own UDP
// socket, which took it in again whenever a route points at the loopback address: it then
// circled without end.
TEST_F(AcceptTest, ALocalClientGetsFramesFlaggedForUdpOverItsOwnConnection) {
  service.unixPath = dir + "/mvsyssrv.ams.sock";
  Start("");
  owner->SetUdpPorts(MvFreeUdpPort(), MvFreeUdpPort());
  int fd = ConnectUnix(service.unixPath);
  ASSERT_GE(fd, 0);
  fds.push_back(fd);
  AmsAddr_ client;
  ASSERT_TRUE(RequestPort(fd, client));
  AMS_TCP_HEADER h{};
  std::vector<uint8_t> p;

  std::vector<uint8_t> answer =
      MakeFrame(client, rec->AmsGetAddr(), 2,
                AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE | MV_AMS_STATE_UDP, 8, 0x31, 77);
  ASSERT_TRUE(rec->Send(answer));
  ASSERT_TRUE(ReadUnit(fd, h, p, 10000));
  EXPECT_EQ(h.command, 0);
  EXPECT_EQ(p, answer);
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
  owner = std::make_unique<CWatchedTcpIpConnection>(&service);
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

TEST_F(AcceptTest, ShortTlsSessionsOfAnUnroutedPeerLeaveListenersAndTeardownFree) {
  PeerAndClient pc;
  ASSERT_NO_FATAL_FAILURE(StartWithPeerAndClient(pc));
  ASSERT_TRUE(RoundTrip(pc.routed, pc.peer));
  // Clients of one address without a TLS route end their sessions at once, half of them after
  // a full handshake; a dying one must never be taken for a route of that address.
  std::atomic<int> done{0};
  std::vector<std::thread> hostile;
  for (int t = 0; t < 3; ++t)
    hostile.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        amspeer::ShortTlsSession("127.0.0.3", tlsPort, (i + t) % 2 == 0);
        ++done;
      }
    });
  uint32_t invoke = 100;
  // A failure ends the requests, not the test: the sessions' threads are joined first.
  bool answered = true;
  while (answered && done.load() < 180) {
    if (!RoundTrip(pc.routed, pc.peer)) {
      ADD_FAILURE() << "the routed peer unanswered after " << done.load() << " sessions";
      answered = false;
    } else if (!LocalRoundTrip(pc.local, pc.mine, ++invoke)) {
      ADD_FAILURE() << "the local client unanswered after " << done.load() << " sessions";
      answered = false;
    }
  }
  for (auto& t : hostile) t.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(RoundTrip(pc.routed, pc.peer));
  AmsAddr_ mine2;
  int local2 = LocalClient(mine2);
  ASSERT_GE(local2, 0);
  EXPECT_TRUE(LocalRoundTrip(local2, mine2, ++invoke));
  // The dead sessions left the route list; the teardown waits for no thread for ever.
  EXPECT_TRUE(owner->WaitRouteCount(1, 5000))
      << "the dead sessions are still listed: " << owner->RouteCount() << " routes";
  auto teardown = std::async(std::launch::async, [this] {
    owner->RemoveServerSockets();
    owner->RemoveClientSockets();
    owner->RemoveLocalPorts();
  });
  ASSERT_EQ(teardown.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  owner.reset();
}

TEST_F(AcceptTest, SystemFlagFramesFromLocalClientsAndRoutedPeersAreDropped) {
  PeerAndClient pc;
  ASSERT_NO_FATAL_FAILURE(StartWithPeerAndClient(pc));
  struct Case {
    int fd;
    AmsAddr_ source;
  };
  uint32_t invoke = 500;
  for (const Case& c : {Case{pc.local, pc.mine}, Case{pc.routed, AmsAddr_(pc.peer, 30000)}}) {
    for (uint16_t cmd : {uint16_t{2}, uint16_t{3}, uint16_t{4}}) {
      SCOPED_TRACE(cmd);
      size_t before = rec->Frames().size();
      auto notice = Prefixed(0, MakeFrame(rec->AmsGetAddr(), c.source, cmd, AMSCMDSF_SYSCMD, 0, 0,
                                          ++invoke));
      ASSERT_TRUE(SendAll(c.fd, notice.data(), notice.size()));
      // The next request is echoed; the port saw it and nothing before it.
      auto request = Prefixed(0, MakeFrame(rec->AmsGetAddr(), c.source, 2, AMSCMDSF_ADSCMD, 4, 0,
                                           ++invoke));
      ASSERT_TRUE(SendAll(c.fd, request.data(), request.size()));
      AMS_TCP_HEADER h{};
      std::vector<uint8_t> p;
      ASSERT_TRUE(ReadUnit(c.fd, h, p));
      EXPECT_EQ(porttest::Head(p).invokeId, invoke);
      ASSERT_TRUE(rec->WaitFor(before + 1));
      auto frames = rec->Frames();
      ASSERT_EQ(frames.size(), before + 1);
      EXPECT_EQ(porttest::Head(frames.back()).invokeId, invoke);
    }
  }
  EXPECT_TRUE(service.HasEvent("System command 4"));
}

TEST_F(AcceptTest, HalfSentUnitsAreClosedAfterTheTimeOutWhileIdleAndPacedClientsStay) {
  OsUserTestClockScope clock;
  Start(kPeerRoute);
  AmsAddr_ idleAddr, mine;
  int idle = LocalClient(idleAddr);
  ASSERT_GE(idle, 0);
  int paced = LocalClient(mine);
  ASSERT_GE(paced, 0);
  // A local client and a routed peer stop half-way: in a prefix, and in a frame's body.
  int prefixOnly = Connect("127.0.0.1");
  const uint8_t runtime[6] = {0x03, 0x10, 0, 0, 0, 0};
  ASSERT_TRUE(SendAll(prefixOnly, runtime, 3));
  int routed = Connect("127.0.0.2");
  AmsNetId_ peer;
  peer = "10.0.0.2.1.1";
  auto request = Prefixed(
      0, MakeFrame(rec->AmsGetAddr(), AmsAddr_(peer, 30000), 2, AMSCMDSF_ADSCMD, 12, 0x5A, 7));
  ASSERT_TRUE(SendAll(routed, request.data(), 20));
  ASSERT_TRUE(PartialReceiveWaits(2));
  OsUserTestClockAdvance(MV_PARTIAL_RECEIVE_MS);
  EXPECT_TRUE(ClosedWithin(prefixOnly, 10000));
  EXPECT_TRUE(ClosedWithin(routed, 10000));
  EXPECT_TRUE(service.HasEvent("ProcessReceive() Error 10060"));
  // Frames that each arrive in two pieces within the time-out are served however long the
  // client goes on, and an idle client is never closed.
  uint32_t invoke = 900;
  for (int i = 0; i < 6; ++i) {
    auto f = Prefixed(0, MakeFrame(rec->AmsGetAddr(), mine, 2, AMSCMDSF_ADSCMD, 4, 0,
                                   ++invoke));
    ASSERT_TRUE(SendAll(paced, f.data(), 10));
    ASSERT_TRUE(PartialReceiveWaits(1)) << i;
    OsUserTestClockAdvance(MV_PARTIAL_RECEIVE_MS - 1);
    ASSERT_TRUE(SendAll(paced, f.data() + 10, f.size() - 10));
    AMS_TCP_HEADER h{};
    std::vector<uint8_t> p;
    ASSERT_TRUE(ReadUnit(paced, h, p)) << i;
    EXPECT_EQ(porttest::Head(p).invokeId, invoke);
  }
  EXPECT_TRUE(LocalRoundTrip(idle, idleAddr, ++invoke));
}

TEST_F(AcceptTest, LargeFrameTrickledOverManyTimeOutsIsServedOnItsRoute) {
  OsUserTestClockScope clock;
  Start(kPeerRoute);
  int routed = Connect("127.0.0.2");
  ASSERT_GE(routed, 0);
  AmsNetId_ peer;
  peer = "10.0.0.2.1.1";
  auto frame = Prefixed(0, MakeFrame(rec->AmsGetAddr(), AmsAddr_(peer, 30000), 2, AMSCMDSF_ADSCMD,
                                     1u << 20, 0x6B, 77));
  // 1 MiB in 16 pieces, each just within the time-out of the one before: the unit takes fifteen
  // times the time-out and the route stays open.
  const size_t pieces = 16;
  size_t step = (frame.size() + pieces - 1) / pieces;
  for (size_t off = 0; off < frame.size(); off += step) {
    size_t n = std::min(step, frame.size() - off);
    ASSERT_TRUE(SendAll(routed, frame.data() + off, n)) << off;
    if (off + n < frame.size()) {
      ASSERT_TRUE(PartialReceiveWaits(1)) << off;
      OsUserTestClockAdvance(MV_PARTIAL_RECEIVE_MS - 1);
    }
  }
  AMS_TCP_HEADER h{};
  std::vector<uint8_t> p;
  ASSERT_TRUE(ReadUnit(routed, h, p, 10000));
  EXPECT_EQ(porttest::Head(p).invokeId, 77u);
  EXPECT_EQ(p.size(), frame.size() - 6);
  EXPECT_FALSE(service.HasEvent("ProcessReceive() Error 10060"));
}

}  // namespace

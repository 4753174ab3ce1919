// Two connection owners on one router talk AMS over TLS: a route with a pre-shared key dials the
// other owner's TLS listener from 127.0.0.2, both ends exchange the session header, and frames
// travel inside the TLS session in both directions. An unknown TLS peer that names a NetId the
// local system owns is refused.
#include <memory>

#include "RouteTestSupport.h"
#include "WatchedConnection.h"
#include "tests/FreePort.h"
#include "transport/TcpIpConnection.h"

using namespace routetest;
using porttest::MakeFrame;
using porttest::RecordingPort;

namespace {

uint16_t FreePort() { return MvHeldTcpPort(); }

const char* kPsk = "<Psk><Identity>Station1</Identity><Pwd>pw</Pwd></Psk>";

class TlsRouteTest : public RouteFixture {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (auto& e : serverService.events) printf("server %s\n", e.c_str());
      for (auto& e : service.events) printf("dialer %s\n", e.c_str());
    }
    for (auto* o : {dialer.get(), server.get()})
      if (o) {
        o->RemoveServerSockets();
        o->RemoveClientSockets();
        o->RemoveLocalPorts();
      }
    dialer.reset();
    server.reset();
    sender.reset();
    echo.reset();
    RouteFixture::TearDown();
  }
  // The server owner: its own target directory, a TLS listener on an ephemeral port.
  void StartServer(const std::string& routes) {
    SetDword("EnableTcpErrorLogging", 1);
    std::filesystem::create_directories(dir + "/server");
    serverService.target = dir + "/server/";
    WriteFile(serverService.target + "StaticRoutes.xml",
              "<MvConfig><RemoteConnections>" + routes + "</RemoteConnections></MvConfig>");
    server = std::make_unique<CWatchedTcpIpConnection>(&serverService);
    tlsPort = FreePort();
    server->SetListenPorts(FreePort(), tlsPort);
    ASSERT_EQ(server->OnCreate(), 0);
    ASSERT_TRUE(server->HasTlsListener());
  }
  // The dialling owner with one TLS route named Server to the server's listener.
  void StartDialer(const std::string& netId) {
    WriteRoutes("<Route><Name>Server</Name><Address>127.0.0.1</Address>" + netId +
                "<Type>TCP_IP</Type><Tls>" + kPsk + "</Tls></Route>");
    dialer = std::make_unique<CWatchedTcpIpConnection>(&service);
    ASSERT_TRUE(dialer->LoadTcpIpConnections());
    CAmsTcpSocket* c = dialer->FindRoute("Server");
    ASSERT_NE(c, nullptr);
    c->SetPeerPorts(tlsPort, tlsPort);
    c->SetBindAddress("::FFFF:127.0.0.2");
    c->SocketRelease();
    sender = std::make_unique<RecordingPort>("Sender");
    echo = std::make_unique<RecordingPort>("Echo");
    echo->echo = true;
    sender->dispatch = false;
    ASSERT_EQ(sender->AmsConnect(0, 4096, 80), 1);
    ASSERT_EQ(echo->AmsConnect(0, 4096, 80), 1);
  }

  FakeService serverService;
  std::unique_ptr<CWatchedTcpIpConnection> server, dialer;
  std::unique_ptr<RecordingPort> sender, echo;
  uint16_t tlsPort = 0;
};

TEST_F(TlsRouteTest, PskRouteCarriesFramesThroughTheSession) {
  StartServer(
      "<Route><Name>Dialer</Name><Address>127.0.0.2</Address><NetId>10.0.0.2.1.1</NetId>"
      "<Type>TCP_IP</Type><Tls>" +
      std::string(kPsk) + "</Tls></Route>");
  // The dialler's route rewrites its NetId to the local one, so that the frame that arrives at
  // the server end is delivered to the echo port of this router.
  StartDialer("<NetId RemoteNetId=\"5.1.2.3.1.1\">10.0.0.9.1.1</NetId>");
  AmsNetId_ routeId;
  routeId = "10.0.0.9.1.1";
  for (uint32_t n : {12u, 40000u}) {
    SCOPED_TRACE(n);
    size_t before = sender->Frames().size();
    auto f = MakeFrame(AmsAddr_(routeId, echo->AmsGetAddr().port), sender->AmsGetAddr(), 2,
                       AMSCMDSF_ADSCMD, n, 0x42, 77);
    ASSERT_TRUE(sender->Send(f));
    ASSERT_TRUE(sender->WaitFor(before + 1, 10000));
    auto back = sender->Frames()[before];
    const AmsHead& h = porttest::Head(back);
    EXPECT_EQ(h.errCode, 0u);
    EXPECT_EQ(h.invokeId, 77u);
    EXPECT_EQ(h.cbData, n);
  }
  EXPECT_TRUE(echo->WaitFor(2));  // recorded after the echo has answered
}

TEST_F(TlsRouteTest, WrongKeyFailsTheDialAndTheSenderGetsError29) {
  StartServer(
      "<Route><Name>Dialer</Name><Address>127.0.0.2</Address><NetId>10.0.0.2.1.1</NetId>"
      "<Type>TCP_IP</Type><Tls><Psk><Identity>Station1</Identity><Pwd>other</Pwd></Psk></Tls>"
      "</Route>");
  StartDialer("<NetId>10.0.0.9.1.1</NetId>");
  AmsNetId_ routeId;
  routeId = "10.0.0.9.1.1";
  auto f = MakeFrame(AmsAddr_(routeId, 851), sender->AmsGetAddr(), 2, AMSCMDSF_ADSCMD, 4, 0, 5);
  ASSERT_TRUE(sender->Send(f));
  ASSERT_TRUE(sender->WaitFor(1, 10000));
  EXPECT_EQ(porttest::Head(sender->Frames()[0]).errCode, 29u);
}

TEST_F(TlsRouteTest, UnknownPeerCannotClaimTheLocalNetId) {
  // No route for 127.0.0.2 at the server: the peer is kept until its session header names it,
  // and it names the NetId of this very system (both owners share the router).
  StartServer("<Server><Tls>" + std::string(kPsk) + "</Tls></Server>");
  StartDialer("<NetId>10.0.0.9.1.1</NetId>");
  AmsNetId_ routeId;
  routeId = "10.0.0.9.1.1";
  auto f = MakeFrame(AmsAddr_(routeId, 851), sender->AmsGetAddr(), 2, AMSCMDSF_ADSCMD, 4, 0, 5);
  ASSERT_TRUE(sender->Send(f));
  EXPECT_TRUE(serverService.WaitForEvent("belongs to another route", 5000));
  // The refused session leaves the server's list.
  EXPECT_TRUE(server->WaitRouteCount(0, 5000))
      << "the refused session is still listed: " << server->RouteCount() << " routes";
}

}  // namespace

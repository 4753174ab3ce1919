// TLS routes added from records, against real peers on loopback: a pre-shared-key route verified
// against a second owner's TLS listener (which records the dialler as trusted), a failing
// verification that leaves the older route in service, the certificate probe against openssl
// s_server, and an unknown client certificate from 127.0.0.2 (python3 ssl) that leaves a record
// in the Untrusted folder, and a stop that closes a TLS route whose peer is silent, after which
// the route dials that peer no more. Route files are checked with xmllint.
#include "RouteOpsSupport.h"
#include "TlsTestPeer.h"

using namespace routetest;

namespace {

const char* kServerPsk =
    "<Server><Tls><Psk><Identity>Station1</Identity><Pwd>pw</Pwd></Psk>"
    "</Tls></Server>";

// xmllint --xpath of expr on file; its output without the trailing newline.
std::string XPath(const std::string& file, const std::string& expr) {
  std::string out;
  RunProgram({"xmllint", "--xpath", expr, file}, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  std::vector<uint8_t> v(text.begin(), text.end());
  v.push_back(0);
  return v;
}

AddRemoteRecord PskRecord(const char* name, const char* netId, const char* password) {
  AddRemoteRecord r = TcpRecord(name, "127.0.0.1", netId, MV_ADDROUTE_TLS);
  r.hasTls = true;
  r.tls.flags = MV_TLS_KIND_PSK << 4;
  r.tls.field[1] = Bytes("Station1");
  r.tls.field[2] = Bytes(password);
  return r;
}

class RouteTlsTest : public RouteOpsFixture {
 protected:
  void TearDown() override {
    if (server) {
      server->RemoveServerSockets();
      server->RemoveClientSockets();
      server.reset();
    }
    RouteOpsFixture::TearDown();
  }
  void StartServer(const std::string& routes) {
    std::filesystem::create_directories(dir + "/server");
    serverService.target = dir + "/server/";
    WriteFile(serverService.target + "StaticRoutes.xml",
              "<MvConfig><RemoteConnections>" + routes + "</RemoteConnections></MvConfig>");
    server = std::make_unique<CTcpIpConnection>(&serverService);
    tlsPort = TlsFreePort();
    server->SetListenPorts(TlsFreePort(), tlsPort);
    ASSERT_EQ(server->OnCreate(), 0);
    ASSERT_TRUE(server->HasTlsListener());
  }
  FakeService serverService;
  std::unique_ptr<CTcpIpConnection> server;
  uint16_t tlsPort = 0;
};

TEST_F(RouteTlsTest, PskRouteIsVerifiedRecordedAndTrustedByThePeer) {
  StartServer(kServerPsk);
  Start("");
  owner->SetRoutePeerPorts(tlsPort, tlsPort, "::FFFF:127.0.0.2");
  ASSERT_EQ(Add(PskRecord("Server", "10.0.0.9.1.1", "pw")), 0u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Server"}));
  std::string file = StaticRoutes();
  EXPECT_EQ(XPath(file, "string(//Route[NetId='10.0.0.9.1.1']/Name)"), "SERVER");
  EXPECT_EQ(XPath(file, "string(//Route[NetId='10.0.0.9.1.1']/Tls/Psk/Identity)"), "Station1");
  EXPECT_EQ(XPath(file, "string(//Route[NetId='10.0.0.9.1.1']/Tls/Psk/Pwd)"), "pw");
  EXPECT_EQ(XPath(file, "count(//Route/Tls/Psk/Pwd/@IdentityCaseSensitive)"), "0");
  EXPECT_EQ(FileMode(file), 0600u);
  // The peer was asked to record this system and did so with its own key.
  std::string serverFile = serverService.target + "StaticRoutes.xml";
  ASSERT_TRUE(
      WaitFor([&] { return XPath(serverFile, "string(//Route/Tls/Psk/Identity)") == "Station1"; }));
  std::vector<uint8_t> key = DerivePskKey("Station1", "pw", false);
  EXPECT_EQ(XPath(serverFile, "string(//Route/Tls/Psk/Key)"), Bytes2HexString(key, false));
}

TEST_F(RouteTlsTest, FailedVerificationKeepsTheRouteItWouldReplace) {
  StartServer(kServerPsk);
  Start(
      "<Route><Name>Old</Name><Address>10.9.9.1</Address><NetId>10.0.0.9.1.1</NetId>"
      "<Type>TCP_IP</Type></Route>");
  owner->SetRoutePeerPorts(tlsPort, tlsPort, "::FFFF:127.0.0.2");
  std::string before = FileText(StaticRoutes());
  EXPECT_EQ(Add(PskRecord("New", "10.0.0.9.1.1", "wrong")), 1796u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Old"}));
  EXPECT_TRUE(owner->ConnectionExists(NetId("10.0.0.9.1.1")));
  EXPECT_EQ(FileText(StaticRoutes()), before);
  // Nobody listening: the same.
  owner->SetRoutePeerPorts(TlsFreePort(), TlsFreePort());
  EXPECT_EQ(Add(PskRecord("New", "10.0.0.9.1.1", "pw")), 1796u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Old"}));
}

TEST_F(RouteTlsTest, CertificateProbeGivesThePeersFingerprint) {
  TlsTestCerts certs;
  ASSERT_TRUE(certs.ok);
  Start("");
  PeerProcess peer;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !port; ++attempt) {
    uint16_t p = TlsFreePort();
    peer.Stop();
    ASSERT_TRUE(peer.Start({"openssl", "s_server", "-tls1_2", "-accept", std::to_string(p), "-cert",
                            certs.Path("self.pem"), "-key", certs.Path("self.key")},
                           certs.Path("s.out")));
    if (WaitFor(
            [&] { return peer.Output().find("ACCEPT") != std::string::npos || peer.Exited(); }) &&
        !peer.Exited())
      port = p;
  }
  ASSERT_NE(port, 0);
  owner->SetRoutePeerPorts(port, port);
  AddRemoteRecord r = TcpRecord("Probe", "127.0.0.1", "10.0.0.7.1.1", MV_ADDROUTE_TLS);
  r.hasTls = true;
  r.tls.flags = MV_TLS_KIND_SELF_SIGNED << 4;
  std::string fp;
  ASSERT_EQ(owner->GetRemoteFingerprint(r, fp), 0u);
  EXPECT_EQ(fp, certs.OpensslFingerprint("self.pem"));
  EXPECT_EQ(owner->RouteCount(), 0u);
  // Records that name no certificate are refused without a connection.
  AddRemoteRecord plain = TcpRecord("Probe", "127.0.0.1", "10.0.0.7.1.1");
  EXPECT_EQ(owner->GetRemoteFingerprint(plain, fp), 1803u);
  EXPECT_EQ(owner->GetRemoteFingerprint(PskRecord("P", "10.0.0.7.1.1", "pw"), fp), 1803u);
  owner->SetRoutePeerPorts(TlsFreePort(), TlsFreePort());
  EXPECT_EQ(owner->GetRemoteFingerprint(r, fp), 1799u);
}

TEST_F(RouteTlsTest, UnknownClientCertificateFrom127002IsRecordedAsUntrusted) {
  TlsTestCerts certs;
  ASSERT_TRUE(certs.ok);
  ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        certs.Path("c.key"), "-out", certs.Path("c.pem"), "-days", "30", "-subj",
                        "/CN=a\\/b\\\\c_5.12.34.56.1.1"},
                       nullptr, certs.dir.path()),
            0);
  StartServer("<Server><Tls><Ca>" + certs.Path("ca.pem") + "</Ca></Tls></Server>");
  std::string script =
      "import socket,ssl,sys\n"
      "c=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
      "c.check_hostname=False\n"
      "c.verify_mode=ssl.CERT_NONE\n"
      "c.load_cert_chain(sys.argv[1],sys.argv[2])\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[3])),source_address=('127.0.0.2',0))\n"
      "t=c.wrap_socket(s)\n"
      "t.close()\n";
  EXPECT_EQ(RunProgram({"python3", "-c", script, certs.Path("c.pem"), certs.Path("c.key"),
                        std::to_string(tlsPort)}),
            0);
  std::string record = serverService.target + "Routes/Untrusted/abc_5.12.34.56.1.1.xml";
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(record); }));
  EXPECT_EQ(XPath(record, "string(/MvConfig/RemoteConnections/Server/Tls/Name)"), "a/b\\c");
  EXPECT_FALSE(XPath(record, "string(//Ca)").empty());
}

TEST_F(RouteTlsTest, StoppedRouteDialsItsSilentPeerNoMore) {
  // A peer that takes connections but never answers a handshake.
  uint16_t port = 0;
  int listener = Listen("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  Start("");
  owner->SetRoutePeerPorts(port, port);
  AddRemoteRecord r = TcpRecord("Silent", "127.0.0.1", "10.0.0.8.1.1",
                                MV_ADDROUTE_TLS | MV_ADDROUTE_TEMPORARY);
  ASSERT_EQ(Add(r), 0u);
  // The route dials by itself (as a frame for it would): its handshake waits for the peer.
  CAmsTcpSocket* route = owner->FindRoute("Silent");
  ASSERT_NE(route, nullptr);
  route->SetAutoConnectDelay(50);
  ASSERT_TRUE(route->SetAutoConnect());
  route->SocketRelease();
  int first = AcceptWithin(listener, 10000);
  ASSERT_GE(first, 0);
  // The stop closes the route for good: what it still handles (its auto-connect here, frames
  // its port thread has read) must not dial again. Such a dial waited for its handshake and
  // held the stop, up to the whole handshake budget for every one.
  owner->RemoveClientSockets();
  int again = AcceptWithin(listener, 0);
  EXPECT_LT(again, 0) << "the stopped route dialled its peer again";
  if (again >= 0) close(again);
  close(first);
  close(listener);
}

}  // namespace

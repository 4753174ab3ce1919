// Trusted peers recorded by the connection owner: a route entry in StaticRoutes.xml or in a file
// of its own in the Routes folder (named safely after the certificate), a server CA entry that
// the owner trusts at once, and a pre-shared-key route.
#include "RouteOpsSupport.h"
#include "transport/tls/SelfSignedCert.h"

using namespace routetest;

namespace {

// Checks what AddTrustedPeerCertificate leaves behind, on disk and in memory. Each test calls
// Start with a fragment of route XML, passes a peer's certificate or pre-shared-key identity to
// the owner, then parses the written XML again and compares it node by node. The flags argument
// selects where the record goes: a route in StaticRoutes.xml, a route file of its own, or a CA
// entry under Server. Start has to come before Conn(), which hands the owner's pointer to the
// connection it creates; TearDown cleans up that connection and the certificates.
class TrustRecordTest : public RouteOpsFixture {
 protected:
  // A parsed certificate with common name cn.
  mbedtls_x509_crt* Cert(const std::string& cn) {
    // The running count gives each certificate its own folder (c0, c1, ...), so a second call in
    // one test does not work in the folder of the first.
    std::string sub = dir + "/c" + std::to_string(certs.size());
    std::filesystem::create_directories(sub);
    TlsOwnCert own;
    EXPECT_EQ(VerifySelfSignedCertForHost(cn, (sub + "/").c_str(), own, false), 0);
    // Held by pointer, so that the address returned to the test stays valid when a later call
    // makes the vector grow.
    certs.push_back(std::make_unique<mbedtls_x509_crt>());
    mbedtls_x509_crt_init(certs.back().get());
    EXPECT_EQ(mbedtls_x509_crt_parse(certs.back().get(),
                                     reinterpret_cast<const unsigned char*>(own.cert.data()),
                                     own.cert.size()),
              0);
    return certs.back().get();
  }
  void TearDown() override {
    // This frees what mbedtls allocated inside the structure; the structure itself goes with its
    // unique_ptr.
    for (auto& c : certs) mbedtls_x509_crt_free(c.get());
    // Released before the base teardown because the connection was built with the owner's pointer.
    if (conn) conn->SocketRelease();
    RouteOpsFixture::TearDown();
  }
  // The connection of the peer being recorded (one per test).
  CAmsTcpSocket* Conn() {
    if (!conn) conn = new CAmsTcpSocket(owner.get(), true, NetId("0.0.0.0.0.0"), "");
    return conn;
  }
  std::vector<std::unique_ptr<mbedtls_x509_crt>> certs;
  CAmsTcpSocket* conn = nullptr;
};

TEST_F(TrustRecordTest, OwnFileIsNamedSafelyInsideTheRoutesFolder) {
  Start("");
  // The common name carries both route name and NetId, split at the underscore. The path parts in
  // it must not steer where the file is written.
  mbedtls_x509_crt* crt = Cert("../../MvRegistry/PLC_5.12.34.56.1.1");
  ASSERT_EQ(owner->AddTrustedPeerCertificate(Conn(), crt, "Computer", NetId("1.1.1.1.1.1"),
                                             MV_TSH_REQ_OWNFILE | MV_TSH_USERPWD_FIELDS, nullptr),
            0);
  std::vector<std::string> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().extension() == ".xml") files.push_back(e.path().string());
  // The slashes are dropped from the file name while the dots stay, so "../../MvRegistry/PLC"
  // becomes "....MvRegistryPLC". The Name element keeps the original text.
  std::string expected = service.target + "Routes/....MvRegistryPLC_5.12.34.56.1.1.xml";
  EXPECT_NE(std::find(files.begin(), files.end(), expected), files.end());
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(expected.c_str()));
  pugi::xml_node route = doc.child("MvConfig").child("RemoteConnections").child("Route");
  EXPECT_STREQ(route.child("Name").text().as_string(), "../../MvRegistry/PLC");
  // The NetId from the certificate wins over the 1.1.1.1.1.1 passed in the call.
  EXPECT_STREQ(route.child("NetId").text().as_string(), "5.12.34.56.1.1");
  EXPECT_STREQ(route.child("Tls").attribute("SelfSigned").value(), "true");
  EXPECT_EQ(std::string(route.child("Tls").child("Ca").text().as_string()),
            Bytes2HexString(crt->raw.p, crt->raw.len, false));
  EXPECT_EQ(FileMode(expected), 0600u);
  // The connection trusts that certificate from now on.
  EXPECT_TRUE(conn->HasCaCertificate(crt));
}

TEST_F(TrustRecordTest, RouteEntryReplacesTheSameNetIdInStaticRoutes) {
  Start(
      "<Route><Name>Old</Name><Address>10.1.1.1</Address><NetId>5.12.34.56.1.1</NetId>"
      "<Type>TCP_IP</Type></Route><Server><Tls/></Server>");
  // Flags of 0 record a plain route in StaticRoutes.xml.
  ASSERT_EQ(owner->AddTrustedPeerCertificate(Conn(), Cert("PLC_5.12.34.56.1.1"), "Computer",
                                             NetId("1.1.1.1.1.1"), 0, nullptr),
            0);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  pugi::xpath_node_set routes = doc.select_nodes("/MvConfig/RemoteConnections/Route");
  // Old had the NetId named in the certificate, so one route remains, now called PLC.
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_STREQ(routes[0].node().child("Name").text().as_string(), "PLC");
  // The new route has to stand before the Server element.
  EXPECT_STREQ(routes[0].node().next_sibling().name(), "Server");
  // A connection without a NetId to record gives -2.
  CAmsTcpSocket* other = new CAmsTcpSocket(owner.get(), true, NetId("0.0.0.0.0.0"), "");
  // Neither source offers a NetId here: the common name has no such suffix and the argument is all
  // zeros.
  EXPECT_EQ(owner->AddTrustedPeerCertificate(other, Cert("NoNetId"), "x", NetId("0.0.0.0.0.0"), 0,
                                             nullptr),
            -2);
  // TearDown releases just the connection from Conn(), so this one is released here.
  other->SocketRelease();
}

TEST_F(TrustRecordTest, ServerEntryIsTrustedAtOnceAndWrittenOnce) {
  Start("<Server><Tls><Psk><Identity>A</Identity><Key>0102</Key></Psk></Tls></Server>");
  mbedtls_x509_crt* crt = Cert("Peer");
  size_t before = owner->CaCount();
  // The second pass repeats the same certificate: it must succeed too, yet add neither a second CA
  // in memory nor a second Ca element.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(owner->AddTrustedPeerCertificate(Conn(), crt, "Peer", NetId("1.1.1.1.1.1"),
                                               MV_TSH_REQ_TRUSTED, nullptr),
              0);
  EXPECT_EQ(owner->CaCount(), before + 1);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  pugi::xml_node tls =
      doc.child("MvConfig").child("RemoteConnections").child("Server").child("Tls");
  // Ca is placed ahead of the Psk element that was already there.
  EXPECT_STREQ(tls.first_child().name(), "Ca");
  EXPECT_EQ(doc.select_nodes("//Ca").size(), 1u);
}

TEST_F(TrustRecordTest, PskPeerIsRecordedWithTheServersKey) {
  Start("<Server><Tls><Psk><Identity>Station1</Identity><Key>a1b2c3</Key></Psk></Tls></Server>");
  // With no certificate, the identity Station1 finds the server's Psk entry, whose key is copied
  // into the new route.
  ASSERT_EQ(owner->AddTrustedPeerCertificate(Conn(), nullptr, "Station", NetId("5.1.2.9.1.1"),
                                             MV_TSH_BY_ADDRESS, "Station1"),
            0);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  pugi::xml_node psk = doc.select_node("/MvConfig/RemoteConnections/Route/Tls/Psk").node();
  EXPECT_STREQ(psk.child("Identity").text().as_string(), "Station1");
  EXPECT_STREQ(psk.child("Key").text().as_string(), "a1b2c3");
  EXPECT_EQ(conn->GetPskIdentity(), "Station1");
  // The file now holds a key, so its owner alone may read or write it.
  EXPECT_EQ(FileMode(StaticRoutes()), 0600u);
}

}  // namespace

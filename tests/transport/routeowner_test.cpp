// The connection owner's route list, route files, registry settings, router requests,
// administrator throttle, route-file watch and server TLS state, on the native router.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "RouteTestSupport.h"
#include "transport/TcpIpConnection.h"
#include "transport/tls/SelfSignedCert.h"

using namespace routetest;
using porttest::RecordingPort;

namespace {

// Nothing here reports text that does not convert, so callers pass well-formed literals; the
// conversion test below checks refusals through CAmsNetId::Convert instead.
AmsNetId_ Id(const char* text) {
  AmsNetId_ id;
  id = text;
  return id;
}

// Fixture for tests that drive one connection owner. A test prepares registry values, extra route
// files and recording ports first and then calls Load, because loading reads the settings and
// files and sends the router requests. TearDown also copes with a test that has already reset
// owner.
class OwnerTest : public RouteFixture {
 protected:
  void TearDown() override {
    if (owner) {
      // The sockets are removed while the owner still exists, and the owner goes before the base
      // fixture is torn down, because it was built with a pointer to the fixture's service.
      owner->RemoveClientSockets();
      owner->RemoveServerSockets();
      owner.reset();
    }
    RouteFixture::TearDown();
  }
  // Writes the route file before building the owner, so the load sees it. Calling this again while
  // an owner is alive would construct the second one before the first is destroyed; a test that
  // loads repeatedly resets owner in between.
  CTcpIpConnection& Load(const std::string& routes) {
    WriteRoutes(routes);
    owner = std::make_unique<CTcpIpConnection>(&service);
    EXPECT_TRUE(owner->LoadTcpIpConnections());
    return *owner;
  }
  // A referenced route (released by the caller through Holder).
  std::shared_ptr<CAmsTcpSocket> Find(const char* name) {
    CAmsTcpSocket* c = owner->FindRoute(name);
    // A shared_ptr built from a null pointer and a deleter still runs that deleter, so the null
    // check is needed for names that are not found. Such a result compares equal to nullptr, which
    // the tests use to show that a route is absent.
    return std::shared_ptr<CAmsTcpSocket>(c, [](CAmsTcpSocket* p) {
      if (p) p->SocketRelease();
    });
  }
  std::unique_ptr<CTcpIpConnection> owner;
};

std::string R(const std::string& name, const std::string& inner, const std::string& attrs = "") {
  return "<Route " + attrs + "><Name>" + name + "</Name><Address>10.9.9." +
         std::to_string(name.size()) + "</Address>" + inner + "</Route>";
}

// The bracketed form succeeds but yields zeros for its first four bytes, keeping the last two. A
// number above 255 is not refused but wraps to a byte: 300 - 256 = 44. Five parts or plain letters
// are refused.
TEST(AmsNetIdText, ConvertsBothFormsAndRefusesOthers) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;
  } cases[] = {{"1.2.3.4.1.1", true, "1.2.3.4.1.1"},
               {"[1.2.3.4].1.1", true, "0.0.0.0.1.1"},
               {"300.2.3.4.1.1", true, "44.2.3.4.1.1"},
               {"1.2.3.4.1", false, "9.9.9.9.9.9"},
               {"abc", false, "9.9.9.9.9.9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The output starts as 9.9.9.9.9.9, so the refused cases also prove that a failed conversion
    // leaves the caller's value untouched.
    AmsNetId_ out = Id("9.9.9.9.9.9");
    EXPECT_EQ(CAmsNetId::Convert(c.text, out), c.ok);
    EXPECT_EQ(AmsNetIdToString(out), c.want);
  }
  AmsNetId_ out;
  EXPECT_FALSE(CAmsNetId::Convert(nullptr, out));
}

TEST_F(OwnerTest, RouteElementsAreReadAsTheFileSays) {
  Load(R("A", "<NetId>1.1.1.1.1.1</NetId><Type>TCP_IP</Type>", "Disabled=\"Yes\"") +
       R("B", "<NetId>1.1.1.2.1.1</NetId><Type>tcp_ip</Type>") +
       R("C", "<NetId>1.1.1.3.1.1</NetId><Type>TCP_IP </Type>") +
       R("DD", "<NetId>1.1.1.4.1.1</NetId><Type>TCP_IP</Type><Timeout>0x1F4</Timeout>",
         "Disabled=\"no\"") +
       R("EEE",
         "<NetId RemoteNetId=\"1.2.3.4.0.1\">1.1.1.5.1.1</NetId><Type>TCP_IP</Type>"
         "<Timeout>0</Timeout>",
         "AutoConnectDelay=\"500\"") +
       R("FFFF", "<NetId>1.1.1.6.1.1</NetId><Type>TCP_IP</Type>",
         "AutoConnect=\"1\" AutoConnectDelay=\"500\"") +
       R("GGGGG", "<NetId>1.1.1.7.1.1</NetId><Type>TCP_IP</Type>", "AutoConnect=\"1\"") +
       R("HOST", "<NetId>1.1.1.8.1.1</NetId><Type>TCP_IP</Type>"));
  EXPECT_EQ(owner->RouteCount(), 5u);
  EXPECT_EQ(Find("A"), nullptr);
  EXPECT_EQ(Find("B"), nullptr);
  EXPECT_EQ(Find("C"), nullptr);
  // The timeout is accepted in hexadecimal: 0x1F4 is 500.
  EXPECT_EQ(Find("DD")->GetTimeout(), 500u);
  auto e = Find("EEE");
  // A timeout of 0 does not mean none; the route gets the default of 60000.
  EXPECT_EQ(e->GetTimeout(), 60000u);
  // The RemoteNetId 1.2.3.4.0.1 has a zero fifth byte and is not taken as valid.
  EXPECT_FALSE(e->GetRemoteNetId().IsValid());
  EXPECT_FALSE(e->IsAutoConnect());
  // The delay of 500 counts only together with AutoConnect. EEE lacks that attribute and stays at
  // the default 2000, FFFF has both and gets 500, and GGGGG has AutoConnect alone and gets 2000
  // again.
  EXPECT_EQ(e->GetAutoConnectDelay(), 2000u);
  EXPECT_TRUE(Find("FFFF")->IsAutoConnect());
  EXPECT_EQ(Find("FFFF")->GetAutoConnectDelay(), 500u);
  EXPECT_EQ(Find("GGGGG")->GetAutoConnectDelay(), 2000u);
  EXPECT_TRUE(owner->ConnectionExists(Id("1.1.1.4.1.1")));
  EXPECT_FALSE(owner->ConnectionExists(Id("1.1.1.1.1.1")));
}

TEST_F(OwnerTest, HostNameRoutesAreDynamicAndFoundByName) {
  Load(
      "<Route><Name>P</Name><Address>plc-one</Address><NetId>1.1.1.9.1.1</NetId>"
      "<Type>TCP_IP</Type></Route>");
  auto p = Find("P");
  EXPECT_TRUE(p->IsDynamicPeerAddr());
  EXPECT_EQ(p->GetAddressText(), "0.0.0.0");
  AmsNetId_ out;
  // The lookup matches the host name from Address, ignoring case, although the route itself is
  // called P. An unknown host answers 1804 and an empty one 1798.
  EXPECT_EQ(owner->GetComputerAmsNetId("PLC-ONE", out), 0u);
  EXPECT_EQ(AmsNetIdToString(out), "1.1.1.9.1.1");
  EXPECT_EQ(owner->GetComputerAmsNetId("other", out), 1804u);
  EXPECT_EQ(owner->GetComputerAmsNetId("", out), 1798u);
}

// The second file sets SecureOnly="true" and has no effect, while its pre-shared key is merged
// with those of the primary file. Identities are compared by case, so abc and ABC are two entries.
TEST_F(OwnerTest, ServerSettingsComeFromEveryFileButCertAndSecureOnlyFromThePrimary) {
  std::filesystem::create_directories(service.target + "Routes");
  WriteFile(service.target + "Routes/extra.xml",
            "<MvConfig><RemoteConnections SecureOnly=\"true\"><Server><Tls>"
            "<Psk><Name>n3</Name><Identity>abc</Identity><Key>0102</Key></Psk>"
            "</Tls></Server></RemoteConnections></MvConfig>");
  std::filesystem::create_directories(service.target + "Routes/sub.xml");  // a folder: skipped
  Load(
      "<Server><Tls><Psk><Name>n1</Name><Identity>abc</Identity><Key>aa</Key></Psk>"
      "<Psk><Name>n2</Name><Identity>ABC</Identity><Pwd>pw</Pwd></Psk></Tls></Server>");
  EXPECT_EQ(owner->PskCount(), 2u);  // abc (the later one wins) and ABC
  EXPECT_FALSE(owner->SecureOnlyMode());
  std::vector<std::string> files;
  ASSERT_TRUE(owner->GetRouteFiles(files));
  // StaticRoutes.xml and extra.xml; the folder sub.xml is not listed in spite of its ending.
  EXPECT_EQ(files.size(), 2u);

  // Clears the routes and server state of the first load, so the second load is judged on its own.
  // The same owner is used again.
  owner->RemoveClientSockets();
  WriteRoutes("");
  // SecureOnly is an attribute of RemoteConnections itself, so the whole file is written here
  // instead of just the elements inside it. The value "1" counts as true.
  WriteFile(service.target + "StaticRoutes.xml",
            "<MvConfig><RemoteConnections SecureOnly=\"1\"/></MvConfig>");
  owner->LoadTcpIpConnections();
  EXPECT_TRUE(owner->SecureOnlyMode());
}

// A route file that does not parse is said in the log (which file, where, and that its routes
// are not loaded) and left as it is; the other files' routes are loaded.
TEST_F(OwnerTest, UnparsableRouteFileIsReportedAndLeftAsItIs) {
  RecordingPort log;
  // The port must be connected before Load, since the message is sent during loading.
  ASSERT_EQ(log.AmsConnect(100, 4096, 80), 1);
  std::filesystem::create_directories(service.target + "Routes");
  const std::string bad = service.target + "Routes/bad.xml";
  const std::string text =
      "<MvConfig><RemoteConnections><Route><Name>X</Name></Rout></RemoteConnections></MvConfig>";
  WriteFile(bad, text);
  Load(R("A", "<NetId>1.1.1.1.1.1</NetId><Type>TCP_IP</Type>"));
  EXPECT_EQ(owner->RouteCount(), 1u);
  // The logger's frames as they come, until the one that names the file.
  std::string found;
  // Looks at one frame per turn and waits for the next. The loop ends at the first match or when
  // no further frame arrives in time; found then stays empty and the checks below fail.
  for (size_t n = 1; found.empty() && log.WaitFor(n); ++n) {
    const std::vector<uint8_t> f = log.Frames()[n - 1];
    std::string payload(f.begin() + sizeof(AmsHead), f.end());
    if (payload.find("its routes are not loaded") != std::string::npos) found = payload;
  }
  EXPECT_NE(found.find(bad), std::string::npos) << found;
  EXPECT_NE(found.find("Start-end tags mismatch"), std::string::npos) << found;
  // The message carries its format and arguments separately, so the placeholder is searched for
  // unexpanded, while the path and the parser's text are found as arguments.
  EXPECT_NE(found.find("at offset %ld"), std::string::npos) << found;
  std::ifstream in(bad, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(OwnerTest, RemoveClientSocketsEmptiesRoutesAndServerStateButKeepsTheDeviceCert) {
  Load(R("A", "<NetId>1.1.1.1.1.1</NetId><Type>TCP_IP</Type>") +
       "<Server><Tls><Psk><Identity>x</Identity><Key>01</Key></Psk></Tls></Server>");
  std::vector<uint8_t> fp;
  ASSERT_TRUE(owner->GetSsCertFingerprint(fp));  // made at load in the target directory
  // Sets the flag so that its reset by RemoveClientSockets can be seen.
  owner->SetSecurityOnly();
  owner->RemoveClientSockets();
  EXPECT_EQ(owner->RouteCount(), 0u);
  EXPECT_EQ(owner->PskCount(), 0u);
  EXPECT_FALSE(owner->SecureOnlyMode());
  EXPECT_FALSE(owner->ConnectionExists(Id("1.1.1.1.1.1")));
  EXPECT_TRUE(owner->IsListenerDisabled());
  std::vector<uint8_t> again;
  ASSERT_TRUE(owner->GetSsCertFingerprint(again));
  // An equal fingerprint shows that the certificate was kept and not made anew.
  EXPECT_EQ(fp, again);
  TlsOwnCert own;
  EXPECT_TRUE(owner->GetOwnTlsCertEntry(1, own));
  EXPECT_TRUE(owner->GetOwnTlsCertEntry(3, own));  // no configured certificate: the device's
}

// The list accepts the same socket twice, and each removal takes out one entry. Removing a socket
// that is not listed answers false.
TEST_F(OwnerTest, RemoveClientSocketInternalRemovesTheFirstEntryOnly) {
  Load("");
  AmsNetId_ zero;
  zero.Clear();
  auto* c = new CAmsTcpSocket(owner.get(), false, zero, nullptr);
  EXPECT_FALSE(owner->RemoveClientSocket(c));
  owner->AddClientSocket(c);
  owner->AddClientSocket(c);
  EXPECT_TRUE(owner->RemoveClientSocket(c));
  EXPECT_EQ(owner->RouteCount(), 1u);
  EXPECT_TRUE(owner->RemoveClientSocket(c));
  EXPECT_EQ(owner->RouteCount(), 0u);
  // Gives up the test's own reference, which has kept the object usable after both list entries
  // were removed.
  c->SocketRelease();
}

TEST_F(OwnerTest, MaxFragmentIsWrittenToRouterPortOneOnce) {
  RecordingPort port1;
  ASSERT_EQ(port1.AmsConnect(1, 4096, 80), 1);
  Load(R("A", "<NetId>1.1.1.1.1.1</NetId><Type>TCP_IP</Type><MaxFragment>1400</MaxFragment>") +
       R("BB", "<NetId>1.1.1.2.1.1</NetId><Type>TCP_IP</Type>"));
  ASSERT_TRUE(port1.WaitFor(1));
  // BB has no MaxFragment and must cause no write. Absence can only be shown for a limited time,
  // here 100 ms.
  EXPECT_FALSE(port1.WaitFor(2, 100)) << "a second write to router port 1";
  auto frames = port1.Frames();
  ASSERT_EQ(frames.size(), 1u);
  const AmsHead& h = porttest::Head(frames[0]);
  // Command 3 is an ADS write. After the 32-byte header come index group, index offset and data
  // length, then the data: two 32-bit values, hence length 8. The group is 0x10000 plus the port
  // of route A, so it depends on the port that route was given.
  EXPECT_EQ(h.cmdId, 3);
  EXPECT_EQ(h.invokeId, 0x19312811u);
  uint32_t d[5];
  memcpy(d, frames[0].data() + 32, 20);
  auto a = Find("A");
  EXPECT_EQ(d[0], 0x10000u + a->GetAmsAddr().port);
  EXPECT_EQ(d[1], 1u);
  EXPECT_EQ(d[2], 8u);
  EXPECT_EQ(d[3], 1400u);
  EXPECT_EQ(d[4], 1u);
}

// Values below 500 are raised to it and values above 8000 are lowered to it; 1000 passes
// unchanged. The registry value is set before each Load because it is read there.
TEST_F(OwnerTest, MaxTransportPortsIsClamped) {
  struct Case {
    DWORD value;
    uint32_t want;
  };
  for (Case c : {Case{100, 500}, Case{9000, 8000}, Case{1000, 1000}}) {
    SetDword("MaxTransportPorts", c.value);
    Load("");
    EXPECT_EQ(owner->GetMaxTransportPorts(), c.want);
    owner->RemoveClientSockets();
    owner.reset();
  }
}

// The fifth byte of the first NetId is zero, which answers 0. The second is complete and answers
// 1, even though no route here has it.
TEST_F(OwnerTest, UnregisteringAnIncompleteNetIdSendsNothing) {
  Load("");
  EXPECT_EQ(owner->UnRegisterConnection(Id("1.2.3.4.0.1"), false), 0u);
  EXPECT_EQ(owner->UnRegisterConnection(Id("1.2.3.4.1.1"), false), 1u);
}

// A settable clock, so the throttle tests need no sleeping. The value carries over between tests,
// which therefore rely on differences and not on absolute times.
DWORD g_now = 100000;
DWORD FakeTick() { return g_now; }

TEST_F(OwnerTest, PasswordChecksAreThrottled) {
  Load("");
  owner->SetTickSource(FakeTick);
  // Three failures at the same tick all reach the service; the throttle starts after them.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(owner->CheckAdminPassword("admin", "wrong"));
  EXPECT_EQ(service.adminChecks.load(), 3);
  g_now += 50;  // within 100 ms of the third failure: refused without asking
  // The right password is refused as well, and the unchanged counter shows that the service was
  // not asked. At 250 ms after the third failure the same password passes.
  EXPECT_FALSE(owner->CheckAdminPassword("admin", "secret"));
  EXPECT_EQ(service.adminChecks.load(), 3);
  g_now += 200;
  EXPECT_TRUE(owner->CheckAdminPassword("admin", "secret"));
  // 21 failures: then one check per second, and a long pause resets the count.
  for (int i = 0; i < 21; ++i) {
    g_now += 200;
    owner->CheckAdminPassword("admin", "wrong");
  }
  int asked = service.adminChecks.load();
  // A gap of 500 ms would have been enough after three failures, but after 21 more it is still too
  // short.
  g_now += 500;
  EXPECT_FALSE(owner->CheckAdminPassword("admin", "secret"));
  EXPECT_EQ(service.adminChecks.load(), asked);
  g_now += 20000;
  EXPECT_TRUE(owner->CheckAdminPassword("admin", "secret"));
}

// Wrong passwords from two threads at once (two TLS handshakes): the throttle judges one check
// at a time, so after three checked failures every further guess in quick succession is refused
// without a check, as for discovery.
TEST_F(OwnerTest, GuessesFromTwoThreadsAreCountedTogether) {
  Load("");
  owner->SetTickSource(FakeTick);  // no time passes between the guesses
  service.awaitCompany = true;
  constexpr int kGuesses = 40;
  std::atomic<int> admitted{0};
  auto guess = [&] {
    for (int i = 0; i < kGuesses; ++i)
      if (owner->CheckAdminPassword("admin", "wrong")) ++admitted;
  };
  std::thread a(guess), b(guess);
  a.join();
  b.join();
  EXPECT_EQ(admitted.load(), 0);
  // Of the 80 guesses the first three are checked. The clock stands still, so the other 77 fall
  // within the pause and are refused.
  EXPECT_EQ(service.adminChecks.load(), 3);
  std::lock_guard<std::mutex> lk(service.m);
  EXPECT_EQ(service.mostInCheck, 1);
}

// The load sets the state to compare with, so the first question answers false. A call that
// reports a change also takes the new state as known, so the next one answers false again.
TEST_F(OwnerTest, OutsideEditsOfRouteFilesCountOnce) {
  Load("");
  EXPECT_FALSE(owner->StaticRouteFilesChanged());
  WriteRoutes(R("A", "<NetId>1.1.1.1.1.1</NetId><Type>TCP_IP</Type>"));
  EXPECT_TRUE(owner->StaticRouteFilesChanged());
  EXPECT_FALSE(owner->StaticRouteFilesChanged());
}

TEST_F(OwnerTest, DiscoveryMatchesTrustedCaNamesIgnoringCase) {
  TlsOwnCert ca;
  ASSERT_EQ(VerifySelfSignedCertForHost("MyPLC-CA", (dir + "/").c_str(), ca, false), 0);
  // The Ca element takes the certificate as hexadecimal text, so the bytes are converted before
  // they go into the file.
  std::string hex =
      Bytes2HexString(reinterpret_cast<const uint8_t*>(ca.cert.data()), ca.cert.size(), false);
  Load("<Server><Tls><Ca>" + hex + "</Ca></Tls></Server>");
  ASSERT_EQ(owner->CaCount(), 1u);
  char plc[] = "plc", other[] = "xyz", empty[] = "";
  // The search text may be any part of the common name: "plc" is found inside "MyPLC-CA". Empty
  // text matches, while a null pointer does not.
  EXPECT_TRUE(owner->DiscoverySearchMatch(plc));
  EXPECT_FALSE(owner->DiscoverySearchMatch(other));
  EXPECT_TRUE(owner->DiscoverySearchMatch(empty));
  EXPECT_FALSE(owner->DiscoverySearchMatch(nullptr));
}

// A certificate whose common name is cn, made the way the device makes its own.
std::string MakeCert(const std::string& dir, const std::string& cn) {
  std::filesystem::create_directories(dir);
  TlsOwnCert cert;
  EXPECT_EQ(VerifySelfSignedCertForHost(cn, (dir + "/").c_str(), cert, false), 0);
  return cert.cert;
}

// Records the certificate in pem as met on the server side of a handshake or while dialling.
int RecordUnknown(CTcpSocketOwner& owner, const std::string& pem, bool server) {
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  // mbedtls recognises PEM only if the given length includes a final NUL, so pem must hold that
  // NUL as its last character. A failed parse is noted without leaving the function, so crt is
  // still freed.
  EXPECT_EQ(
      mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(pem.data()), pem.size()),
      0);
  int rc = owner.RecordUnknownPeerCertificate(nullptr, &crt, server);
  mbedtls_x509_crt_free(&crt);
  return rc;
}

TEST_F(OwnerTest, UnknownPeerCertificatesAreRecordedOncePerName) {
  Load("");
  std::string untrusted = service.target + "Routes/Untrusted/";
  auto record = [&](const std::string& cn, bool server) {
    // Each name has its own certificate folder, so a repeated name yields the certificate made
    // before. The folder is named by a hash because a name such as "a/b/c" would otherwise become
    // nested folders.
    std::string pem = MakeCert(dir + "/c/" + std::to_string(std::hash<std::string>()(cn)), cn);
    return RecordUnknown(*owner, pem, server);
  };
  // Met while connecting: a route record named and numbered after the common name.
  EXPECT_EQ(record("PLC_5.12.34.56.1.1", false), 0);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((untrusted + "PLC_5.12.34.56.1.1.xml").c_str()));
  pugi::xml_node route = doc.child("MvConfig").child("RemoteConnections").child("Route");
  // The common name is split at the underscore: "PLC" becomes the name and "5.12.34.56.1.1" the
  // NetId.
  EXPECT_STREQ(route.child("Name").text().get(), "PLC");
  EXPECT_STREQ(route.child("NetId").text().get(), "5.12.34.56.1.1");
  EXPECT_STREQ(route.child("Type").text().get(), "TCP_IP");
  EXPECT_FALSE(std::string(route.child("Tls").child("Ca").text().get()).empty());
  // The same certificate again: identical record, not rewritten.
  // Dated an hour back, so that any write of the file shows in its time.
  std::filesystem::last_write_time(
      untrusted + "PLC_5.12.34.56.1.1.xml",
      std::filesystem::last_write_time(untrusted + "PLC_5.12.34.56.1.1.xml") -
          std::chrono::hours(1));
  auto before = std::filesystem::last_write_time(untrusted + "PLC_5.12.34.56.1.1.xml");
  EXPECT_EQ(record("PLC_5.12.34.56.1.1", false), 0);
  EXPECT_EQ(std::filesystem::last_write_time(untrusted + "PLC_5.12.34.56.1.1.xml"), before);
  // Without a NetId in the name: nothing while connecting, a server record while accepting.
  EXPECT_EQ(record("Plain", false), -2);
  EXPECT_FALSE(std::filesystem::exists(untrusted + "Plain.xml"));
  EXPECT_EQ(record("Plain", true), 0);
  ASSERT_TRUE(doc.load_file((untrusted + "Plain.xml").c_str()));
  EXPECT_STREQ(doc.select_node("/MvConfig/RemoteConnections/Server/Tls/Name").node().text().get(),
               "Plain");
  // Separators are removed from the file name.
  EXPECT_EQ(record("a/b/c", true), 0);
  EXPECT_TRUE(std::filesystem::exists(untrusted + "abc.xml"));
  EXPECT_EQ(owner->RecordUnknownPeerCertificate(nullptr, nullptr, true), -1);
}

// The Untrusted folder takes no new name once it holds as many records as the cap (folders named
// like records aside), while a name it holds is still brought up to date.
TEST_F(OwnerTest, UntrustedRecordsStopAtTheCapButKnownNamesAreUpdated) {
  Load("");
  // The cap on records follows this setting. It is set directly after loading, since a registry
  // value of 2 would be raised to 500.
  owner->SetMaxTransportPorts(2);
  std::string untrusted = service.target + "Routes/Untrusted/";
  std::filesystem::create_directories(untrusted + "folder.xml");
  std::string a1 = MakeCert(dir + "/a1", "A"), a2 = MakeCert(dir + "/a2", "A");
  // Two folders give two certificates with one common name. They must differ, or the update of
  // A.xml below could not be seen.
  ASSERT_NE(a1, a2);
  EXPECT_EQ(RecordUnknown(*owner, a1, true), 0);
  EXPECT_EQ(RecordUnknown(*owner, MakeCert(dir + "/b", "B"), true), 0);
  // A and B fill the cap of 2, so C is refused with -1 and no file is made. Had folder.xml been
  // counted, B would already have failed.
  EXPECT_EQ(RecordUnknown(*owner, MakeCert(dir + "/c", "C"), true), -1);
  EXPECT_FALSE(std::filesystem::exists(untrusted + "C.xml"));
  std::ifstream before(untrusted + "A.xml");
  std::string old((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
  // The folder is still full, but A.xml exists, so its content is replaced by the record of the
  // second certificate.
  EXPECT_EQ(RecordUnknown(*owner, a2, true), 0);
  std::ifstream after(untrusted + "A.xml");
  std::string now((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
  EXPECT_NE(now, old);
}

}  // namespace

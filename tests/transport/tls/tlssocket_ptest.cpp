// The TLS socket against real openssl peers on loopback: as client against s_server and as
// server for s_client, with certificates and with pre-shared keys, every verification outcome
// with its report, the peer fingerprint, the version settings of a TLS 1.2-only build, and the
// minimum RSA key length a configuration's profile asks of a server.
#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/transport/TlsTestPeer.h"
#include "transport/tls/MvSslExt.h"
#include "transport/tls/TlsCert.h"
#include "transport/tls/TlsSocket.h"

namespace {

class RecvTlsSocket : public CTlsSocket {
 public:
  using CTlsSocket::CTlsSocket;
  void OnReceive(int, char* data, unsigned length) override {
    std::lock_guard<std::mutex> g(m_);
    data_.append(data, length);
  }
  std::string Data() {
    std::lock_guard<std::mutex> g(m_);
    return data_;
  }

 private:
  std::mutex m_;
  std::string data_;
};

struct SocketRef {
  RecvTlsSocket* s = nullptr;
  ~SocketRef() {
    if (s) {
      s->CloseSocket();
      s->SocketRelease();
    }
  }
};

bool Finished(RecordingOwner& owner) {
  for (const auto& r : owner.Reports())
    if (r.text == "TlsConnect " || r.text.find("failed") != std::string::npos) return true;
  return false;
}

class TlsSocketPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TlsTestCerts; }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certs_->ok) << "openssl could not make the certificates"; }

  // Starts s_server with extra arguments; returns its port.
  uint16_t StartServer(PeerProcess& p, std::vector<std::string> extra) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      uint16_t port = TlsFreePort();
      std::vector<std::string> a = {"openssl", "s_server",           "-tls1_2",
                                    "-accept", std::to_string(port), "-ign_eof"};
      a.insert(a.end(), extra.begin(), extra.end());
      p.Stop();
      if (!p.Start(a, certs_->Path("server" + std::to_string(port) + ".out"))) return 0;
      if (WaitFor([&] { return p.Output().find("ACCEPT") != std::string::npos || p.Exited(); }) &&
          !p.Exited())
        return port;
    }
    return 0;
  }
  std::vector<std::string> LeafArgs() {
    return {"-cert", certs_->Path("leaf.pem"), "-key", certs_->Path("leaf.key")};
  }
  RecvTlsSocket* Dial(RecordingOwner& owner, const char* name, uint16_t port,
                      const std::function<void(RecvTlsSocket*)>& setup) {
    auto* s = new RecvTlsSocket(&owner, true, name);
    if (setup) setup(s);
    EXPECT_EQ(0, s->Create(0, nullptr, MV_SOCK_STREAM, false));
    EXPECT_EQ(0, s->Connect("127.0.0.1", port));
    EXPECT_TRUE(WaitFor([&] { return Finished(owner); }));
    return s;
  }

  static TlsTestCerts* certs_;
};
TlsTestCerts* TlsSocketPeer::certs_ = nullptr;

TEST_F(TlsSocketPeer, ClientFullyVerifiedExchangesDataAndFingerprintMatchesOpenssl) {
  PeerProcess server;
  uint16_t port = StartServer(server, LeafArgs());
  ASSERT_NE(port, 0);
  RecordingOwner owner;
  SocketRef ref;
  ref.s =
      Dial(owner, "localhost", port, [&](RecvTlsSocket* s) { s->AddCa(certs_->Load("ca.pem")); });
  RecvTlsSocket* s = ref.s;
  ASSERT_TRUE(s->IsSessionEstablished());
  EXPECT_TRUE(s->IsPeerTrusted());
  EXPECT_FALSE(s->IsAcceptedWithoutAms());
  EXPECT_EQ(0, s->VerifyConnected());
  EXPECT_EQ("localhost", s->GetPeerCommonName());
  EXPECT_EQ(0, owner.Unknown());

  EXPECT_EQ(12, s->Send("hello-server", 12, 0));
  EXPECT_TRUE(WaitFor([&] { return server.Output().find("hello-server") != std::string::npos; }));
  server.Write("hello-client\n");
  EXPECT_TRUE(WaitFor([&] { return s->Data().find("hello-client") != std::string::npos; }));

  // A large write goes out in records and arrives whole.
  std::string big(70000, 'x');
  big += "END-OF-BIG";
  EXPECT_EQ(static_cast<int>(big.size()), s->Send(big.data(), static_cast<int>(big.size()), 0));
  EXPECT_TRUE(WaitFor([&] { return server.Output().find("END-OF-BIG") != std::string::npos; }));

  std::string fp;
  EXPECT_FALSE(s->GetPeerFingerprint(fp));
  ASSERT_TRUE(s->CalcPeerFingerprint());
  ASSERT_TRUE(s->GetPeerFingerprint(fp));
  EXPECT_EQ(certs_->OpensslFingerprint("leaf.pem"), fp);
  EXPECT_EQ(64u, fp.size());

  // The certificate copied by another thread than the session's: whole while the session lives,
  // not at all once another thread has ended it, never from a freed session meanwhile.
  std::string cn;
  std::vector<uint8_t> der;
  ASSERT_TRUE(s->CopyPeerCert(cn, &der));
  EXPECT_EQ("localhost", cn);
  unsigned char digest[32];
  ASSERT_EQ(0, mv_mbedtls_sha256(der.data(), der.size(), digest));
  EXPECT_EQ(fp, Bytes2HexString(digest, 32, false));
  std::atomic<bool> closed{false};
  std::thread copier([&] {
    std::string c;
    std::vector<uint8_t> d;
    while (!closed.load()) {
      if (s->CopyPeerCert(c, &d)) {
        EXPECT_EQ(der, d);
      }
    }
  });
  s->CloseSocket();
  closed = true;
  copier.join();
  EXPECT_FALSE(s->CopyPeerCert(cn, &der));
}

struct VerifyCase {
  const char* what;
  const char* name;
  const char* ca;  // file name or ""
  bool insecure;
  bool established, trusted, withoutAms;
  int unknown;
  const char* report;  // part of the expected verification report, or "" for none
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.what; }

class TlsVerifyPeer : public TlsSocketPeer, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(TlsVerifyPeer, ClientOutcome) {
  const VerifyCase& c = GetParam();
  PeerProcess server;
  uint16_t port = StartServer(server, LeafArgs());
  ASSERT_NE(port, 0);
  RecordingOwner owner;
  SocketRef ref;
  ref.s = Dial(owner, c.name, port, [&](RecvTlsSocket* s) {
    if (*c.ca) s->AddCa(certs_->Load(c.ca));
    s->SetInsecureAllowed(c.insecure);
  });
  RecvTlsSocket* s = ref.s;
  // A failed verification is reported before the session is closed: the close is waited for.
  EXPECT_TRUE(WaitFor([&] { return s->IsSessionEstablished() == c.established; }))
      << "established: " << s->IsSessionEstablished();
  EXPECT_EQ(c.trusted, s->IsPeerTrusted());
  EXPECT_EQ(c.withoutAms, s->IsAcceptedWithoutAms());
  EXPECT_EQ(c.unknown, owner.Unknown());
  bool verifyReport = false;
  for (const auto& r : owner.Reports())
    if (r.text.find("verification result") != std::string::npos) {
      verifyReport = true;
      EXPECT_NE(r.text.find(c.report), std::string::npos) << r.text;
      EXPECT_NE(r.code, 0);
    }
  EXPECT_EQ(*c.report != 0, verifyReport);
  if (!c.established) {
    EXPECT_FALSE(owner.HasReport("TlsConnect failed"));  // no failure report follows
    EXPECT_TRUE(WaitFor([&] { return !s->IsOpen(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TlsVerifyPeer,
    ::testing::Values(VerifyCase{"full", "localhost", "ca.pem", false, true, true, false, 0, ""},
                      VerifyCase{"cn", "otherhost", "ca.pem", false, true, true, true, 0,
                                 "'otherhost' connected without AMS"},
                      VerifyCase{"knownca", "localhost", "leaf.pem", false, true, true, false, 0,
                                 "'localhost' connected because of known ca"},
                      VerifyCase{"insecure", "localhost", "ca2.pem", true, true, false, false, 0,
                                 "connected because of configured to allow 'insecure'"},
                      VerifyCase{"unknown", "localhost", "", false, true, false, true, 1, ""},
                      VerifyCase{"cafails", "localhost", "ca2.pem", false, false, false, false, 1,
                                 "connect to 'localhost' failed"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(TlsSocketPeer, ClientWithStaticPskAgainstServerPsk) {
  PeerProcess server;
  uint16_t port = StartServer(server, {"-nocert", "-psk", "00112233445566778899aabbccddeeff",
                                       "-psk_identity", "dev1", "-cipher", "PSK"});
  ASSERT_NE(port, 0);
  RecordingOwner owner;
  SocketRef ref;
  ref.s = Dial(owner, "localhost", port, [&](RecvTlsSocket* s) {
    std::vector<uint8_t> key;
    ASSERT_TRUE(HexString2ByteVector("00112233445566778899aabbccddeeff", key));
    s->SetPsk("dev1", key);
    s->AddCa(certs_->Load("ca2.pem"));  // not used with a PSK
  });
  ASSERT_TRUE(ref.s->IsSessionEstablished()) << server.Errors();
  EXPECT_EQ(4, ref.s->Send("psk!", 4, 0));
  EXPECT_TRUE(WaitFor([&] { return server.Output().find("psk!") != std::string::npos; }));
  EXPECT_EQ(nullptr, ref.s->GetPeerCert());
  for (const auto& r : owner.Reports()) EXPECT_EQ(r.text.find("00112233"), std::string::npos);
}

// A server socket accepted from a listener, and an s_client peer.
class TlsServerPeer : public TlsSocketPeer {
 protected:
  // An s_client started for a test may take seconds to start on a loaded machine before its
  // handshake even begins: waits for that handshake allow for it.
  static constexpr int kClientStartMs = 30000;
  // The s_client arguments for a pre-shared key: it verifies no certificate, so it need not
  // load the system's CA store (half of its start-up work).
  std::vector<std::string> PskClientArgs(const std::string& identity) {
    std::vector<std::string> a = {"openssl", "s_client", "-tls1_2", "-connect",
                                  "127.0.0.1:" + std::to_string(port_)};
    for (const char* arg :
         {"-psk", "a1b2c3d4e5f60718", "-psk_identity", identity.c_str(), "-cipher", "PSK",
          "-no-CAfile", "-no-CApath", "-no-CAstore", "-ign_eof"})
      a.push_back(arg);
    return a;
  }
  void Listen(RecordingOwner& owner, const std::function<void(RecvTlsSocket*)>& setup) {
    listener_ = new CTcpSocket(&owner, nullptr);
    port_ = TlsFreePort();
    ASSERT_EQ(0, listener_->Create(port_, "127.0.0.1", MV_SOCK_STREAM, true));
    owner.onAccept = [this, &owner, setup](CTcpSocket* l) {
      auto* s = new RecvTlsSocket(&owner, true, nullptr);
      setup(s);
      if (l->Accept(s, nullptr, nullptr) != 0) {
        s->SocketRelease();
        return;
      }
      s->OnAccepted(0);
      s->Receive();
      accepted_.store(s);
    };
    ASSERT_EQ(0, listener_->Listen());
  }
  void TearDown() override {
    if (listener_) {
      listener_->CloseSocket();
      listener_->SocketRelease();
    }
    if (RecvTlsSocket* s = accepted_.load()) {
      s->CloseSocket();
      s->SocketRelease();
    }
  }
  CTcpSocket* listener_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<RecvTlsSocket*> accepted_{nullptr};
};

TEST_F(TlsServerPeer, AcceptsWithCertificateAndUnknownClientIsWithoutAms) {
  RecordingOwner owner;
  Listen(owner, [&](RecvTlsSocket* s) {
    TlsOwnCert own;
    own.cert = certs_->Load("leaf.pem");
    own.key = certs_->Load("leaf.key", PEM_PRIVATE_KEY);
    s->SetOwnCert(own);
  });
  PeerProcess client;
  ASSERT_TRUE(client.Start(
      {"openssl", "s_client", "-tls1_2", "-connect", "127.0.0.1:" + std::to_string(port_),
       "-CAfile", certs_->Path("ca.pem"), "-verify_return_error", "-ign_eof"},
      certs_->Path("client.out")));
  ASSERT_TRUE(WaitFor([&] { return Finished(owner); }, kClientStartMs));
  RecvTlsSocket* s = accepted_.load();
  ASSERT_NE(nullptr, s);
  EXPECT_TRUE(s->IsSessionEstablished());
  EXPECT_TRUE(s->IsServerRole());
  EXPECT_TRUE(s->IsAcceptedWithoutAms());
  EXPECT_EQ(1, owner.Unknown());
  EXPECT_TRUE(owner.HasReport("connected without AMS"));
  client.Write("from-client\n");
  EXPECT_TRUE(WaitFor([&] { return s->Data().find("from-client") != std::string::npos; }));
  EXPECT_EQ(11, s->Send("from-server", 11, 0));
  EXPECT_TRUE(WaitFor([&] { return client.Output().find("from-server") != std::string::npos; }));
  EXPECT_NE(client.Output().find("Verify return code: 0"), std::string::npos) << client.Output();
}

TEST_F(TlsServerPeer, AcceptsPskThroughOwnerLookupAndRefusesUnknownIdentity) {
  RecordingOwner owner;
  owner.pskIdentity = "route-a";
  HexString2ByteVector("a1b2c3d4e5f60718", owner.pskKey);
  Listen(owner, [&](RecvTlsSocket* s) { s->SetSocketTlsOpt(MV_TLS_OPT_TLS_ONLY); });
  PeerProcess client;
  ASSERT_TRUE(client.Start(PskClientArgs("route-a"), certs_->Path("pskclient.out")));
  ASSERT_TRUE(WaitFor([&] { return Finished(owner); }, kClientStartMs));
  RecvTlsSocket* s = accepted_.load();
  ASSERT_NE(nullptr, s);
  EXPECT_TRUE(s->IsSessionEstablished());
  client.Write("over-psk\n");
  EXPECT_TRUE(WaitFor([&] { return s->Data().find("over-psk") != std::string::npos; }));
  client.Stop();
  s->CloseSocket();

  // A wrong identity is refused by the owner's lookup.
  RecordingOwner* o = &owner;
  accepted_.store(nullptr);
  s->SocketRelease();
  PeerProcess bad;
  ASSERT_TRUE(bad.Start(PskClientArgs("intruder"), certs_->Path("pskbad.out")));
  EXPECT_TRUE(WaitFor([&] { return o->HasReport("ConnState 25"); }, kClientStartMs));
  RecvTlsSocket* s2 = accepted_.load();
  ASSERT_NE(nullptr, s2);
  EXPECT_FALSE(s2->IsSessionEstablished());
}

TEST_F(TlsSocketPeer, VersionSettings) {
  PeerProcess server;
  uint16_t port = StartServer(server, LeafArgs());
  ASSERT_NE(port, 0);
  {
    // TLS 1.3 only cannot be spoken by this build: refused with the failure report.
    RecordingOwner owner;
    SocketRef ref;
    ref.s = Dial(owner, "localhost", port, [](RecvTlsSocket* s) { s->SetTlsVersion("tlsv1.3"); });
    EXPECT_FALSE(ref.s->IsSessionEstablished());
    EXPECT_TRUE(owner.HasReport("TlsConnect failed: '"));
    EXPECT_TRUE(owner.HasReport("ConnState 24"));
  }
  {
    // Version texts compare case-sensitively: "TLSv1.2" is reported and the defaults stay.
    RecordingOwner owner;
    SocketRef ref;
    ref.s = Dial(owner, "localhost", port, [&](RecvTlsSocket* s) {
      s->SetTlsVersion("TLSv1.2");
      s->AddCa(certs_->Load("ca.pem"));
    });
    EXPECT_TRUE(ref.s->IsSessionEstablished());
    EXPECT_TRUE(owner.HasReport("TlsConnect: ignoring invalid TLS version 'TLSv1.2'"));
  }
  CTlsSocket probe(nullptr, true, nullptr);
  int mn = 0, mx = 0;
  EXPECT_TRUE(probe.TlsGetVersion("tlsv1", mn, mx));
  EXPECT_EQ(3, mn);
  EXPECT_EQ(3, mx);
  EXPECT_TRUE(probe.TlsGetVersion("tlsv1.3", mn, mx));
  EXPECT_EQ(4, mn);
  mn = mx = 7;
  EXPECT_FALSE(probe.TlsGetVersion("", mn, mx));
  EXPECT_EQ(3, mn);
  EXPECT_EQ(7, mx);
  const int* list = probe.TlsGetDefaultCipherSuite();
  int n = 0;
  for (; list[n]; ++n) EXPECT_TRUE(list[n] != 0x1301 && list[n] != 0x1302);
  EXPECT_EQ(20, n);
}

}  // namespace

namespace {

// Several threads write on one session while the receive thread reads, then another thread
// closes it: every write arrives whole and in one piece per message, and the close waits.
TEST_F(TlsSocketPeer, ConcurrentWritesReadsAndClose) {
  PeerProcess server;
  uint16_t port = StartServer(server, LeafArgs());
  ASSERT_NE(port, 0);
  RecordingOwner owner;
  SocketRef ref;
  ref.s =
      Dial(owner, "localhost", port, [&](RecvTlsSocket* s) { s->AddCa(certs_->Load("ca.pem")); });
  RecvTlsSocket* s = ref.s;
  ASSERT_TRUE(s->IsSessionEstablished());
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string m =
            "<w" + std::to_string(t) + "-" + std::to_string(i) + std::string(300, 'p') + ">";
        if (s->Send(m.data(), static_cast<int>(m.size()), 0) != static_cast<int>(m.size()))
          failures++;
      }
    });
  for (int i = 0; i < 20; ++i) server.Write("back" + std::to_string(i) + "\n");
  for (auto& w : writers) w.join();
  EXPECT_EQ(0, failures.load());
  // Every message arrives whole (the writers finish in any order, so wait for all of them).
  auto allArrived = [&] {
    std::string out = server.Output();
    for (int t = 0; t < 4; ++t)
      for (int i = 0; i < 50; ++i) {
        std::string m =
            "<w" + std::to_string(t) + "-" + std::to_string(i) + std::string(300, 'p') + ">";
        if (out.find(m) == std::string::npos) return false;
      }
    return true;
  };
  EXPECT_TRUE(WaitFor(allArrived, 20000));
  EXPECT_TRUE(WaitFor([&] { return s->Data().find("back19") != std::string::npos; }));
  std::thread closer([&] { s->CloseSocket(); });
  std::string m(1000, 'z');
  s->Send(m.data(), static_cast<int>(m.size()), 0);  // may fail: the session is closing
  closer.join();
  EXPECT_FALSE(s->IsSessionEstablished());
  EXPECT_FALSE(s->IsOpen());
}

}  // namespace

namespace {

// A plain mbedTLS client on a configuration of the test's own, so that the profile set by the
// glue decides alone whether the server's key is long enough.
struct RawTlsClient {
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt ca;
  RawTlsClient() {
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&ca);
  }
  ~RawTlsClient() {
    mbedtls_x509_crt_free(&ca);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_ssl_config_free(&conf);
  }
  bool Setup(const std::string& caPem) {
    return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
           mbedtls_x509_crt_parse(&ca, reinterpret_cast<const unsigned char*>(caPem.c_str()),
                                  caPem.size()) == 0 &&
           mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT) == 0 &&
           (mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg),
            mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED),
            mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr), true);
  }
  // One handshake with the server on the port: 0 or the mbedTLS error; *flags the verification.
  int Handshake(uint16_t port, uint32_t* flags) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval limit{10, 0};  // a stalled peer fails the handshake instead of hanging the test
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    int rc = mbedtls_ssl_setup(&ssl, &conf);
    if (rc == 0) rc = mbedtls_ssl_set_hostname(&ssl, "localhost");
    mbedtls_ssl_set_bio(
        &ssl, &fd,
        [](void* c, const unsigned char* b, size_t n) -> int {
          ssize_t r = send(*static_cast<int*>(c), b, n, MSG_NOSIGNAL);
          return r < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(r);
        },
        [](void* c, unsigned char* b, size_t n) -> int {
          ssize_t r = recv(*static_cast<int*>(c), b, n, 0);
          return r <= 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(r);
        },
        nullptr);
    while (rc == 0 && (rc = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ) {
    }
    *flags = mbedtls_ssl_get_verify_result(&ssl);
    if (rc == 0) mbedtls_ssl_close_notify(&ssl);
    mbedtls_ssl_free(&ssl);
    close(fd);
    return rc;
  }
};

TEST_F(TlsSocketPeer, MinimumRsaKeyLengthDecidesOverAServersShortKey) {
  // A server whose key has 1024 bits (openssl must be told to use so short a key).
  ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                        certs_->Path("short.key"), "-out", certs_->Path("short.pem"), "-days",
                        "3650", "-subj", "/CN=localhost"},
                       nullptr, certs_->dir.path()),
            0);
  PeerProcess server;
  uint16_t port =
      StartServer(server, {"-cert", certs_->Path("short.pem"), "-key", certs_->Path("short.key"),
                           "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_NE(port, 0) << server.Errors();

  RawTlsClient client;
  ASSERT_TRUE(client.Setup(certs_->Load("short.pem")));
  // mbedTLS's default profile already asks for 2048 bits; lowered to 1024, the key is taken.
  const mbedtls_x509_crt_profile* original = client.conf.cert_profile;
  ASSERT_EQ(original->rsa_min_bitlen, 2048u);
  uint32_t flags = 0;
  EXPECT_EQ(client.Handshake(port, &flags), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
  EXPECT_TRUE(flags & MBEDTLS_X509_BADCERT_BAD_KEY);
  ASSERT_EQ(mv_mbedtls_set_rsa_min_bitlen(&client.conf, 1024), 0);
  EXPECT_EQ(client.Handshake(port, &flags), 0);
  EXPECT_EQ(flags, 0u);
  // The profile was copied, with its hash, key and curve sets; the original is untouched.
  const mbedtls_x509_crt_profile* copy = client.conf.cert_profile;
  EXPECT_NE(copy, original);
  EXPECT_EQ(copy->rsa_min_bitlen, 1024u);
  EXPECT_EQ(copy->allowed_mds, original->allowed_mds);
  EXPECT_EQ(copy->allowed_pks, original->allowed_pks);
  EXPECT_EQ(copy->allowed_curves, original->allowed_curves);
  EXPECT_EQ(original->rsa_min_bitlen, 2048u);

  // Raised to 2048, the same server is refused for its key.
  ASSERT_EQ(mv_mbedtls_set_rsa_min_bitlen(&client.conf, 2048), 0);
  EXPECT_EQ(client.Handshake(port, &flags), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
  EXPECT_EQ(flags, static_cast<uint32_t>(MBEDTLS_X509_BADCERT_BAD_KEY));

  // 1023 bits and less, or a configuration without a profile, are refused unchanged.
  const mbedtls_x509_crt_profile* before = client.conf.cert_profile;
  EXPECT_EQ(mv_mbedtls_set_rsa_min_bitlen(&client.conf, 1023), -1);
  EXPECT_EQ(client.conf.cert_profile, before);
  mbedtls_ssl_config bare;
  mbedtls_ssl_config_init(&bare);
  EXPECT_EQ(mv_mbedtls_set_rsa_min_bitlen(&bare, 4096), -1);
  EXPECT_EQ(bare.cert_profile, nullptr);
  mbedtls_ssl_config_free(&bare);
}

}  // namespace

// CTlsSocket: configuration, the handshake and peer verification, and the peer's certificate.
// The transport callbacks, the receive loop over the session, sends and closing are in
// TlsSocketData.cpp.
#include "transport/tls/TlsSocket.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/OsUserSysCall.h"
#include "platform/OsUserWakeFd.h"
#include "transport/tls/MvSslExt.h"

namespace {
// TLS 1.2 suites only: this build speaks no TLS 1.3, so its suites (0x1301, 0x1302) are left out.
const int kDefaultSuites[] = {0xC024, 0xC028, 0x006B, 0xC00A, 0xC014, 0x0039, 0xC023,
                              0xC027, 0x0067, 0xC009, 0xC013, 0x0033, 0x003D, 0x0035,
                              0x003C, 0x002F, 0x00AF, 0x008D, 0x00AE, 0x008C, 0};

// Mixed into the seed of the random generator to set this use apart; it is not a secret.
const char kPersonalisation[] = "MvTlsSocket";  // 11 bytes
static_assert(sizeof(kPersonalisation) - 1 == 11);

// The stages are stored in m_connState and reported when a connection fails, so they tell which
// step of TlsConnect gave up.
constexpr int kStageSetup = 24;
constexpr int kStageCa = 20;
constexpr int kStageCrl = 30;
constexpr int kStageOwnCert = 21;
constexpr int kStageKey = 22;
constexpr int kStageHandshake = 25;

// mbedTLS hands back the pointer LoadCredentials registered. It went in as an ITcpSocketOwner*, so
// the cast back has to name exactly that type. Without an owner every identity is unknown.
int myPskCB(void* owner, mbedtls_ssl_context* ssl, const unsigned char* id, size_t length) {
  if (!owner) return MBEDTLS_ERR_SSL_UNKNOWN_IDENTITY;
  return static_cast<ITcpSocketOwner*>(owner)->TlsCheckIndentity(ssl, id, length);
}

// The two results with which mbedTLS asks to be called again; they are not failures.
bool Again(int rc) { return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE; }

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The verification flags as one line of text.
std::string VerifyText(uint32_t flags) {
  char buf[1024] = {};
  mbedtls_x509_crt_verify_info(buf, sizeof(buf), "", flags);
  std::string out;
  // mbedTLS writes one line per flag; "A\nB\n" becomes "A; B", and empty lines are dropped.
  for (const char* p = buf; *p;) {
    const char* end = strchr(p, '\n');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (n) {
      if (!out.empty()) out += "; ";
      out.append(p, n);
    }
    p += n + (end ? 1 : 0);
  }
  return out;
}
}  // namespace

CTlsSocket::CTlsSocket(ITcpSocketOwner* owner, bool tlsEnabled, const char* name)
    : CTcpSocket(owner, name), m_tlsEnabled(tlsEnabled ? 1 : 0) {
  if (name) m_name = name;
  OsUserInitializeCriticalSection(&m_tlsLock);
  OsUserInitializeCriticalSection(&m_sessionLock);
}

CTlsSocket::~CTlsSocket() {
  CloseSocket();
  // Lock order is m_tlsLock, then m_sessionLock, which TlsFree enters by itself. Both must
  // therefore still exist here and are deleted last.
  LockTls();
  if (m_ctxInit) TlsFree();
  UnlockTls();
  if (!m_pskKey.empty()) mbedtls_platform_zeroize(m_pskKey.data(), m_pskKey.size());
  OsUserDeleteCriticalSection(&m_sessionLock);
  OsUserDeleteCriticalSection(&m_tlsLock);
}

// A 0 inside the list would end it early for mbedTLS, so zeros are dropped and one is appended. An
// empty list stays empty and selects the default suites. mbedTLS keeps the pointer, not a copy, so
// the list must not change while a context uses it.
void CTlsSocket::SetCipherSuites(const std::vector<int>& ids) {
  m_ciphers.clear();
  for (int id : ids)
    if (id != 0) m_ciphers.push_back(id);
  if (!m_ciphers.empty()) m_ciphers.push_back(0);
}

void CTlsSocket::SetPsk(const std::string& identity, const std::vector<uint8_t>& key) {
  // The old key is wiped before the assignment, which may release its memory with the bytes still
  // in it.
  if (!m_pskKey.empty()) mbedtls_platform_zeroize(m_pskKey.data(), m_pskKey.size());
  m_pskIdentity = identity;
  m_pskKey = key;
}

void CTlsSocket::SetConnecting(bool on) {
  // The tick is stored before the flag, so whoever sees the flag set also finds the start time of
  // this attempt.
  if (on) m_connectTick.store(OsUserGetTickCount());
  m_connecting.store(on ? 1 : 0);
}

const int* CTlsSocket::TlsGetDefaultCipherSuite() { return kDefaultSuites; }

void CTlsSocket::OnAccepted(int n) {
  CTcpSocket::OnAccepted(n);
  m_server = 1;
}

// ---- versions, init and free ----

bool CTlsSocket::TlsGetVersion(const std::string& text, int& minMinor, int& maxMinor) {
  if (text == "tlsv1" || text == "tlsv1.2") {
    minMinor = maxMinor = MV_TLS_MINOR_1_2;
    return true;
  }
  if (text == "tlsv1.3") {
    minMinor = maxMinor = MV_TLS_MINOR_1_3;
    return true;
  }
  if (text.empty()) minMinor = MV_TLS_MINOR_1_2;
  return false;
}

// Every structure is initialised before any step can fail, so TlsFree can release all of them no
// matter how far TlsConnect got. The PSA hold is taken only when there is none yet, and m_ctxInit
// comes last.
void CTlsSocket::TlsInit() {
  m_lastError = 0;
  mbedtls_ssl_init(&m_ssl);
  mbedtls_ssl_config_init(&m_conf);
  mbedtls_x509_crt_init(&m_caChain);
  mbedtls_x509_crt_init(&m_ownChain);
  mbedtls_pk_init(&m_key);
  mbedtls_ctr_drbg_init(&m_drbg);
  mbedtls_entropy_init(&m_entropy);
  mbedtls_ssl_session_init(&m_session);
  mbedtls_x509_crl_init(&m_crlChain);
  if (!m_psaHeld && mv_mbedtls_psa_init() == 0) m_psaHeld = 1;
  m_ctxInit = 1;
}

void CTlsSocket::TlsFree() {
  // CopyPeerCert reads the peer certificate under the same lock, so the certificate cannot vanish
  // while it is being copied.
  OsUserEnterCriticalSection(&m_sessionLock);
  if (m_ctxInit) {
    // Cleared first, so a second call frees nothing again and GetPeerCert answers null from here
    // on.
    m_ctxInit = 0;
    m_established.store(0);
    // The session context refers to the configuration, and that to the chains and the key, so
    // release goes from the user to the used.
    mbedtls_ssl_free(&m_ssl);
    mbedtls_ssl_config_free(&m_conf);
    mbedtls_x509_crt_free(&m_caChain);
    mbedtls_x509_crt_free(&m_ownChain);
    mbedtls_pk_free(&m_key);
    mbedtls_ctr_drbg_free(&m_drbg);
    mbedtls_entropy_free(&m_entropy);
    mbedtls_ssl_session_free(&m_session);
    mbedtls_x509_crl_free(&m_crlChain);
  }
  if (m_psaHeld) {
    // Each successful init is matched by one release, even if TlsFree is called repeatedly.
    m_psaHeld = 0;
    mv_mbedtls_psa_free();
  }
  OsUserLeaveCriticalSection(&m_sessionLock);
}

// ---- the handshake ----

bool CTlsSocket::Fail(int stage, int error) {
  if (stage > 0) m_connState = stage;
  bool transport = error == MBEDTLS_ERR_NET_SEND_FAILED || error == MBEDTLS_ERR_NET_RECV_FAILED;
  std::string text = transport ? "Target has rejected connection" : mv_mbedtls_strerror(error);
  // The connection state travels in the upper 32 bits of the report code.
  Report(this, int64_t{m_connState} << 32, 2, 20, "TlsConnect failed: '%s', ConnState %d",
         text.c_str(), m_connState);
  TlsClose();
  TlsFree();
  m_lastError = static_cast<uint32_t>(-error);
  m_established.store(0);
  return false;
}

// Appends to the shared chains, so calls for the socket's own list and the owner's list add up.
// Returns 0 or the stage that failed, with the mbedTLS code in error.
int CTlsSocket::ParseCaCrl(const std::vector<std::string>& ca, const std::vector<std::string>& crl,
                           bool owners, int& error) {
  for (const std::string& c : ca) {
    error = mbedtls_x509_crt_parse(&m_caChain, Bytes(c), c.size());
    // A positive result counts certificates of a PEM bundle that did not parse; the others are in
    // the chain, so it is accepted. error is set to 0 at the end for the same reason.
    if (error < 0) {
      if (owners)
        Report(this, int64_t{kStageCa} << 32, 2, 20, "TlsConnect failed: ERR_TLS_CA_INVALID");
      return kStageCa;
    }
  }
  for (const std::string& c : crl) {
    error = mbedtls_x509_crl_parse(&m_crlChain, Bytes(c), c.size());
    if (error < 0) return kStageCrl;
  }
  error = 0;
  return 0;
}

// Without both certificate and key there is nothing to offer, which is no error. The configuration
// only points to the chain and the key, so they are members that live as long as the context.
int CTlsSocket::UseOwnCert(const TlsOwnCert& cert, int& error) {
  if (cert.cert.empty() || cert.key.empty()) return 0;
  error = mbedtls_x509_crt_parse(&m_ownChain, Bytes(cert.cert), cert.cert.size());
  if (error < 0) return kStageOwnCert;
  error = mv_mbedtls_pk_parse_key(&m_key, Bytes(cert.key), cert.key.size(), cert.keyPassword);
  if (error != 0) return kStageKey;
  error = mbedtls_ssl_conf_own_cert(&m_conf, &m_ownChain, &m_key);
  if (error != 0) return kStageOwnCert;
  return 0;
}

// Chooses one of three sources: the PSK callback with the owner's certificates, the socket's own
// PSK alone, or certificates with the socket's settings before the owner's.
int CTlsSocket::LoadCredentials(int& error) {
  ITcpSocketOwner* owner = GetOwner();
  int stage = 0;
  TlsCaCrlEntries entries;
  if (IsTlsOnly()) {
    mbedtls_ssl_conf_psk_cb(&m_conf, myPskCB, owner);
    if (owner && owner->GetTlsCaCrlEntries(entries)) {
      stage = ParseCaCrl(entries.ca, entries.crl, true, error);
      if (stage) return stage;
    }
    TlsOwnCert own;
    if (owner && owner->GetOwnTlsCertEntry(0, own)) {
      stage = UseOwnCert(own, error);
      if (stage) return stage;
    }
  } else if (!m_pskKey.empty() && !m_pskIdentity.empty()) {
    // Returns before any CA is loaded: with its own PSK the connection uses neither CA chain nor
    // own certificate.
    error = mbedtls_ssl_conf_psk(&m_conf, m_pskKey.data(), m_pskKey.size(), Bytes(m_pskIdentity),
                                 m_pskIdentity.size());
    return error != 0 ? -1 : 0;  // -1: the connection state stays as it was
  } else {
    stage = ParseCaCrl(m_ca, m_crl, false, error);
    if (stage) return stage;
    if (!m_ignoreCommonCa && owner && owner->GetTlsCaCrlEntries(entries)) {
      stage = ParseCaCrl(entries.ca, entries.crl, true, error);
      if (stage) return stage;
    }
    // A certificate set on the socket takes precedence; the owner is asked only when there is
    // none.
    if (!m_ownCert.cert.empty()) {
      stage = UseOwnCert(m_ownCert, error);
    } else {
      TlsOwnCert own;
      if (owner && owner->GetOwnTlsCertEntry(m_tlsType, own)) stage = UseOwnCert(own, error);
    }
    if (stage) return stage;
  }
  // version is 0 in a chain that was only initialised, so it tells whether anything was parsed.
  // CRLs take effect only together with a CA chain.
  if (m_caChain.version != 0)
    mbedtls_ssl_conf_ca_chain(&m_conf, &m_caChain, m_crlChain.version != 0 ? &m_crlChain : nullptr);
  return 0;
}

bool CTlsSocket::TlsConnect(bool server) {
  std::string version = m_version;
  if (server && version.empty() && GetOwner()) version = GetOwner()->GetTlsVersion();
  // An existing context makes the call fail without going through Fail, which would tear down the
  // session in use.
  if (m_ctxInit) return false;
  TlsInit();
  // The verdict on the previous peer must not carry over to this one.
  m_trusted = 0;
  m_withoutAms = 0;
  m_cnMismatch = 0;
  int minV = MV_TLS_MINOR_1_2;
  int maxV = server ? MV_TLS_MINOR_1_2 : MV_TLS_MINOR_1_3;
  if (!version.empty() && !TlsGetVersion(version, minV, maxV))
    Report(this, MV_TLS_CODE_VERSION, 3, 18, "TlsConnect: ignoring invalid TLS version '%s'",
           version.c_str());

  int rc = mbedtls_ctr_drbg_seed(&m_drbg, mbedtls_entropy_func, &m_entropy,
                                 reinterpret_cast<const unsigned char*>(kPersonalisation),
                                 sizeof(kPersonalisation) - 1);
  if (rc != 0) return Fail(kStageSetup, rc);
  rc = mbedtls_ssl_config_defaults(&m_conf, server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                   MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return Fail(kStageSetup, rc);
  // A range that reaches TLS 1.3 is clamped to TLS 1.2; a TLS 1.3-only setting is refused.
  if (!mv_mbedtls_conf_versions(&m_conf, minV, maxV))
    return Fail(kStageSetup, MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION);
  mbedtls_ssl_conf_ciphersuites(&m_conf,
                                m_ciphers.empty() ? TlsGetDefaultCipherSuite() : m_ciphers.data());
  mbedtls_ssl_conf_rng(&m_conf, mbedtls_ctr_drbg_random, &m_drbg);

  int error = 0;
  int stage = LoadCredentials(error);
  if (stage != 0) return Fail(stage, error);
  // With OPTIONAL a failed verification does not abort the handshake; it is only recorded, and
  // JudgePeer decides afterwards. With REQUIRED, none of its exceptions could apply.
  mbedtls_ssl_conf_authmode(&m_conf, MBEDTLS_SSL_VERIFY_OPTIONAL);

  rc = mbedtls_ssl_setup(&m_ssl, &m_conf);
  if (rc != 0) return Fail(kStageSetup, rc);
  // The name is what the peer's certificate is compared with; leaving it out switches off the CN
  // check.
  if (!m_ignoreCn && !m_name.empty()) {
    rc = mbedtls_ssl_set_hostname(&m_ssl, m_name.c_str());
    if (rc != 0) return Fail(kStageSetup, rc);
  }
  mbedtls_ssl_set_bio(&m_ssl, this, net_send, net_recv, nullptr);

  // When SetConnecting has already started the attempt, its tick stays, so the time spent before
  // the handshake counts too.
  if (!m_connecting.load()) m_connectTick.store(OsUserGetTickCount());
  m_handshaking.store(1);
  do {
    rc = mbedtls_ssl_handshake(&m_ssl);
  } while (Again(rc));
  m_handshaking.store(0);
  if (rc != 0) return Fail(kStageHandshake, rc);

  // Set before the judgement; JudgePeer takes it back when it refuses the peer.
  m_established.store(1);
  if (!JudgePeer(mbedtls_ssl_get_verify_result(&m_ssl), server)) return false;
  Report(nullptr, 0, 4, 17, "TlsConnect ");
  return true;
}

// Goes from full trust to refusal, and the first case that fits decides. m_trusted is set only for
// a valid certificate, a pure name mismatch or a known certificate; the other accepted peers stay
// untrusted, and CheckPeerCertificate then asks for the fingerprint.
bool CTlsSocket::JudgePeer(uint32_t v, bool server) {
  if (v == 0) {
    m_trusted = 1;
    return true;
  }
  const uint32_t cn = MBEDTLS_X509_BADCERT_CN_MISMATCH;
  // The name mismatch is shown only when it is the sole problem. With 0x0C (mismatch 0x04 and not
  // trusted 0x08) the report has 0x08.
  uint32_t shown = v == cn ? v : (v & ~cn);
  std::string text = VerifyText(shown);
  std::string host;
  GetHostName(host);
  int64_t code = shown;
  if (v == cn) {
    Report(this, code, 3, 18, "TlsConnect verification result: '%s', '%s' connected without AMS",
           text.c_str(), host.c_str());
    m_withoutAms = 1;
    m_trusted = 1;
    m_cnMismatch = 1;
    return true;
  }
  const mbedtls_x509_crt* peer = GetPeerCert();
  if (TlsVerifyPeerCertificate(peer, server) == 0) {
    m_trusted = 1;
    Report(this, code, 4, 17,
           "TlsConnect verification result: '%s', '%s' connected because of known ca", text.c_str(),
           host.c_str());
    return true;
  }
  if (m_insecure) {
    Report(this, code, 3, 18,
           "TlsConnect verification result: '%s', '%s' connected because of configured to "
           "allow 'insecure'",
           text.c_str(), host.c_str());
    return true;
  }
  // The owner is told before any teardown, because peer points into the TLS context. peer is null
  // when no certificate was sent.
  if (ITcpSocketOwner* owner = GetOwner())
    owner->TlsUnknownPeerCertificateFound(this, peer, server);
  if (server) {
    Report(this, code, 3, 18, "TlsConnect verification result: '%s', '%s' connected without AMS",
           text.c_str(), host.c_str());
    m_withoutAms = 1;
    return true;
  }
  // A client without configured CAs has nothing to hold the peer against and goes on untrusted;
  // with CAs configured it refuses.
  if (m_ca.empty()) {
    m_withoutAms = 1;
    return true;
  }
  Report(this, code, 3, 18, "TlsConnect verification result: '%s', connect to '%s' failed",
         text.c_str(), host.c_str());
  TlsClose();
  TlsFree();
  // Here the verification flags are stored, not an mbedTLS error as in Fail.
  m_lastError = v;
  m_established.store(0);
  return false;
}

// Returns 0 when the peer's certificate is, byte for byte in DER, one of those in m_ca, wherever
// it stands in a bundle; otherwise -1. This lets a client accept a self-signed certificate it was
// given beforehand. A server gets -1.
int CTlsSocket::TlsVerifyPeerCertificate(const mbedtls_x509_crt* certificate, bool server) {
  if (server || !certificate) return -1;
  for (const std::string& c : m_ca) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    bool same = false;
    if (mbedtls_x509_crt_parse(&crt, Bytes(c), c.size()) >= 0) {
      for (const mbedtls_x509_crt* p = &crt; p && p->version; p = p->next)
        if (p->raw.len == certificate->raw.len &&
            memcmp(p->raw.p, certificate->raw.p, p->raw.len) == 0)
          same = true;
    }
    mbedtls_x509_crt_free(&crt);
    if (same) return 0;
  }
  return -1;
}

// ---- the peer ----

const mbedtls_x509_crt* CTlsSocket::GetPeerCert() {
  if (!m_ctxInit) return nullptr;
  return mv_mbedtls_get_peer_crt(&m_ssl);
}

// Hands out copies made under the session lock, so they outlive the context. Without a peer
// certificate cn and der are left unchanged; der may be null.
bool CTlsSocket::CopyPeerCert(std::string& cn, std::vector<uint8_t>* der) {
  OsUserEnterCriticalSection(&m_sessionLock);
  const mbedtls_x509_crt* crt = GetPeerCert();
  if (crt) {
    cn = mv_mbedtls_get_cn(crt);
    if (der) der->assign(crt->raw.p, crt->raw.p + crt->raw.len);
  }
  OsUserLeaveCriticalSection(&m_sessionLock);
  return crt != nullptr;
}

std::string CTlsSocket::GetPeerCommonName() { return mv_mbedtls_get_cn(GetPeerCert()); }

// Stores the digest in the socket, so GetPeerFingerprint can still answer after the context is
// gone.
bool CTlsSocket::CalcPeerFingerprint() {
  mv_mbedtls_x509_crt crt(GetPeerCert());
  if (!crt.Get()) return false;
  if (mv_mbedtls_sha256(crt.GetData(), crt.GetLength(), m_peerFingerprint) != 0) return false;
  m_peerFingerprintValid = 1;
  return true;
}

// Only formats what CalcPeerFingerprint stored, in lower case; the certificate record uses upper
// case, so the two texts do not compare equal directly.
bool CTlsSocket::GetPeerFingerprint(std::string& text) {
  text.clear();
  if (m_peerFingerprintValid) text = Bytes2HexString(m_peerFingerprint, 32, false);
  return m_peerFingerprintValid != 0;
}

bool CTlsSocket::CheckPeerCertificate() {
  if (!m_tlsEnabled || m_trusted) return true;
  if (!CalcPeerFingerprint()) return false;
  // The length is tested first because memcmp reads 32 bytes; an expected fingerprint that was
  // never set thus refuses the peer.
  if (m_expectedFingerprint.size() != 32 ||
      memcmp(m_expectedFingerprint.data(), m_peerFingerprint, 32) != 0)
    return false;
  // Remembered, so later calls succeed without computing the digest again.
  m_trusted = 1;
  return true;
}

// CTlsSocket: the TLS layer of the daemon's connections. A CTcpSocket that, when TLS is enabled,
// runs a TLS 1.2 session with mbedTLS over its descriptor, as client (connections it dials) or
// server (connections a listener accepted). It holds the TLS settings its owner filled in from
// the route or listener, performs the handshake on the receive thread (or on a thread that sends
// first), verifies the peer, tells the owner about peers it does not know and hands decrypted
// data to OnReceive.
//
// Threads: the handshake runs under the TLS lock. Every call into an established session (read,
// write, close-notify) and freeing it run under the session lock, so one session is never used
// by two threads at once; the receive thread waits for input before it takes that lock, so a
// pending read does not hold up writes.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ams/routerlink/TcpSocket.h"
#include "transport/tls/TlsCert.h"

// Socket TLS option: take PSK, CA, CRL and own certificate from the owner's listener settings.
constexpr unsigned MV_TLS_OPT_TLS_ONLY = 0x2;
// Budget of a handshake, and the longest single wait for its input.
constexpr DWORD MV_TLS_HANDSHAKE_MS = 60000;
constexpr DWORD MV_TLS_POLL_SLICE_MS = 21000;

// Report codes: kind in the upper 32 bits.
constexpr int64_t MV_TLS_CODE_VERSION = int64_t{27} << 32;

class CTlsSocket : public CTcpSocket {
 public:
  using TlsType = ::TlsType;

  CTlsSocket(ITcpSocketOwner* owner, bool tlsEnabled, const char* name);
  ~CTlsSocket() override;

  // Settings filled in by the owner before the connection starts.
  void SetInsecureAllowed(bool v) { m_insecure = v; }
  void SetIgnoreCn(bool v) { m_ignoreCn = v; }
  void SetIgnoreCommonCa(bool v) { m_ignoreCommonCa = v; }
  void SetCipherSuites(const std::vector<int>& ids);  // empty: the default list
  void AddCa(const std::string& text) { m_ca.push_back(text); }
  void AddCrl(const std::string& text) { m_crl.push_back(text); }
  void SetTlsType(TlsType kind) { m_tlsType = kind; }
  void SetExpectedFingerprint(const std::vector<uint8_t>& fp) { m_expectedFingerprint = fp; }
  void SetOwnCert(const TlsOwnCert& cert) { m_ownCert = cert; }
  void SetTlsVersion(const std::string& v) { m_version = v; }
  void SetPsk(const std::string& identity, const std::vector<uint8_t>& key);

  bool IsServerRole() const { return m_server != 0; }
  bool IsSessionEstablished() const { return m_established.load() != 0; }
  bool IsPeerTrusted() const { return m_trusted != 0; }
  bool IsAcceptedWithoutAms() const { return m_withoutAms != 0; }
  bool IsCnMismatchAccepted() const { return m_cnMismatch != 0; }
  void SetConnecting(bool on);
  bool IsConnecting() const { return m_connecting.load() != 0; }
  // Accessors of the route side (session header, trust decisions).
  void SetAcceptedWithoutAms(bool v) { m_withoutAms = v ? 1 : 0; }
  void SetLastTlsError(uint32_t e) { m_lastError = e; }
  uint32_t GetLastTlsError() const { return m_lastError; }
  void SetTlsName(const std::string& name) { m_name = name; }
  const std::string& GetTlsName() const { return m_name; }
  TlsType GetTlsType() const { return m_tlsType; }
  const std::vector<std::string>& GetCaTexts() const { return m_ca; }
  const std::string& GetPskIdentity() const { return m_pskIdentity; }
  bool HasCipherSuites() const { return !m_ciphers.empty(); }
  // True when one of the CA texts holds exactly this certificate.
  bool HasCaCertificate(const mbedtls_x509_crt* certificate) {
    return TlsVerifyPeerCertificate(certificate, false) == 0;
  }

  virtual int TlsVerifyPeerCertificate(const mbedtls_x509_crt* certificate, bool server);
  virtual int VerifyConnected();
  virtual bool CheckPeerCertificate();
  virtual bool GetPeerFingerprint(std::string& text);
  virtual std::string GetPeerCommonName();
  virtual const int* TlsGetDefaultCipherSuite();
  virtual bool IsTlsIgnoreCn() { return m_ignoreCn != 0; }
  virtual bool IsTlsOnly() { return (GetSocketTlsOpt() & MV_TLS_OPT_TLS_ONLY) != 0; }
  virtual const mbedtls_x509_crt* GetPeerCert();
  // The peer certificate's common name and, when `der` is given, its bytes, copied under the
  // session's lock: another thread may end the session meanwhile. False without a certificate.
  bool CopyPeerCert(std::string& cn, std::vector<uint8_t>* der);
  virtual bool TlsConnect(bool server);
  virtual void TlsClose();
  virtual void TlsInit();
  virtual void TlsFree();
  virtual bool TlsGetVersion(const std::string& text, int& minMinor, int& maxMinor);
  virtual bool TlsRead(char* buffer, int length);
  virtual bool TlsWrite(const char* data, int length);
  virtual int TlsReadRaw(char* buffer, int length);
  virtual bool CalcPeerFingerprint();

  int CloseSocket() override;
  int Send(const char* data, int length, int flags) override;
  void OnAccepted(int n) override;
  int GetLastTcpSocketError() override { return static_cast<int>(m_lastError); }
  bool IsTls() override { return m_tlsEnabled != 0; }
  int Receiver() override;

  void LockTls() { OsUserEnterCriticalSection(&m_tlsLock); }
  void UnlockTls() { OsUserLeaveCriticalSection(&m_tlsLock); }

  static int net_send(void* ctx, const unsigned char* data, size_t length);
  static int net_recv(void* ctx, unsigned char* buffer, size_t length);

 protected:
  // The connection stage at which the last TlsConnect failed (0 none).
  int m_connState = 0;

 private:
  template <typename... A>
  void Report(CTcpSocket* socket, int64_t code, uint32_t level, uint32_t flags, const char* format,
              A... args) {
    if (ITcpSocketOwner* owner = GetOwner())
      owner->ReportLog(socket, code, level, flags, format, args...);
  }
  bool Fail(int stage, int error);
  // Parses and installs what the handshake presents and trusts; 0 or the failing stage with
  // error set.
  int LoadCredentials(int& error);
  int ParseCaCrl(const std::vector<std::string>& ca, const std::vector<std::string>& crl,
                 bool owners, int& error);
  int UseOwnCert(const TlsOwnCert& cert, int& error);
  bool JudgePeer(uint32_t flags, bool server);
  // Waits up to ms (< 0: no limit) for input on the descriptor or pending session data; an
  // OS_WAIT_FD_* result.
  int WaitInput(int ms);
  // The bytes of a TLS record that are buffered while the rest is not yet received (0: none).
  size_t PartialRecordBytes();

  // Serialises the handshake (VerifyConnected, TlsConnect) and the teardown of the context.
  OS_USER_CRITICAL_SECTION m_tlsLock;
  // Guards the mbedTLS session and its context against TlsFree from another thread.
  OS_USER_CRITICAL_SECTION m_sessionLock;
  std::string m_name;
  uint8_t m_tlsEnabled;
  std::atomic<uint8_t> m_server{0};  // set by an accept, cleared by a close on another thread
  uint8_t m_ctxInit = 0;
  uint8_t m_psaHeld = 0;
  std::atomic<uint8_t> m_established{0};
  std::atomic<uint8_t> m_connecting{0};
  std::atomic<DWORD> m_connectTick{0};
  std::atomic<uint8_t> m_handshaking{0};
  uint8_t m_insecure = 0;
  uint8_t m_withoutAms = 0;
  std::atomic<uint8_t> m_closeNotify{0};
  uint8_t m_trusted = 0;
  uint8_t m_ignoreCn = 0;
  uint8_t m_ignoreCommonCa = 0;
  uint8_t m_cnMismatch = 0;
  // Written by the socket thread and by closing, read by senders on other threads.
  std::atomic<uint32_t> m_lastError{0};
  std::vector<int> m_ciphers;  // ending in 0, or empty
  std::vector<std::string> m_ca;
  std::vector<std::string> m_crl;
  TlsType m_tlsType = 0;
  std::vector<uint8_t> m_expectedFingerprint;
  TlsOwnCert m_ownCert;
  std::string m_version;
  std::string m_pskIdentity;
  std::vector<uint8_t> m_pskKey;
  uint8_t m_peerFingerprint[32] = {};
  uint8_t m_peerFingerprintValid = 0;

  mbedtls_ssl_context m_ssl;
  mbedtls_entropy_context m_entropy;
  mbedtls_ctr_drbg_context m_drbg;
  mbedtls_ssl_config m_conf;
  mbedtls_x509_crt m_caChain;
  mbedtls_x509_crt m_ownChain;
  mbedtls_pk_context m_key;
  mbedtls_ssl_session m_session;
  mbedtls_x509_crl m_crlChain;
};

// Marks a handshake that another thread drives, for the life of the helper.
class CTlsConnectingHelper {
 public:
  explicit CTlsConnectingHelper(CTlsSocket* socket) : m_socket(socket) {
    if (m_socket) m_socket->SetConnecting(true);
  }
  ~CTlsConnectingHelper() {
    if (m_socket) m_socket->SetConnecting(false);
  }
  CTlsConnectingHelper(const CTlsConnectingHelper&) = delete;
  CTlsConnectingHelper& operator=(const CTlsConnectingHelper&) = delete;

 private:
  CTlsSocket* m_socket;
};

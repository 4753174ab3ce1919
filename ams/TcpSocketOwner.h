// ITcpSocketOwner: the callbacks through which a socket reaches its owner (pending accepts,
// event logging, TLS settings and peer checks, log reports). The connection owner of the
// transports implements all of them; the defaults here let simpler owners (and sockets without
// one) leave out what they do not use.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

class CTcpSocket;
class CTlsSocket;
struct TlsOwnCert;
struct TlsCaCrlEntries;
struct mbedtls_ssl_context;
struct mbedtls_x509_crt;

class ITcpSocketOwner {
 public:
  virtual ~ITcpSocketOwner() = default;
  // A connection is pending on the listener; the owner is expected to call Accept.
  virtual void ProcessPendingAccept(CTcpSocket* listener) = 0;
  virtual void LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                        const char* text3) = 0;
  virtual bool SecureOnlyMode() { return false; }
  virtual int TlsCheckIndentity(mbedtls_ssl_context*, const unsigned char*, size_t) { return -1; }
  virtual void TlsUnknownPeerCertificateFound(CTlsSocket*, mbedtls_x509_crt*, bool) {}
  virtual void GetSsCertFingerprint(std::vector<uint8_t>&) {}
  virtual void DiscoverySearchMatch(char*) {}
  virtual const TlsOwnCert* GetOwnTlsCertEntry(int) { return nullptr; }
  virtual const TlsCaCrlEntries* GetTlsCaCrlEntries() { return nullptr; }
  virtual const char* GetTlsVersion() { return nullptr; }
  virtual void ReportLog(CTcpSocket* socket, int64_t code, uint32_t level, uint32_t flags,
                         const char* format, ...) {
    va_list args;
    va_start(args, format);
    ReportLogV(socket, code, level, flags, format, args);
    va_end(args);
  }
  virtual void ReportLogV(CTcpSocket*, int64_t, uint32_t, uint32_t, const char*, va_list) {}
};

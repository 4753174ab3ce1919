// ITcpSocketOwner: the callbacks through which a socket reaches its owner (pending accepts,
// event logging, TLS settings and peer checks, log reports). The connection owner of the
// transports implements all of them; the defaults here let simpler owners (and sockets without
// one) leave out what they do not use.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CTcpSocket;
class CTlsSocket;
// Defined with the TLS socket (transport/tls/TlsCert.h); only references travel through here, so
// this interface needs no TLS library header.
struct TlsOwnCert;
struct TlsCaCrlEntries;
struct mbedtls_ssl_context;
struct mbedtls_x509_crt;

// The TLS kind of a connection (kind 1 uses the device's self-signed certificate).
using TlsType = uint32_t;

class ITcpSocketOwner {
 public:
  virtual ~ITcpSocketOwner() = default;
  // A connection is pending on the listener; the owner is expected to call Accept.
  virtual void ProcessPendingAccept(CTcpSocket* listener) = 0;
  virtual void LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                        const char* text3) = 0;
  virtual bool SecureOnlyMode() { return false; }
  // Pre-shared-key lookup of a handshake: 0 after the key of the identity has been set on the
  // context (mbedtls_ssl_set_hs_psk), else an mbedTLS error (the default: unknown identity).
  virtual int TlsCheckIndentity(mbedtls_ssl_context*, const unsigned char*, size_t) {
    return -0x6C80;
  }
  virtual void TlsUnknownPeerCertificateFound(CTlsSocket*, const mbedtls_x509_crt*, bool) {}
  // The device's self-signed certificate fingerprint (32 bytes); false without one.
  virtual bool GetSsCertFingerprint(std::vector<uint8_t>&) { return false; }
  // Whether a discovery search text matches a trusted CA.
  virtual bool DiscoverySearchMatch(char*) { return false; }
  // Copies the own certificate of a kind into out (under the owner's lock); false without one.
  virtual bool GetOwnTlsCertEntry(TlsType, TlsOwnCert&) { return false; }
  // Copies the owner's CA and CRL texts into out (under the owner's lock); false without any.
  virtual bool GetTlsCaCrlEntries(TlsCaCrlEntries&) { return false; }
  // The listener's TLS version setting ("" when none).
  virtual std::string GetTlsVersion() { return {}; }
  // Socket-event reports: 0 sent, suppressed or dropped by level, else an ADS error.
  virtual uint32_t ReportLog(CTcpSocket* socket, int64_t code, uint32_t level, uint32_t flags,
                             const char* format, ...) {
    va_list args;
    va_start(args, format);
    uint32_t rc = ReportLogV(socket, code, level, flags, format, args);
    va_end(args);
    return rc;
  }
  virtual uint32_t ReportLogV(CTcpSocket*, int64_t, uint32_t, uint32_t, const char*, va_list) {
    return 0;
  }
};

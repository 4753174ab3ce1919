// What TLS handshakes and discovery ask of the connection owner: the pre-shared key of an
// identity, the own certificate to present, the self-signed certificate's fingerprint, whether a
// discovery search text names a trusted CA, and the record of a peer certificate that nobody
// trusts yet (kept by CUntrustedCertRecords); and the server TLS state that the records of
// trusted peers (CTrustedPeerRecords) read and extend.
#include <mbedtls/ssl.h>

#include <cctype>
#include <cstring>

#include "transport/TcpSocketOwner.h"
#include "transport/tls/MvSslExt.h"

namespace {
// Answers handshakes and discovery from server TLS state guarded by m_tlsLock: look-ups share it
// and can run side by side, while AddServerCa takes it exclusively. Keys, certificates and the
// fingerprint leave as copies, so callers can use them after the lock is released. A peer
// certificate without trust goes another way, through RecordUnknownPeerCertificate to m_untrusted,
// whose outcome becomes a return code.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

int CTcpSocketOwner::TlsCheckIndentity(mbedtls_ssl_context* ssl, const unsigned char* identity,
                                       size_t length) {
  // The identity is counted bytes, not a terminated string, so length alone decides where it ends.
  std::string id(reinterpret_cast<const char*>(identity), length);
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
  auto it = m_psk.find(id);
  if (it == m_psk.end()) return MBEDTLS_ERR_SSL_UNKNOWN_IDENTITY;
  // mbed TLS takes its own copy of the key, so the map entry needs the lock only until this call
  // returns.
  return mbedtls_ssl_set_hs_psk(ssl, it->second.key.data(), it->second.key.size());
}

bool CTcpSocketOwner::AddServerCa(const std::string& data, const std::string& file,
                                  const std::string& cn) {
  std::unique_lock<std::shared_mutex> lk(m_tlsLock);
  // Search and insertion share one exclusive lock, so of two callers adding the same certificate
  // only one gets true. Only data is compared: another file or cn does not make a new entry.
  for (const TlsCertEntry& e : m_caList)
    if (e.data == data) return false;
  m_caList.push_back({data, file, cn});
  return true;
}

std::vector<uint8_t> CTcpSocketOwner::ServerPskKey(const std::string& identity) {
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
  auto it = m_psk.find(identity);
  return it != m_psk.end() ? it->second.key : std::vector<uint8_t>();
}

bool CTcpSocketOwner::GetOwnTlsCertEntry(TlsType kind, TlsOwnCert& out) {
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
  // Kind 1 selects the self-signed certificate; other kinds prefer m_ownCert and fall back to it
  // when m_ownCert is empty.
  const TlsOwnCert& chosen = (kind != 1 && !m_ownCert.cert.empty()) ? m_ownCert : m_selfSigned;
  if (chosen.cert.empty()) return false;
  out = chosen;
  return true;
}

bool CTcpSocketOwner::GetSsCertFingerprint(std::vector<uint8_t>& fingerprint) {
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
  if (m_selfSigned.fingerprint.size() != 32) return false;
  fingerprint = m_selfSigned.fingerprint;
  return true;
}

bool CTcpSocketOwner::DiscoverySearchMatch(char* filter) {
  if (!filter) return false;
  std::string f = Lower(filter);
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
  // A case-blind substring search: "PLC" matches a cn of "my_plc_01", and an empty filter matches
  // the first entry.
  for (const TlsCertEntry& e : m_caList)
    if (Lower(e.cn).find(f) != std::string::npos) return true;
  return false;
}

void CTcpSocketOwner::TlsUnknownPeerCertificateFound(CTlsSocket* socket,
                                                     const mbedtls_x509_crt* certificate,
                                                     bool serverSide) {
  RecordUnknownPeerCertificate(socket, certificate, serverSide);
}

int CTcpSocketOwner::RecordUnknownPeerCertificate(CTlsSocket* socket,
                                                  const mbedtls_x509_crt* certificate,
                                                  bool serverSide) {
  if (!certificate) return -1;
  uint32_t cap = m_maxTransportPorts;
  switch (m_untrusted.Record(socket, *certificate, serverSide, GetStaticRoutesPath(true), cap)) {
    case CUntrustedCertRecords::Result::Written:
    // A record that already exists counts as success, so a peer that keeps reconnecting still
    // yields 0.
    case CUntrustedCertRecords::Result::Unchanged: return 0;
    case CUntrustedCertRecords::Result::NothingToRecord: return -2;
    case CUntrustedCertRecords::Result::Full:
      ReportLog(nullptr, 0, 3, 18,
                "Untrusted certificate record limit of %u reached, '%s' not recorded", cap,
                mv_mbedtls_get_cn(certificate).c_str());
      return -1;
    case CUntrustedCertRecords::Result::NotSaved: break;
  }
  return -1;
}

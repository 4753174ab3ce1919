// What TLS handshakes and discovery ask of the connection owner: the pre-shared key of an
// identity, the own certificate to present, the self-signed certificate's fingerprint, whether a
// discovery search text names a trusted CA, and the record of a peer certificate that nobody
// trusts yet (the folder Untrusted of the Routes folder, one file per common name).
#include <dirent.h>
#include <mbedtls/ssl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "platform/OsUserSysCall.h"
#include "transport/tls/MvSslExt.h"
#include "transport/routes/RouteFileEdit.h"
#include "transport/TcpSocketOwner.h"

namespace {
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

// Splits a common name "name_netid" at its last '_'.
void SplitCommonName(const std::string& cn, std::string& name, std::string& netId) {
  size_t pos = cn.rfind('_');
  if (pos == std::string::npos) {
    name = cn;
    netId.clear();
  } else {
    name = cn.substr(0, pos);
    netId = cn.substr(pos + 1);
  }
}
}  // namespace

int CTcpSocketOwner::TlsCheckIndentity(mbedtls_ssl_context* ssl, const unsigned char* identity,
                                       size_t length) {
  std::string id(reinterpret_cast<const char*>(identity), length);
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
  auto it = m_psk.find(id);
  if (it == m_psk.end()) return MBEDTLS_ERR_SSL_UNKNOWN_IDENTITY;
  return mbedtls_ssl_set_hs_psk(ssl, it->second.key.data(), it->second.key.size());
}

bool CTcpSocketOwner::GetOwnTlsCertEntry(TlsType kind, TlsOwnCert& out) {
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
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
  std::string cn = mv_mbedtls_get_cn(certificate);
  std::string name, netId;
  SplitCommonName(cn, name, netId);
  std::string der = Bytes2HexString(certificate->raw.p, certificate->raw.len, false);
  if (!serverSide && netId.empty()) return -2;

  std::string dir = GetStaticRoutesPath(true);
  if (dir.empty()) return -1;
  if (dir.back() != '/') dir += '/';
  dir += "Routes/";
  OsSys::mkdir(dir.c_str(), 0755);
  dir += "Untrusted/";
  OsSys::mkdir(dir.c_str(), 0755);
  // Only letters, digits, '.', '_' and '-' of the common name make the file name.
  std::string fileName = SafeRouteFileName(cn);
  if (fileName.empty()) return -2;
  std::string path = dir + fileName + ".xml";

  pugi::xml_document doc;
  pugi::xml_node rc = doc.append_child("MvConfig").append_child("RemoteConnections");
  if (serverSide) {
    pugi::xml_node tls = rc.append_child("Server").append_child("Tls");
    tls.append_child("Name").text().set(name.c_str());
    tls.append_child("Ca").text().set(der.c_str());
  } else {
    std::string host;
    if (socket) socket->GetHostName(host);
    pugi::xml_node route = rc.append_child("Route");
    route.append_child("Name").text().set(name.c_str());
    // An empty text is left out, so that a reloaded record compares equal to a new one.
    pugi::xml_node address = route.append_child("Address");
    if (!host.empty()) address.text().set(host.c_str());
    route.append_child("NetId").text().set(netId.c_str());
    route.append_child("Type").text().set("TCP_IP");
    route.append_child("Tls").append_child("Ca").text().set(der.c_str());
  }

  std::lock_guard<std::mutex> lk(m_trustLock);
  pugi::xml_document old;
  if (LoadRouteDocument(old, path)) {
    if (Serialise(old) == Serialise(doc)) return 0;
  } else {
    uint32_t count = 0;
    if (DIR* d = OsSys::opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() < 4 || n.compare(n.size() - 4, 4, ".xml") != 0) continue;
        struct stat st;
        if (OsSys::stat((dir + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (++count >= m_maxTransportPorts) break;
      }
      closedir(d);
    }
    if (count >= m_maxTransportPorts) {
      ReportLog(nullptr, 0, 3, 18,
                "Untrusted certificate record limit of %u reached, '%s' not recorded",
                m_maxTransportPorts.load(), cn.c_str());
      return -1;
    }
  }
  return SaveRouteDocument(doc, path) ? 0 : -1;
}

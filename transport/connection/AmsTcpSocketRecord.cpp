// A route connection set up from an add-route record: the TLS kind and its credentials (the
// user name and password sent after the handshake, the expected fingerprint, the pre-shared
// key), the session-header requests and the remote NetId.
#include <mbedtls/ssl_ciphersuites.h>

#include "transport/connection/AmsTcpSocket.h"
#include "transport/routes/AdsSysAddRemote.h"

// The remote NetId is applied even to a record without TLS; false then means only that no TLS
// settings were taken. SetTlsType comes before the credentials, and a kind of MV_TLS_KIND_KEEP
// leaves the type as it was.
bool CAmsTcpSocket::ParseAdsSysAddRemoteTls(const AddRemoteRecord& record) {
  if (record.hasRemoteNetId) InitRemote(&record.remoteNetId, nullptr);
  if (!record.hasTls) return false;
  const AddRemoteTls& tls = record.tls;
  uint32_t kind = tls.Kind();
  if (kind != MV_TLS_KIND_KEEP) SetTlsType(static_cast<TlsType>(kind));
  // Request bits are only added to those already set; a record without them clears nothing.
  uint16_t session = m_sessionFlags;
  if (tls.flags & MV_ADDROUTE_TLS_REQ_TRUSTED) session |= MV_TSH_REQ_TRUSTED;
  if (record.flags & MV_ADDROUTE_OWN_FILE) session |= MV_TSH_REQ_OWNFILE;
  m_sessionFlags = session;
  if (kind == MV_TLS_KIND_SELF_SIGNED || kind == MV_TLS_KIND_CA)
    SetIgnoreCn((tls.flags & MV_ADDROUTE_TLS_IGNORE_CN) != 0);
  if (kind == MV_TLS_KIND_SELF_SIGNED) {
    std::string user = tls.Text(1);
    std::string password = tls.field[2].size() > 1 ? tls.Text(2) : std::string();
    SetCredentials(user, password);
    // Field 3 depends on the kind: a fingerprint here, used only at exactly 32 bytes, but the raw
    // key for a pre-shared key.
    if (tls.field[3].size() == 32) SetExpectedFingerprint(tls.field[3]);
  } else if (kind == MV_TLS_KIND_PSK) {
    std::string identity = tls.Text(1);
    std::vector<uint8_t> key;
    // A raw key wins over a password. With neither, SetPsk still runs, with an empty key.
    if (!tls.field[3].empty())
      key = tls.field[3];
    else if (tls.field[2].size() >= 2)
      key = DerivePskKey(identity, tls.Text(2), (tls.flags & MV_ADDROUTE_TLS_CASE_SENSITIVE) != 0);
    SetPsk(identity, key);
    if (!HasCipherSuites()) {
      std::vector<int> known;
      for (int id : {0x00AF, 0x00AE, 0x008D, 0x008C})
        if (mbedtls_ssl_ciphersuite_from_id(id)) known.push_back(id);
      if (!known.empty()) SetCipherSuites(known);
    }
  }
  return true;
}

// The base class IsTls is asked because the override also reports true while a user name is
// pending. Kind 0 matches any TLS type.
bool CAmsTcpSocket::CompareConnection(const AddRemoteRecord& record) {
  bool tls = (record.flags & MV_ADDROUTE_TLS) != 0;
  if (tls != CTlsSocket::IsTls()) return false;
  if (!tls) return true;
  uint32_t kind = record.hasTls ? record.tls.Kind() : 0;
  return kind == 0 || kind == static_cast<uint32_t>(GetTlsType());
}

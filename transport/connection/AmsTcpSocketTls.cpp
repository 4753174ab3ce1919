// TLS side of a route connection: its settings from the route's Tls element, the session
// header that both ends exchange right after every handshake (who the client is, whether it may
// send AMS frames, which NetId it brings), and naming a connection after its peer.
#include <arpa/inet.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "transport/connection/AmsTcpSocket.h"
#include "transport/tls/MvSslExt.h"

namespace {
// The test of text[0] rejects the empty string, since strchr also finds the terminating zero. Only
// the first character counts: "yes" and "1" are true, "on" is false.
bool XmlBool(const char* text) { return text && strchr("1tTyY", text[0]) && text[0]; }

void SetKnownSuites(CTlsSocket* socket, const std::vector<int>& ids) {
  std::vector<int> known;
  for (int id : ids)
    if (mbedtls_ssl_ciphersuite_from_id(id)) known.push_back(id);
  // If the library knows none of the ids, the socket keeps the suites it had instead of getting an
  // empty list.
  if (!known.empty()) socket->SetCipherSuites(known);
}
}  // namespace

std::string OsUserGetComputerName() {
  char name[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even when it is
  // cut.
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

// Key of a pre-shared key given by password: SHA-256 of the identity (upper-cased unless it is
// case-sensitive) followed by the password, limited to 1023 characters.
std::vector<uint8_t> DerivePskKey(const std::string& identity, const std::string& password,
                                  bool caseSensitive) {
  std::string input = identity;
  // Both ends must fold the identity alike or their keys differ: "Plc1" with password "abc" is
  // hashed as "PLC1abc". The password's own case is kept.
  if (!caseSensitive)
    for (char& c : input) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  input += password;
  if (input.size() > 1023) input.resize(1023);
  std::vector<uint8_t> key(32);
  mv_mbedtls_sha256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), key.data());
  return key;
}

// Applies the route's Tls element in an order that matters: ciphers come before Psk, because
// InitPsk adds default suites only if none are set, and Psk ends the method, so certificate
// elements beside it are not read. Without the element, only the Insecure and IgnoreCn settings
// are reset.
void CAmsTcpSocket::InitTls(pugi::xml_node tls, const char* directory) {
  if (!tls) {
    SetInsecureAllowed(false);
    SetIgnoreCn(false);
    return;
  }
  SetInsecureAllowed(XmlBool(tls.attribute("Insecure").value()));
  SetIgnoreCn(XmlBool(tls.attribute("IgnoreCn").value()));
  SetIgnoreCommonCa(XmlBool(tls.attribute("IgnoreCommonCa").value()));
  if (XmlBool(tls.attribute("SelfSigned").value())) SetTlsType(1);
  SetTlsVersion(tls.child("Version").text().as_string());
  std::vector<int> ids;
  for (pugi::xml_node c : tls.children("Cipher")) {
    const mbedtls_ssl_ciphersuite_t* info =
        mbedtls_ssl_ciphersuite_from_string(c.text().as_string());
    if (info) ids.push_back(mv_mbedtls_ssl_ciphersuite_id(info));
  }
  // Names the library does not know are skipped; if none is left, the suite list stays untouched.
  if (!ids.empty()) SetCipherSuites(ids);
  if (pugi::xml_node psk = tls.child("Psk")) {
    InitPsk(psk);
    return;
  }
  // An entry whose text yields no data is passed over and the remaining ones are still loaded.
  for (pugi::xml_node c : tls.children("Ca")) {
    std::string data;
    if (TlsGetEncodedData(c.text().as_string(), data, PEM_CERTIFICATE, directory)) AddCa(data);
  }
  for (pugi::xml_node c : tls.children("Crl")) {
    std::string data;
    if (TlsGetEncodedData(c.text().as_string(), data, PEM_CRL, directory)) AddCrl(data);
  }
  if (pugi::xml_node cert = tls.child("Cert")) {
    TlsOwnCert own;
    TlsGetEncodedData(cert.text().as_string(), own.cert, PEM_CERTIFICATE, directory);
    TlsGetEncodedData(tls.child("Key").text().as_string(), own.key, PEM_PRIVATE_KEY, directory);
    own.keyPassword = tls.child("KeyPwd").text().as_string();
    SetOwnCert(own);
  }
}

// Pwd takes precedence over Key. Type 2 is set after any SelfSigned attribute was handled, so Psk
// decides the type when both are given.
void CAmsTcpSocket::InitPsk(pugi::xml_node psk) {
  std::string identity = psk.child("Identity").text().as_string();
  std::vector<uint8_t> key;
  if (pugi::xml_node pwd = psk.child("Pwd")) {
    bool cs = XmlBool(pwd.attribute("IdentityCaseSensitive").value());
    key = DerivePskKey(identity, pwd.text().as_string(), cs);
  } else if (pugi::xml_node k = psk.child("Key")) {
    HexString2ByteVector(k.text().as_string(), key);
  }
  SetPsk(identity, key);
  SetTlsType(2);
  if (!HasCipherSuites()) SetKnownSuites(this, {0x00AF, 0x00AE, 0x008D, 0x008C});
}

// ---- session header ----

bool CAmsTcpSocket::TlsConnect(bool server) {
  // The session header follows the handshake at once and in lockstep: the client writes and then
  // reads, the server reads and then writes. False from either side means that the session has
  // been closed and freed.
  if (!CTlsSocket::TlsConnect(server)) return false;
  return server ? ServerSessionHeader() : ClientSessionHeader();
}

bool CAmsTcpSocket::FailClient() {
  // The credentials are dropped with the session, so a later dial does not send them again. An
  // emptied m_user also stops IsTls from reporting TLS on its account.
  m_user.clear();
  m_password.clear();
  TlsClose();
  TlsFree();
  return false;
}

bool CAmsTcpSocket::FailServer() {
  TlsClose();
  TlsFree();
  return false;
}

namespace {
// The computer-name field: 32 bytes, or name length + 1 for names of 32 characters or more.
std::string NameField(std::string name, uint16_t& lengthField) {
  // A 3-character name gives 32 bytes and length 0, a 40-character name 41 bytes and length 41,
  // which includes the terminating zero.
  if (name.size() > MV_TSH_MAX_NAME) name.resize(MV_TSH_MAX_NAME);
  lengthField = name.size() >= 32 ? static_cast<uint16_t>(name.size() + 1) : 0;
  std::string field = name;
  field.resize(name.size() >= 32 ? name.size() + 1 : 32, '\0');
  return field;
}

// The NetId of the connection's own port comes first; the owner's local one stands in while that
// is not valid.
AmsNetId_ OwnNetId(CAmsTcpSocket* c) {
  AmsNetId_ id = c->AmsGetNetId();
  if (!id.IsValid() && c->Owner()) id = c->Owner()->GetLocalNetId();
  return id;
}
}  // namespace

bool CAmsTcpSocket::ClientSessionHeader() {
  // This check must stay ahead of the header, which may carry the user name and password: a peer
  // that fails it never receives them.
  if (GetTlsType() == 1 && !CheckPeerCertificate()) {
    std::string host;
    GetHostName(host);
    if (m_owner)
      m_owner->ReportLog(this, 0, 3, 18,
                         "TlsConnect failed. Invalid fingerprint received from %s\n", host.c_str());
    return FailClient();
  }
  TlsSessionHeader h{};
  std::string name = NameField(OsUserGetComputerName(), h.nameLength);
  uint16_t flags = m_sessionFlags;
  std::string first, second;
  // Between 0 and 31 extra zeros follow the first field's terminator, so the record's length does
  // not give away the field's. The reader cuts at the first zero. The limit of 200 keeps the size
  // within its one-byte length: at most 199 + 1 + 31 = 231.
  uint32_t pad = OsUserGetTickCount() & 31;
  if (GetTlsType() == 1 && !m_user.empty() && m_user.size() < 200 && m_password.size() < 200) {
    first = m_user;
    first.append(1 + pad, '\0');
    second = m_password;
    second.push_back('\0');
    flags |= MV_TSH_USERPWD | MV_TSH_USERPWD_FIELDS;
  } else if (GetTlsType() == 2 && !GetPskIdentity().empty() && GetPskIdentity().size() < 200) {
    first = GetPskIdentity();
    first.append(1 + pad, '\0');
  }
  // With a short computer name, a 5-character user, pad 3 and a 6-character password this is 64 +
  // 9 + 7 = 80.
  h.length =
      static_cast<uint16_t>(std::max<size_t>(64, name.size() + 32) + first.size() + second.size());
  h.flags = flags;
  h.version = 1;
  h.netId = OwnNetId(this);
  h.length1 = static_cast<uint8_t>(first.size());
  h.length2 = static_cast<uint8_t>(second.size());
  // Only the first 32 bytes come from the struct; the name field takes the place of its fixed
  // name, as it can be longer.
  std::string record(reinterpret_cast<const char*>(&h), 32);
  record += name;
  if (record.size() < 64) record.resize(64, '\0');
  record += first;
  record += second;
  bool ok = TlsWrite(record.data(), static_cast<int>(record.size()));
  // The plain copies of the password are overwritten before the result of the write is looked at,
  // so the failure path leaves none in these buffers either.
  std::fill(record.begin(), record.end(), '\0');
  std::fill(second.begin(), second.end(), '\0');
  if (!ok) return FailClient();

  TlsSessionHeader reply{};
  if (!TlsRead(reinterpret_cast<char*>(&reply), 64) || reply.length < 64 || reply.version == 0 ||
      !(reply.flags & MV_TSH_REPLY))
    return FailClient();
  char skip[256];
  // The rest of a longer reply must be read off, or its bytes would be taken for the first AMS
  // header.
  for (int rest = reply.length - 64; rest > 0;) {
    int n = std::min(rest, 256);
    if (!TlsRead(skip, n)) return FailClient();
    rest -= n;
  }
  if (reply.flags & MV_TSH_ACCEPTED) {
    // The server's consent is not enough: a name mismatch ends the session here unless this side
    // ignores it.
    if (IsCnMismatchAccepted() && !IsTlsIgnoreCn()) {
      SetLastTlsError(4);
      return FailClient();
    }
    if (GetTlsType() == 1 && (m_sessionFlags & MV_TSH_STORE_TRUSTED)) SetAcceptedWithoutAms(false);
    // Once accepted, the credentials have served their purpose; later dials of this connection go
    // without them.
    m_user.clear();
    m_password.clear();
    return true;
  }
  static const int32_t kErrors[] = {-8704, 4, 8, -10240};
  // Results 1 to 4 index the table, so 3 sets error 8; other values leave the last error alone.
  if (reply.result >= 1 && reply.result <= 4)
    SetLastTlsError(static_cast<uint32_t>(kErrors[reply.result - 1]));
  return FailClient();
}

// Handles the client's header: it is read and checked, the credentials decide whether AMS frames
// are allowed, the reply is sent, and only then is the connection's port attached and registered.
// A true result can also mean a session that stays up without AMS or without a registered port.
bool CAmsTcpSocket::ServerSessionHeader() {
  TlsSessionHeader h{};
  if (!TlsRead(reinterpret_cast<char*>(&h), 64) || h.length < 64 || h.version == 0 ||
      (h.flags & MV_TSH_REPLY))
    return FailServer();
  uint32_t nameLength = std::max<uint32_t>(32, h.nameLength);
  if (nameLength > MV_TSH_MAX_NAME) return FailServer();
  // The declared parts must fit into the declared length before more is read. A name of 41 with
  // fields of 9 and 7 needs at least 32 + 41 + 16 = 89. The second field counts only if there is a
  // first one and the fields flag is set.
  uint32_t fields = h.length1 ? h.length1 + ((h.flags & MV_TSH_USERPWD_FIELDS) ? h.length2 : 0) : 0;
  if (h.length < 32 + nameLength + fields) return FailServer();
  std::string name(h.name, 32);
  // The first 32 name bytes came with the fixed part, so just the excess is read.
  if (nameLength > 32) {
    std::string more(nameLength - 32, '\0');
    if (!TlsRead(more.data(), static_cast<int>(more.size()))) return FailServer();
    name += more;
  }
  name.resize(strnlen(name.c_str(), name.size()));
  std::string user, password, pskIdentity;
  uint32_t consumed = 32 + nameLength;
  if (h.length1) {
    std::string first(h.length1, '\0');
    if (!TlsRead(first.data(), h.length1)) return FailServer();
    consumed += h.length1;
    first.resize(strnlen(first.c_str(), first.size()));
    // The same first field is a user name with this flag and a pre-shared key identity without it.
    if (h.flags & MV_TSH_USERPWD_FIELDS) {
      user = first;
      if (h.length2) {
        std::string second(h.length2, '\0');
        if (!TlsRead(second.data(), h.length2)) return FailServer();
        consumed += h.length2;
        password.assign(second.c_str(), strnlen(second.c_str(), second.size()));
        std::fill(second.begin(), second.end(), '\0');
      }
    } else {
      pskIdentity = first;
    }
  }
  char skip[256];
  // Whatever was declared but not used is skipped, so that the next read starts at an AMS header.
  for (int rest = static_cast<int>(h.length) - static_cast<int>(consumed); rest > 0;) {
    int n = std::min(rest, 256);
    if (!TlsRead(skip, n)) return FailServer();
    rest -= n;
  }
  if (pskIdentity.empty()) pskIdentity = GetPskIdentity();
  AmsNetId_ recordNetId = h.netId;
  if (h.flags & MV_TSH_USERPWD) {
    // Asking with a user name and password withdraws AMS access first; only a valid administrator
    // login together with a peer certificate gives it back. Any failed condition leaves the
    // session restricted.
    SetAcceptedWithoutAms(true);
    if (!user.empty() && !password.empty() && m_owner &&
        m_owner->CheckAdminPassword(user.c_str(), password.c_str()) && GetPeerCert()) {
      m_owner->OnTrustPeerCertificate(user, name, recordNetId, h.flags);
      SetAcceptedWithoutAms(false);
    }
  }
  std::fill(password.begin(), password.end(), '\0');

  TlsSessionHeader r{};
  std::string ownName = NameField(OsUserGetComputerName(), r.nameLength);
  r.length = static_cast<uint16_t>(std::max<size_t>(64, ownName.size() + 32));
  r.version = 1;
  r.flags = MV_TSH_REPLY;
  r.netId = OwnNetId(this);
  bool withoutAms = IsAcceptedWithoutAms();
  if (withoutAms) {
    // The name mismatch is reported first, then 4 if a user name was sent, otherwise 3. The client
    // turns these numbers into its own TLS error.
    r.result = IsCnMismatchAccepted() ? 2 : (!user.empty() ? 4 : 3);
  } else {
    if (h.flags & MV_TSH_STORE_TRUSTED) {
      if (h.flags & MV_TSH_IGNORE_CN) SetIgnoreCn(true);
      if (m_owner)
        m_owner->AddTrustedPeerCertificate(this, GetPeerCert(), name.c_str(), recordNetId, h.flags,
                                           pskIdentity.empty() ? nullptr : pskIdentity.c_str());
    } else if (m_trustPending.load() != 0) {
      SetHostname(name.c_str(), h.flags);
    }
    // A NetId is replaced here only while no port is connected; with a connected port the old
    // registration has to be removed first, which happens further down.
    if (m_routeNetId != recordNetId && !AmsPortConnected()) m_routeNetId = recordNetId;
    r.flags |= MV_TSH_ACCEPTED;
  }
  std::string reply(reinterpret_cast<const char*>(&r), 32);
  reply += ownName;
  if (reply.size() < r.length) reply.resize(r.length, '\0');
  if (!TlsWrite(reply.data(), static_cast<int>(reply.size()))) return FailServer();
  // A refused client has its answer, and the session is left open. The receive path drops its
  // frames while the connection is marked as accepted without AMS.
  if (withoutAms) return true;

  // A verified peer may not take over a NetId that the local system or another route owns.
  auto claimed = [&] {
    if (!m_owner || !m_owner->NetIdOwnedElsewhere(this, recordNetId, GetPeerCert())) return false;
    ReportEvent(2, "AMS TLS session of '" + name + "' refused: NetId " +
                       AmsNetIdToString(recordNetId) + " belongs to another route");
    return true;
  };
  // A connected port changes its NetId only on a request to store trust. The claim is checked
  // before the old registration goes, and m_routeNetId is overwritten last because it is the key
  // for removing it.
  if ((h.flags & MV_TSH_STORE_TRUSTED) && m_routeNetId != recordNetId && AmsPortConnected()) {
    if (claimed()) return FailServer();
    if (m_owner) m_owner->UnRegisterConnection(m_routeNetId, false);
    m_routeNetId = recordNetId;
  } else if (AmsPortConnected()) {
    return true;
  } else if (!m_owner || !m_owner->AmsConnectSocket(this)) {
    // Without a port there is nothing to register, but the TLS session itself is kept.
    return true;
  } else if (claimed()) {
    // The port was attached just above, so a refused NetId has to detach it again before the
    // session is closed.
    AmsDisconnect();
    return FailServer();
  }
  if (!m_owner) return true;
  uint32_t done = m_owner->RegisterConnection(recordNetId, name.c_str(), AmsGetAddr().port, true,
                                              false, AMSPORT_TYPE_TRANSPORT);
  // The mark makes CloseSocket undo this registration and disconnect the port. It is set only for
  // a trust-pending connection whose registration returned 1.
  m_registeredBySession = (done == 1 && m_trustPending.load() != 0) ? 1 : 0;
  return true;
}

// ---- naming ----

void CAmsTcpSocket::SetHostname(const char* name, uint16_t flags) {
  if (!name) name = "";
  // A host text that is already there is kept unless the peer asked to be stored as trusted; the
  // route name at the end is set in either case.
  if ((flags & MV_TSH_STORE_TRUSTED) || GetHostText().empty()) {
    sockaddr_storage ss{};
    socklen_t len;
    const in6_addr& peer = GetPeerAddress();
    // An IPv4 peer appears as ::ffff:a.b.c.d. Its last four bytes go into a real IPv4 address, so
    // that the lookup and the text form use IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&peer)) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(MV_AMS_TLS_PORT);
      memcpy(&sin->sin_addr, &peer.s6_addr[12], 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(MV_AMS_TLS_PORT);
      sin6->sin6_addr = peer;
      len = sizeof(sockaddr_in6);
    }
    if (flags & MV_TSH_BY_ADDRESS) {
      char text[INET6_ADDRSTRLEN] = {};
      if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof(text));
      else
        inet_ntop(AF_INET6, &peer, text, sizeof(text));
      m_address = text;
      // A route named by address keeps it: without the dynamic flag, OnClose does not reset
      // m_address to 0.0.0.0.
      m_routeFlags &= ~MV_ROUTE_FLAG_DYNAMIC;
    } else {
      char host[NI_MAXHOST] = {};
      // NI_NAMEREQD makes the lookup fail when there is no name, instead of returning the address
      // as text, so the name sent by the peer is used then.
      if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0,
                      NI_NOFQDN | NI_NAMEREQD) == 0) {
        std::string h = host;
        // Only the part before the first dot is kept: "plc7.example.local" becomes "plc7", and a
        // name without a dot stays whole.
        m_hostText = h.substr(0, h.find('.'));
      } else {
        m_hostText = name;
      }
      // With this flag OnClose can clear the address, after which VerifyConnected dials by
      // m_hostText and the name is resolved anew.
      m_routeFlags |= MV_ROUTE_FLAG_DYNAMIC;
    }
    SetHostText(name);
  }
  m_routeName = name;
}

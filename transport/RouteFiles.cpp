// Route files: "ProjectRoutes.xml", "StaticRoutes.xml" and the *.xml files of the Routes folder
// read into live routes (Route elements), the server's TLS settings (Server/Tls: version, CAs,
// CRLs, pre-shared keys and, from the primary file only, the own certificate). Which files there
// are and how each is read within bounds is CRouteFileSet's.
#include <algorithm>
#include <cstring>

#include "transport/TcpSocketOwner.h"
#include "transport/tls/MvSslExt.h"

namespace {
// Only the first character counts: "1", "true" and "Yes" are true, "0", "on" and " true" are
// false. The test for an empty text is needed because strchr also finds the terminating zero,
// which would make "" true.
bool XmlBool(const char* text) { return text && text[0] && strchr("1tTyY", text[0]); }

// The CN of a certificate text, "" when it does not parse.
std::string CertCommonName(const std::string& data) {
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  std::string cn;
  // mbedtls returns a positive count when only some of several certificates fail to parse; that
  // too leaves the name empty.
  if (mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 0)
    cn = mv_mbedtls_get_cn(&crt);
  mbedtls_x509_crt_free(&crt);
  return cn;
}

bool ReadNetId(pugi::xml_node node, AmsNetId_& out) {
  return CAmsNetId::Convert(node.text().as_string(), out);
}
}  // namespace

// Returns the number of routes added, 0 when the file is null or does not load. The parsed
// document then goes to the overload below, which does the reading.
int CTcpSocketOwner::AddConnectionFile(const char* file, bool primary, const char* directory) {
  ReportLog(5, 17, "AddConnectionFile: %s", file ? file : "");
  if (!file) return 0;
  pugi::xml_document doc;
  RouteFileLoad r = LoadRouteFile(doc, file);
  if (!r) {
    // A missing file holds no routes; any other failure is said, and the file is left as it is.
    if (r.status == RouteFileStatus::Malformed || r.status == RouteFileStatus::Unreadable)
      ReportLog(2, 20,
                "Route file '%s' could not be read (%s at offset %ld): its routes are not loaded",
                file, r.parse.description(), static_cast<long>(r.parse.offset));
    return 0;
  }
  return AddConnectionFile(doc, file, primary, directory);
}

// The two refusals have their own messages here; the loader above words only malformed and
// unreadable files. Any other status is ignored.
void CTcpSocketOwner::ReportRouteFileRefused(const std::string& path, RouteFileStatus status) {
  if (status == RouteFileStatus::TooLarge)
    ReportLog(2, 20, "Route file '%s' is larger than %zu bytes: it is neither read nor changed",
              path.c_str(), kRouteFileMaxSize);
  else if (status == RouteFileStatus::TooDeep)
    ReportLog(
        2, 20,
        "Route file '%s' nests elements deeper than %u levels: it is neither read nor changed",
        path.c_str(), kRouteFileMaxDepth);
}

int CTcpSocketOwner::AddConnectionFile(pugi::xml_document& doc, const char* file, bool primary,
                                       const char* directory) {
  pugi::xml_node rc = doc.child("MvConfig").child("RemoteConnections");
  if (!rc) return 0;
  // Taken from the primary file only, and before any route of this file is added.
  if (primary && XmlBool(rc.attribute("SecureOnly").value())) SetSecurityOnly();
  int count = 0;
  // Only routes that were really listed count: of three TCP_IP routes with one Disabled, at most 2
  // are added.
  for (pugi::xml_node route : rc.children("Route")) count += AddRouteInternal(route, directory);
  if (pugi::xml_node tls = rc.child("Server").child("Tls"))
    ReadServerTls(tls, file, primary, directory);
  for (const char* mode : {"Mqtt", "Json", "EtherCAT"})
    for (pugi::xml_node m : rc.children(mode)) count += AddMqttRouteInternal(m, directory, mode);
  return count;
}

// Everything is decoded into locals first and merged under m_tlsLock at the end, so that reading
// certificates and deriving keys does not hold up the threads that need the lock.
void CTcpSocketOwner::ReadServerTls(pugi::xml_node tls, const char* file, bool primary,
                                    const char* directory) {
  std::string fileName = file ? file : "";
  std::vector<TlsCertEntry> cas, crls;
  for (pugi::xml_node c : tls.children("Ca")) {
    TlsCertEntry e;
    const char* value = c.text().as_string();
    if (TlsGetEncodedData(value, e.data, PEM_CERTIFICATE, directory)) {
      e.file = fileName;
      e.cn = CertCommonName(e.data);
      cas.push_back(std::move(e));
    } else if (*value) {
      ReportLog(2, 20, "Failed to load server CA '%s'", value);
    }
  }
  for (pugi::xml_node c : tls.children("Crl")) {
    TlsCertEntry e;
    if (TlsGetEncodedData(c.text().as_string(), e.data, PEM_CRL, directory)) {
      e.file = fileName;
      crls.push_back(std::move(e));
    }
  }
  std::vector<std::pair<std::string, TlsPskEntry>> psks;
  for (pugi::xml_node p : tls.children("Psk")) {
    TlsPskEntry e;
    e.name = p.child("Name").text().as_string();
    e.file = fileName;
    std::string identity = p.child("Identity").text().as_string();
    // A Pwd element wins over Key: the key is then derived from identity and password together, so
    // the same password under another identity is another input. Without Pwd, Key is read as hex
    // digits. IdentityCaseSensitive counts as false when it is absent.
    if (pugi::xml_node pwd = p.child("Pwd"))
      e.key = DerivePskKey(identity, pwd.text().as_string(),
                           XmlBool(pwd.attribute("IdentityCaseSensitive").value()));
    else
      HexString2ByteVector(p.child("Key").text().as_string(), e.key);
    ReportLog(5, 17, "Server config - TLS PSK identity '%s'", e.name.c_str());
    psks.emplace_back(identity, std::move(e));
  }
  TlsOwnCert own;
  bool haveOwn = false;
  if (primary) {
    // Key and KeyPwd are siblings of Cert, not its children, and are read only when Cert is there,
    // so the three are replaced together.
    if (pugi::xml_node cert = tls.child("Cert")) {
      TlsGetEncodedData(cert.text().as_string(), own.cert, PEM_CERTIFICATE, directory);
      TlsGetEncodedData(tls.child("Key").text().as_string(), own.key, PEM_PRIVATE_KEY, directory);
      own.keyPassword = tls.child("KeyPwd").text().as_string();
      haveOwn = true;
    }
  }
  std::unique_lock<std::shared_mutex> lk(m_tlsLock);
  m_tlsVersion = tls.child("Version").text().as_string();
  // Certificates and CRLs are appended, so those of several files add up. A pre-shared key
  // replaces an earlier one of the same identity, whether from this file or one read before.
  for (auto& e : cas) m_caList.push_back(std::move(e));
  for (auto& e : crls) m_crlList.push_back(std::move(e));
  for (auto& [id, e] : psks) m_psk[id] = std::move(e);
  if (haveOwn) m_ownCert = own;
}

// Returns 1 once the connection is listed; 0 for a route that is disabled, is not of type TCP_IP,
// or could not be created or listed.
int CTcpSocketOwner::AddRouteInternal(pugi::xml_node route, const char* directory) {
  if (XmlBool(route.attribute("Disabled").value())) return 0;
  std::string name = route.child("Name").text().as_string();
  std::string address = route.child("Address").text().as_string();
  uint32_t timeout = route.child("Timeout").text().as_uint(0);
  uint32_t maxFragment = route.child("MaxFragment").text().as_uint(0);
  bool unidirectional = XmlBool(route.attribute("Unidirectional").value());
  bool autoConnect = XmlBool(route.attribute("AutoConnect").value());
  pugi::xml_node netIdNode = route.child("NetId");
  AmsNetId_ netId, remote, mask;
  netId.Clear();
  remote.Clear();
  mask.Clear();
  // The result is not checked: a NetId that does not convert does not stop the route, unlike that
  // of a sub-route further down.
  ReadNetId(netIdNode, netId);
  // A filter that is absent, does not convert or is not valid reaches InitRemote as null.
  bool haveRemote =
      CAmsNetId::Convert(netIdNode.attribute("RemoteNetId").value(), remote) && remote.IsValid();
  bool haveMask =
      CAmsNetId::Convert(netIdNode.attribute("RemoteMask").value(), mask) && mask.IsValid();
  // Compared by exact case, and a route without a Type is skipped as well.
  if (strcmp(route.child("Type").text().as_string(), "TCP_IP") != 0) return 0;
  pugi::xml_node tls = route.child("Tls");
  // The mere presence of a Tls element, even an empty one, sets the second argument.
  auto* c = new (std::nothrow) CAmsTcpSocket(this, static_cast<bool>(tls), netId, address.c_str());
  if (!c) return 0;
  c->InitRemote(haveRemote ? &remote : nullptr, haveMask ? &mask : nullptr);
  c->InitTls(tls, directory);
  c->SetUnidirectional(unidirectional);
  c->SetRouteName(name);
  pugi::xml_node compression = route.child("AmsCompression");
  // An empty AmsCompression element gives the default, just like a missing one, while a written 0
  // is taken as 0.
  c->SetCompression(compression && compression.first_child()
                        ? compression.text().as_uint(DefaultAmsCompression())
                        : DefaultAmsCompression());
  if (tls) c->SetTlsName(name);
  c->SetMaxFragment(maxFragment);
  // A Timeout of 0 or none leaves the socket's own value in place, whereas MaxFragment is passed
  // on even when it is 0.
  if (timeout != 0) c->SetTimeout(timeout);
  // The settings above are made first because other threads can find the connection once it is
  // listed. If it is not accepted, the reference from its creation is still held here and has to
  // be released.
  if (!AddSocket(c, true)) {
    c->SocketRelease();
    return 0;
  }
  // Listed, the connection may be deleted by a route request at once: held while it is set up.
  CTcpSocketHold hold(c);
  for (pugi::xml_node sub : route.children("SubRoute")) {
    if (XmlBool(sub.attribute("Disabled").value())) continue;
    AmsNetId_ id;
    // A sub-route whose NetId does not convert registers nothing.
    if (!ReadNetId(sub.child("NetId"), id)) continue;
    AddSubRoute(c, sub.child("Name").text().as_string(), id);
  }
  ReportLog(5, 17, "Route config to '%s' ('%s')", name.c_str(), address.c_str());
  if (autoConnect) {
    // The delay is set before auto-connect is switched on; without the attribute it stays as the
    // socket has it.
    if (pugi::xml_attribute d = route.attribute("AutoConnectDelay"))
      c->SetAutoConnectDelay(d.as_uint(0));
    c->SetAutoConnect();
  }
  return 1;
}

// MQTT route configuration: a route element of a route file ("Mqtt", "Json" or "EtherCAT" below
// RemoteConnections) turned into a configured CAmsMqttSocket in the owner's route list, with its
// defaults (broker port 1883, or 8883 with TLS; keep-alive 60; QoS 0; clean session) and the
// client id derived from the name and the base topic when the element gives none; and a route
// from an add-route record, whose broker is verified before the route is written to a file of
// its own.
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <cstring>

#include "transport/TcpSocketOwner.h"
#include "transport/mqttroute/AmsMqttSocket.h"
#include "transport/routes/RouteFileEdit.h"
#include "transport/tls/MvSslExt.h"

namespace {
bool XmlBool(const char* text) { return text && text[0] && strchr("1tTyY", text[0]); }

// A child's text: its own value or that of its first text or CDATA child.
std::string ChildText(pugi::xml_node parent, const char* name) {
  pugi::xml_node c = parent.child(name);
  if (!c) return std::string();
  if (c.value()[0]) return c.value();
  for (pugi::xml_node t : c.children())
    if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) return t.value();
  return std::string();
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}
}  // namespace

// The client id of a route without one: the name, and with a base topic "_" and four
// hexadecimal digits of the topic's SHA-256 digest, so that routes with different topics differ.
// Brokers key their access rules and stored sessions on this id, so it holds nothing else.
std::string MqttDeriveClientId(const std::string& name, const std::string& topic) {
  if (topic.empty()) return name;
  unsigned char digest[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(topic.data()), topic.size(), digest, 0);
  char hex[8];
  snprintf(hex, sizeof(hex), "%02x%02x", digest[0], digest[1]);
  return name + "_" + hex;
}

int CTcpSocketOwner::AddMqttRouteInternal(pugi::xml_node route, const char* directory,
                                          const char* modeName) {
  const CAmsMqttSocket_SMqttMode* mode = MqttModeOfElement(modeName);
  if (!mode || XmlBool(route.attribute("Disabled").value())) return 0;
  pugi::xml_attribute nameAttr =
      route.attribute(mode->displayName ? "DisplayName" : "ComputerName");
  std::string name;
  if (!nameAttr)
    name = HostName();
  else if (nameAttr.value()[0] || !mode->displayName)
    name = nameAttr.value();
  else
    name = HostName();
  std::string clientId = route.attribute("ClientId").value();
  const bool clean =
      route.attribute("CleanSession") ? XmlBool(route.attribute("CleanSession").value()) : true;
  const bool unidirectional = XmlBool(route.attribute("Unidirectional").value());
  const bool noRetain = XmlBool(route.attribute("NoRetain").value());
  const bool wildcard = XmlBool(route.attribute("WildcardWorkaround").value());
  const uint32_t keepAlive = static_cast<uint32_t>(route.attribute("KeepAlive").as_int(60));
  pugi::xml_node address = route.child("Address");
  const std::string addressText = ChildText(route, "Address");
  std::string routeName = ChildText(route, "Name");
  if (routeName.empty()) routeName = addressText;
  const std::string topic = ChildText(route, "Topic");
  int qos = route.child("Qos") ? atoi(ChildText(route, "Qos").c_str()) : 0;
  if (qos < 0 || qos > 2) qos = 0;
  const std::string user = ChildText(route, "User");
  const std::string password = ChildText(route, "Pwd");
  pugi::xml_node tls = route.child("Tls");
  pugi::xml_node psk = route.child("Psk");
  const bool secure = tls || psk;
  uint16_t port = secure ? 8883 : 1883;
  if (address.attribute("Port")) port = static_cast<uint16_t>(address.attribute("Port").as_int());
  if (clientId.empty()) clientId = MqttDeriveClientId(name, topic);

  auto* c = new (std::nothrow) CAmsMqttSocket(this, secure, GetLocalNetId(), addressText.c_str());
  if (!c) return 0;
  if (tls) {
    c->InitTls(tls, directory);
  } else if (psk) {
    c->SetTlsVersion("tlsv1.2");
    if (ChildText(psk, "Identity").empty()) {
      // A key without identity is offered under the client id.
      pugi::xml_document copy;
      pugi::xml_node p = copy.append_copy(psk);
      p.remove_child("Identity");
      p.append_child("Identity").text() = clientId.c_str();
      c->InitPsk(p);
    } else {
      c->InitPsk(psk);
    }
  }
  c->InitMqtt(name, topic, clientId, clean, unidirectional, noRetain, wildcard, port, keepAlive,
              static_cast<uint32_t>(qos), user, password, mode->mode);
  if (route.child("Mqtt5"))
    c->InitMqtt5(route.child("Mqtt5"));
  else if (route.attribute("Version").as_int() == 5)
    c->InitMqtt5(route);
  if (pugi::xml_node sdo = route.child("Sdo")) c->InitSdo(sdo);
  c->SetRouteName(routeName);
  if (!AddSocket(c, false)) {
    c->SocketRelease();
    return 0;
  }
  // Listed, the connection may be deleted by a route request at once: held while it starts.
  CTcpSocketHold hold(c);
  c->Start();
  return 1;
}

// ---- routes from add-route records ----

bool MqttParseAddRemoteSection(const std::vector<uint8_t>& b, MqttAddRemoteSection& out) {
  if (b.size() < 20) return false;
  auto u16 = [&](size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
  out.keepAlive = uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
  const uint16_t flags = u16(4);
  out.cleanSession = flags & 1;
  out.noRetain = flags & 2;
  out.wildcardWorkaround = flags & 4;
  out.port = u16(6);
  out.qos = b[16] <= 2 ? b[16] : 0;
  std::string* texts[4] = {&out.clientId, &out.topic, &out.user, &out.password};
  size_t at = 20;
  for (int i = 0; i < 4; i++) {
    const size_t n = u16(8 + 2 * i);
    texts[i]->clear();
    if (n == 0) continue;
    if (n > b.size() - at || b[at + n - 1] != 0) return false;
    texts[i]->assign(reinterpret_cast<const char*>(&b[at]),
                     strnlen(reinterpret_cast<const char*>(&b[at]), n - 1));
    at += n;
  }
  return true;
}

bool CAmsMqttSocket::ParseAdsSysAddRemoteMqtt(const AddRemoteRecord& r) {
  if (!(r.flags & MV_ADDROUTE_MQTT)) return false;
  MqttAddRemoteSection s;
  if (!MqttParseAddRemoteSection(r.mqtt, s)) return false;
  InitMqtt(HostName(), s.topic, s.clientId, s.cleanSession,
           (r.flags & MV_ADDROUTE_UNIDIRECTIONAL) != 0, s.noRetain, s.wildcardWorkaround, s.port,
           s.keepAlive, s.qos, s.user, s.password, MqttModeMqtt);
  return true;
}

int CAmsMqttSocket::VerifyConnected() {
  if (!CTlsSocket::IsTls()) return 0;
  if (m_sendThread.joinable()) return m_socketConnected.load() ? 0 : -1;
  if (!IsOpen() && !MqttOpenSocket()) return -1;
  const int r = CTlsSocket::VerifyConnected();
  if (r == 0) return 0;
  // A session without verification stands for a self-signed broker whose certificate has the
  // fingerprint the route expects; a name that does not match is never accepted.
  if (IsSessionEstablished() && !IsCnMismatchAccepted() &&
      GetTlsType() == MV_TLS_KIND_SELF_SIGNED && CheckPeerCertificate())
    return 0;
  return r;
}

uint32_t CTcpSocketOwner::AddMqttConnectionInternal(const AddRemoteRecord& r) {
  const bool tls = (r.flags & MV_ADDROUTE_TLS) != 0;
  auto* c = new (std::nothrow) CAmsMqttSocket(this, tls, GetLocalNetId(), r.address.c_str());
  if (!c) return 1792;
  c->ParseAdsSysAddRemoteTls(r);
  if (!c->ParseAdsSysAddRemoteMqtt(r)) {
    c->SocketRelease();
    return 1798;
  }
  c->SetRouteName(r.name);
  if (tls) {
    c->SetBrokerAddress(r.name);
    c->SetTlsName(r.name);
  }
  c->SetFlagWord((r.flags & ~MV_ROUTE_FLAG_DYNAMIC) | (c->GetFlagWord() & MV_ROUTE_FLAG_DYNAMIC));
  const uint32_t kind = r.hasTls ? r.tls.Kind() : 0;
  if (kind == MV_TLS_KIND_CA) {
    std::shared_lock<std::shared_mutex> lk(m_tlsLock);
    for (const TlsCertEntry& e : m_caList) c->AddCa(e.data);
  }
  const bool ownFile = (r.flags & MV_ADDROUTE_OWN_FILE) != 0;
  // A TLS route that goes into a file of its own is verified before it is listed, on one
  // connection to its broker that is closed again before the route's send thread opens its own.
  std::string cn, der;
  if (tls && ownFile) {
    bool ok = c->VerifyConnected() == 0;
    if (ok && kind != MV_TLS_KIND_PSK) ok = c->CheckPeerCertificate();
    if (ok && kind != MV_TLS_KIND_PSK) {
      std::vector<uint8_t> bytes;
      if (c->CopyPeerCert(cn, &bytes) && c->IsPeerTrusted()) der.assign(bytes.begin(), bytes.end());
    }
    c->CloseSocket();
    if (!ok) {
      c->SocketRelease();
      ReportLog(nullptr, 0, 3, 18, "TLS verification failed for route '%s'.", r.name.c_str());
      return MV_ROUTE_ERR_VERIFY;
    }
    // The accepted certificate is trusted from now on, by this connection and after a restart.
    if (!der.empty()) c->AddCa(der);
  }
  // The route's own NetId is not registered: a broker connection has none, its peers register
  // themselves when their info records arrive.
  if (!AddSocket(c, false)) {
    c->SocketRelease();
    return 1792;
  }
  // Listed, the connection may be deleted by a route request at once: held while it is used.
  CTcpSocketHold hold(c);
  c->Start();
  if (!ownFile) return 0;

  std::lock_guard<CRouteFileSet> fileLock(m_routeFiles);
  // The file is named after the broker's certificate when one was checked, else after the
  // route; names from peers are reduced to safe file names.
  std::string name = SafeRouteFileName(cn);
  if (name.empty()) name = SafeRouteFileName(r.name);
  std::string path = OwnRouteFilePath(GetStaticRoutesPath(true), name);
  // Routes to brokers of the same name share their file: an existing one gets this route added.
  // A file that does not parse is not overwritten.
  pugi::xml_document doc;
  if (!path.empty() && access(path.c_str(), F_OK) == 0 && !LoadRouteFile(doc, path))
    path.clear();
  pugi::xml_node config = doc.child("MvConfig");
  if (!config) config = doc.append_child("MvConfig");
  pugi::xml_node list = config.child("RemoteConnections");
  if (!list) list = config.append_child("RemoteConnections");
  pugi::xml_node e = list.append_child("Mqtt");
  std::string address = r.address;
  for (char& ch : address) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  MqttAddRemoteSection s;
  MqttParseAddRemoteSection(r.mqtt, s);
  pugi::xml_node addressNode = e.append_child("Address");
  addressNode.text().set(address.c_str());
  // The broker's port, unless it is the one a route file implies, so that the route reaches the
  // same broker after a restart.
  if (s.port != (tls ? 8883 : 1883)) addressNode.append_attribute("Port").set_value(s.port);
  if (!s.topic.empty()) e.append_child("Topic").text().set(s.topic.c_str());
  if (s.qos) e.append_child("Qos").text().set(s.qos);
  if (!s.user.empty()) e.append_child("User").text().set(s.user.c_str());
  if (!s.password.empty()) e.append_child("Pwd").text().set(s.password.c_str());
  if (s.cleanSession) e.append_attribute("CleanSession").set_value("true");
  if (uint16_t(s.keepAlive) != 60) e.append_attribute("KeepAlive").set_value(uint16_t(s.keepAlive));
  if (!s.clientId.empty()) e.append_attribute("ClientId").set_value(s.clientId.c_str());
  if (r.flags & MV_ADDROUTE_UNIDIRECTIONAL) e.append_attribute("Unidirectional").set_value("true");
  if (s.noRetain) e.append_attribute("NoRetain").set_value("true");
  if (s.wildcardWorkaround) e.append_attribute("WildcardWorkaround").set_value("true");
  if (kind == MV_TLS_KIND_PSK) {
    AppendRoutePsk(e, r.tls);
  } else if (!der.empty()) {
    pugi::xml_node t = e.append_child("Tls");
    if (c->IsTlsIgnoreCn()) t.append_attribute("IgnoreCn").set_value("true");
    if (kind == MV_TLS_KIND_SELF_SIGNED) t.append_attribute("SelfSigned").set_value("true");
    t.append_child("Ca").text().set(
        Bytes2HexString(reinterpret_cast<const uint8_t*>(der.data()), der.size(), false).c_str());
  }
  if (path.empty() || !SaveRouteDocument(doc, path)) {
    ReportLog(nullptr, 0, 3, 18,
              "Route '%s' added but failed to save to file. Route will not persist across "
              "restarts.",
              r.name.c_str());
    return 1792;
  }
  return 0;
}

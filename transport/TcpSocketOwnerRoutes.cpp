// Route operations of the connection owner on add-route records: adding a route (replacing an
// older route for the same NetId or peer only once the new one works), deleting by name with
// the change notification, listing the routes as records, and creating and verifying a route
// connection from a record. The route-file side lives in TcpSocketOwnerRouteEdit.cpp.
#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "transport/TcpSocketOwner.h"
#include "transport/routes/RouteFileEdit.h"
#include "transport/tls/MvSslExt.h"

namespace {
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// What the verification learnt about a TLS peer, for the route file.
struct VerifiedPeer {
  bool trusted = false;
  std::string der;  // lower-case hexadecimal DER
  std::string cn;
};
}  // namespace

std::string CTcpSocketOwner::AmsAddrText(const AmsAddr_& addr) {
  return AmsNetIdToString(addr.netId) + ":" + std::to_string(addr.port);
}

std::string CTcpSocketOwner::GetUdpRemoteSource(const char* user, const sockaddr_storage* from) {
  std::string text;
  if (user && *user) text = std::string("user: ") + user + " ";
  if (!from) return text;
  char addr[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (from->ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(from);
    inet_ntop(AF_INET, &a->sin_addr, addr, sizeof(addr));
    port = ntohs(a->sin_port);
  } else if (from->ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(from);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], addr, sizeof(addr));
    else
      inet_ntop(AF_INET6, &a->sin6_addr, addr, sizeof(addr));
    port = ntohs(a->sin6_port);
  } else {
    return text;
  }
  return text + "udp: " + addr + ":" + std::to_string(port);
}

// ---- add ----

uint32_t CTcpSocketOwner::AddRemoteComputer(const TAdsSysAddRemote* record, uint32_t length,
                                            const AmsAddr_& from) {
  return AddRemoteComputer(record, length, AmsAddrText(from));
}

uint32_t CTcpSocketOwner::AddRemoteComputer(const TAdsSysAddRemote* record, uint32_t length,
                                            const char* user, const sockaddr_storage* from) {
  return AddRemoteComputer(record, length, GetUdpRemoteSource(user, from));
}

uint32_t CTcpSocketOwner::AddRemoteComputer(const TAdsSysAddRemote* record, uint32_t length,
                                            const std::string& source) {
  AddRemoteRecord r;
  uint32_t rc = ParseAdsSysAddRemote(record, length, r);
  if (rc == 0) rc = AddRemoteComputer(r);
  // The hook also tells the owner that its own edit of the route files is no outside change.
  if (r.transport == MV_ADDROUTE_TRANSPORT_TCP) OnRemoteConnectionAdded(r, source, rc);
  return rc;
}

uint32_t CTcpSocketOwner::AddRemoteComputer(const AddRemoteRecord& r) {
  bool tcp = r.transport == MV_ADDROUTE_TRANSPORT_TCP;
  bool mqtt = r.transport == MV_ADDROUTE_TRANSPORT_MQTT && (r.flags & MV_ADDROUTE_MQTT);
  if (!tcp && !mqtt) return ADSERR_DEVICE_ERROR;

  std::string replace;
  {
    std::lock_guard<CRouteTable> lk(m_routeTable);
    bool sameNetId = false;
    CAmsTcpSocket* old = m_routeTable.FindIf([&](CAmsTcpSocket* c) {
      std::string found;
      if (c->GetRemoteAmsNetId() == r.netId) {
        found = c->GetRouteName();
      } else {
        auto it = c->SubRoutes().find(CAmsNetId(r.netId));
        if (it != c->SubRoutes().end()) found = it->second.name;
      }
      if (!found.empty()) {
        sameNetId = true;
        return true;
      }
      if (!tcp) return false;
      std::string peer =
          c->GetAddressText() != "0.0.0.0" ? c->GetAddressText() : c->GetHostNameText();
      return strcasecmp(peer.c_str(), r.name.c_str()) == 0 ||
             strcasecmp(peer.c_str(), r.address.c_str()) == 0;
    });
    if (old && sameNetId && (r.flags & MV_ADDROUTE_KEEP)) return MV_ROUTE_ERR_EXISTS;
    if (old) replace = old->GetRouteName();
  }
  if (tcp) return AddTcpConnectionInternal(r, replace);
  // An MQTT connection is built by its transport, which cannot add it beside the old one.
  if (!replace.empty() && DelRemoteComputer(replace.c_str()) == 0)
    OnRemoteConnectionRemoved(replace, "");
  return AddMqttConnectionInternal(r);
}

CAmsTcpSocket* CTcpSocketOwner::CreateAmsTcpSocket(const AddRemoteRecord& r) {
  bool tls = (r.flags & MV_ADDROUTE_TLS) != 0;
  auto* c = new (std::nothrow) CAmsTcpSocket(this, tls, r.netId, r.address.c_str());
  if (!c) return nullptr;
  c->SetPeerPorts(m_routeTcpPort, m_routeTlsPort);
  if (!m_routeBind.empty()) c->SetBindAddress(m_routeBind);
  c->ParseAdsSysAddRemoteTls(r);
  c->SetRouteName(r.name);
  if (tls) c->SetTlsName(r.name);
  c->SetFlagWord((r.flags & ~MV_ROUTE_FLAG_DYNAMIC) | (c->GetFlagWord() & MV_ROUTE_FLAG_DYNAMIC));
  if (r.flags & MV_ADDROUTE_UNIDIRECTIONAL) c->SetUnidirectional(true);
  // The file gets the timeout and maximum fragment, so the live route takes them too.
  if (r.timeout != 0) c->SetTimeout(r.timeout);
  c->SetMaxFragment(r.maxFragment);
  if (r.hasTls && r.tls.Kind() == MV_TLS_KIND_CA) {
    std::shared_lock<std::shared_mutex> lk(m_tlsLock);
    for (const TlsCertEntry& e : m_caList) c->AddCa(e.data);
  }
  return c;
}

bool CTcpSocketOwner::DetachRoute(CAmsTcpSocket* c) {
  std::lock_guard<CRouteTable> lk(m_routeTable);
  // A connection that a stop or another operation took out first is theirs to close.
  if (!RemoveClientSocketInternal(c)) return false;
  for (auto& [key, entry] : c->SubRoutes()) UnRegisterConnection(key, false);
  c->SubRoutes().clear();
  UnRegisterConnection(c->GetRemoteAmsNetId(), false);
  return true;
}

void CTcpSocketOwner::CloseDetachedRoute(CAmsTcpSocket* c) {
  c->AmsDisconnect();
  c->CloseSocket();
  c->SocketRelease();
}

uint32_t CTcpSocketOwner::AddTcpConnectionInternal(const AddRemoteRecord& r,
                                                   const std::string& replaceName) {
  std::string replace = replaceName;
  CAmsTcpSocket* c = CreateAmsTcpSocket(r);
  if (!c) return ADSERR_DEVICE_ERROR;
  // Into service without its NetId: the old route keeps serving until the new one is verified.
  if (!AmsConnectSocket(c)) {
    char text[64];
    snprintf(text, sizeof(text), "Error %d connecting to message router",
             static_cast<int>(c->AmsGetLastError()));
    LogEvent(1, 53, text, nullptr, nullptr);
    c->SocketRelease();
    return ADSERR_DEVICE_ERROR;
  }
  auto drop = [this, c] { CloseDetachedRoute(c); };

  uint32_t kind = r.hasTls ? r.tls.Kind() : 0;
  VerifiedPeer peer;
  if (kind != MV_TLS_KIND_KEEP) {
    uint16_t saved = c->GetSessionFlags();
    uint16_t asked = saved;
    if (!(r.flags & MV_ADDROUTE_TEMPORARY)) asked |= MV_TSH_STORE_TRUSTED;
    if (r.flags & MV_ADDROUTE_BY_ADDRESS) asked |= MV_TSH_BY_ADDRESS;
    c->SetSessionFlags(asked);
    bool ok = c->VerifyConnected() == 0;
    if (ok && kind != MV_TLS_KIND_PSK) ok = c->CheckPeerCertificate();
    c->SetSessionFlags(saved);
    if (ok && kind != MV_TLS_KIND_PSK) {
      // The route's receive thread runs already: a peer that closes ends the session there.
      std::vector<uint8_t> der;
      if (c->CopyPeerCert(peer.cn, &der) && c->IsPeerTrusted()) {
        peer.trusted = true;
        peer.der = Bytes2HexString(der, false);
      }
    }
    if (!ok) {
      drop();
      ReportLog(nullptr, 0, 3, 18, "TLS verification failed for route '%s'.", r.name.c_str());
      return MV_ROUTE_ERR_VERIFY;
    }
  }

  bool ownFile = (r.flags & MV_ADDROUTE_OWN_FILE) != 0;
  bool recorded = ownFile || !(r.flags & MV_ADDROUTE_TEMPORARY);
  if (!replace.empty()) {
    // A recorded route replaces the older one in the same save that writes it (below): the old
    // route leaves only the live list here, so a crash leaves the old route or the new one.
    uint32_t gone = recorded ? DelDisableRemoteComputer(replace.c_str(), false, true)
                             : DelRemoteComputer(replace.c_str());
    if (gone == 0)
      OnRemoteConnectionRemoved(replace, "");
    else
      replace.clear();
  }
  if (!RegisterSocket(c)) {
    drop();
    RestoreReplacedRoute(replace);
    return ADSERR_DEVICE_ERROR;
  }
  // The list takes the creation reference over. A delete or a stop may take the route out of
  // the list and release it at once: this operation keeps a reference of its own while it still
  // reads the connection.
  CTcpSocketHold hold(c);
  {
    std::lock_guard<CRouteTable> lk(m_routeTable);
    AddClientSocketInternal(c, false);
  }
  if (!recorded) return 0;

  std::unique_lock<CRouteFileSet> fileLock(m_routeFiles);
  pugi::xml_document doc;
  std::string path;
  bool saved = false;
  // Where the replaced route is recorded, when it is.
  std::string oldName = replace, oldAddress, oldTopic, oldFile, oldMode;
  if (!replace.empty()) EvalRouteName(oldName, oldAddress, oldTopic, oldFile, oldMode);
  if (ownFile) {
    path = OwnRouteFilePath(GetStaticRoutesPath(true), SafeRouteFileName(peer.cn));
  } else {
    path = GetStaticRoutesPath(false);
    // A missing file starts a new one; a file that does not parse is not overwritten.
    if (!path.empty() && access(path.c_str(), F_OK) == 0 && !LoadRouteFile(doc, path)) path.clear();
  }
  if (!path.empty()) {
    pugi::xml_node config = doc.child("MvConfig");
    if (!config) config = doc.append_child("MvConfig");
    if (!config.child("RemoteConnections")) config.append_child("RemoteConnections");
    pugi::xml_node route;
    bool built = AddToStaticRoutes(r, doc, route, Upper(r.name), Upper(r.address));
    const AmsNetId_& remote = c->GetRemoteNetId();
    if (built && remote.IsValid())
      route.child("NetId")
          .append_attribute("RemoteNetId")
          .set_value(AmsNetIdToString(remote).c_str());
    if (built && kind == MV_TLS_KIND_PSK) {
      AppendRoutePsk(route.append_child("Tls"), r.tls);
    } else if (built && peer.trusted) {
      pugi::xml_node tls = route.append_child("Tls");
      if (c->IsTlsIgnoreCn()) tls.append_attribute("IgnoreCn").set_value("true");
      if (kind == MV_TLS_KIND_SELF_SIGNED) tls.append_attribute("SelfSigned").set_value("true");
      tls.append_child("Ca").text().set(peer.der.c_str());
      std::vector<uint8_t> der;
      HexString2ByteVector(peer.der, der);
      c->AddCa(std::string(der.begin(), der.end()));
    }
    // The replaced route found by its peer has another NetId: its element goes in this save too.
    if (built && oldFile == path) RemoveRouteElement(doc, replace, route);
    saved = built && SaveRouteDocument(doc, path);
  }
  if (saved && !oldFile.empty() && oldFile != path) {
    // Kept in another file: that file loses it once the new route is stored, so a crash between
    // the two saves leaves both routes, never neither.
    pugi::xml_document old;
    if (LoadRouteFile(old, oldFile) && RemoveRouteElement(old, replace, {}))
      (void)SaveRouteDocument(old, oldFile);  // the new route is stored: both stay, never neither
  }
  if (!saved) {
    // The answer is an error: the route goes again, and the route it replaced comes back.
    bool mine = DetachRoute(c);
    fileLock.unlock();
    if (mine) CloseDetachedRoute(c);
    bool restored = RestoreReplacedRoute(replace);
    ReportLog(nullptr, 0, 3, 18, "Route '%s' not added: failed to save to file.%s%s%s",
              r.name.c_str(), replace.empty() ? "" : " Route '",
              replace.empty() ? "" : replace.c_str(),
              replace.empty() ? "" : (restored ? "' kept." : "' is back after a restart."));
    return ADSERR_DEVICE_ERROR;
  }
  return 0;
}

bool CTcpSocketOwner::RestoreReplacedRoute(const std::string& name) {
  if (name.empty()) return false;
  std::lock_guard<CRouteFileSet> fileLock(m_routeFiles);
  std::string routeName = name, address, topic, file, mode;
  if (!EvalRouteName(routeName, address, topic, file, mode) || file.empty() || !mode.empty())
    return false;
  pugi::xml_document doc;
  if (!LoadRouteFile(doc, file)) return false;
  for (pugi::xml_node e : doc.child("MvConfig").child("RemoteConnections").children("Route")) {
    if (strcasecmp(e.child("Name").text().as_string(), name.c_str()) != 0) continue;
    if (e.attribute("Disabled").as_bool()) return false;
    std::string dir = GetStaticRoutesPath(true);
    std::lock_guard<CRouteTable> lk(m_routeTable);
    return AddRouteInternal(e, dir.c_str()) == 1;
  }
  return false;
}

// ---- delete ----

uint32_t CTcpSocketOwner::DelRemoteComputer(const char* name) {
  return DelDisableRemoteComputer(name, false, false);
}

uint32_t CTcpSocketOwner::DelRemoteComputer(const char* name, const AmsAddr_& from) {
  return DelRemoteComputer(name, AmsAddrText(from));
}

uint32_t CTcpSocketOwner::DelRemoteComputer(const char* name, const char* user,
                                            const sockaddr_storage* from) {
  return DelRemoteComputer(name, GetUdpRemoteSource(user, from));
}

uint32_t CTcpSocketOwner::DelRemoteComputer(const char* name, const std::string& source) {
  uint32_t rc = DelRemoteComputer(name);
  if (rc == 0) OnRemoteConnectionRemoved(name ? name : "", source);
  return rc;
}

// ---- list ----

uint32_t CTcpSocketOwner::EnumRemoteComputer(uint32_t index, void* out, uint32_t& length) {
  std::lock_guard<CRouteTable> lk(m_routeTable);
  CAmsTcpSocket* c = m_routeTable.At(index);
  if (!c) return MV_ROUTE_ERR_NO_MORE;
  AddRemoteRecord r;
  r.netId = c->GetRemoteAmsNetId();
  r.transport = static_cast<uint16_t>(c->GetTransportKind());
  r.timeout = c->GetTimeout();
  r.maxFragment = c->GetMaxFragment();
  // A listed record holds a TLS section without fields (the route's TLS kind only) and no
  // remote NetId or MQTT section; its flag word says no more than it holds.
  r.flags = c->GetFlagWord() & ~(MV_ADDROUTE_REMOTE_NETID | MV_ADDROUTE_MQTT);
  if (r.flags & MV_ADDROUTE_TLS) r.tls.flags = (c->GetTlsType() & 3) << 4;
  r.address =
      (c->GetFlagWord() & MV_ROUTE_FLAG_DYNAMIC) ? c->GetHostNameText() : c->GetAddressText();
  r.name = c->GetRouteName();
  for (auto& [key, entry] : c->SubRoutes()) r.subRoutes.push_back({key, entry.name});
  std::vector<uint8_t> bytes = BuildAdsSysAddRemote(r);
  if (!out || length < bytes.size()) return ADSERR_DEVICE_INVALIDSIZE;
  memcpy(out, bytes.data(), bytes.size());
  length = static_cast<uint32_t>(bytes.size());
  return 0;
}

// ---- certificate probe ----

uint32_t CTcpSocketOwner::GetRemoteFingerprint(const AddRemoteRecord& r, std::string& fingerprint) {
  if (!r.hasTls || !(r.flags & MV_ADDROUTE_TLS) || r.tls.Kind() == MV_TLS_KIND_PSK)
    return ADSERR_DEVICE_INVALIDPARM;
  // A bare TLS socket: the handshake alone, no session header, never an AMS route. It trusts
  // no CA, so that any certificate the peer presents is taken and measured.
  auto* c = new (std::nothrow) CTlsSocket(this, true, r.name.c_str());
  if (!c) return ADSERR_DEVICE_ERROR;
  c->SetTlsName(r.name);
  c->SetIgnoreCn(true);
  c->SetIgnoreCommonCa(true);
  std::string host = r.address;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) host = "::FFFF:" + host;
  uint32_t result = 0;
  {
    // The receive thread waits while this thread runs the handshake.
    CTlsConnectingHelper connecting(c);
    bool ok = c->Create(0, m_routeBind.empty() ? nullptr : m_routeBind.c_str(), MV_SOCK_STREAM,
                        false) == 0 &&
              c->Connect(host.c_str(), m_routeTlsPort) == 0;
    if (ok) {
      c->LockTls();
      ok = c->IsSessionEstablished() || c->TlsConnect(false);
      c->UnlockTls();
    }
    if (!ok)
      result = MV_ROUTE_ERR_NOT_READY;
    else if (!c->CalcPeerFingerprint() || !c->GetPeerFingerprint(fingerprint) ||
             fingerprint.size() != 64)
      result = MV_ROUTE_ERR_NOT_FOUND;
  }
  c->CloseSocket();
  c->SocketRelease();
  return result;
}

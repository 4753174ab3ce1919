// The route list of the connection owner: putting connections into service (router port, NetId
// registration, maximum fragment), sub-routes, look-ups, and taking every route out of service
// at a stop. Also the owner's reports and its part of AMS over UDP.
#include "transport/TcpSocketOwner.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/login/MvAdminLogin.h"
#include "transport/connection/AmsTcpPort.h"

// Brings a connection into service and out of it again. AddSocket connects its AMS port, has
// RegisterSocket announce it to the router when asked to, and only then lists it in m_routeTable,
// which the look-ups query. RemoveClientSockets goes the other way: it empties the list under the
// lock and closes the connections without it. Reports go on to m_reports and datagrams to m_udp,
// whose sender check asks the same route table. The TLS getters read under a shared m_tlsLock,
// which the stop takes exclusively to clear the settings.
CTcpSocketOwner::CTcpSocketOwner()
    : CAmsR3Port(0, 0, "MvSysSrv", AMSPORT_FLAG_R3),
      m_reports(this),
      // The UDP socket takes a response only from the address of a route, whatever NetId the
      // frame names as its source (a system behind the route may answer).
      m_udp(this, [this](const sockaddr* sender, unsigned) {
        char text[INET6_ADDRSTRLEN] = {};
        if (sender->sa_family == AF_INET) {
          inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sender)->sin_addr, text,
                    sizeof(text));
        } else if (sender->sa_family == AF_INET6) {
          const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sender)->sin6_addr;
          if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof(text));
          else
            inet_ntop(AF_INET6, &a, text, sizeof(text));
        }
        return m_routeTable.HasPeerAddress(text);
      }) {}

CTcpSocketOwner::~CTcpSocketOwner() = default;

const std::vector<std::string>& CTcpSocketOwner::AdminGroups() { return MvAdminGroups(); }

// ---- reports ----

uint32_t CTcpSocketOwner::ReportLog(CTcpSocket* socket, int64_t code, uint32_t level,
                                    uint32_t flags, const char* format, ...) {
  // Checked before the arguments are touched: with a report level of 2, a report of level 4
  // returns 0 without being formatted.
  if (m_reports.GetReportLevel() < level) return 0;
  va_list args;
  va_start(args, format);
  uint32_t rc = m_reports.ReportLogV(socket, code, level, flags, format, args);
  va_end(args);
  return rc;
}

// Makes no level check of its own, unlike the variadic forms.
uint32_t CTcpSocketOwner::ReportLogV(CTcpSocket* socket, int64_t code, uint32_t level,
                                     uint32_t flags, const char* format, va_list args) {
  return m_reports.ReportLogV(socket, code, level, flags, format, args);
}

uint32_t CTcpSocketOwner::ReportLog(uint32_t level, uint32_t flags, const char* format, ...) {
  if (m_reports.GetReportLevel() < level) return 0;
  va_list args;
  va_start(args, format);
  uint32_t rc = m_reports.ReportLogV(nullptr, 0, level, flags, format, args);
  va_end(args);
  return rc;
}

int CTcpSocketOwner::SendUdpDatagram(AmsCmd* frame, const char* address) {
  return m_udp.SendUdpDatagram(frame, address);
}

// ---- route list ----

bool CTcpSocketOwner::AddSocket(CAmsTcpSocket* connection, bool registerNow) {
  if (!AmsConnectSocket(connection)) {
    char text[64];
    snprintf(text, sizeof(text), "Error %d connecting to message router",
             static_cast<int>(connection->AmsGetLastError()));
    LogEvent(1, 53, text, nullptr, nullptr);
    return false;
  }
  // A refused registration undoes the connect above, so the connection comes back unlisted and
  // with its AMS port disconnected.
  if (registerNow && !RegisterSocket(connection)) {
    connection->AmsDisconnect();
    return false;
  }
  // Taken only here, so the router calls above run without the route-list lock.
  std::lock_guard<CRouteTable> lk(m_routeTable);
  AddClientSocketInternal(connection, false);
  return true;
}

bool CTcpSocketOwner::RegisterSocket(CAmsTcpSocket* connection) {
  {
    AmsAddr_ own = connection->GetAmsAddr();
    // Needs the port number that connecting to the router gave the connection; any result but 1
    // counts as a refusal.
    if (RegisterConnection(connection->GetRemoteAmsNetId(), connection->GetRouteName().c_str(),
                           own.port, connection->IsTls(), false, AMSPORT_TYPE_TRANSPORT) != 1) {
      // The router takes no further NetId (its table is full) or refuses this one.
      std::string text = "Error registering NetId " +
                         AmsNetIdToString(connection->GetRemoteAmsNetId()) + " of route '" +
                         connection->GetRouteName() + "' at the message router";
      LogEvent(1, 53, text.c_str(), nullptr, nullptr);
      return false;
    }
    // Zero means there is no maximum to announce, and the NetId registration alone is enough.
    if (connection->GetMaxFragment() != 0) {
      uint8_t buffer[sizeof(AmsHead) + 20];
      auto* frame = reinterpret_cast<AmsCmd*>(buffer);
      // An ADS write (command 3) to port 1 of the connection's own NetId. Its 20 bytes are three
      // words of index group, index offset and length, then 8 bytes of data.
      CAmsPort::AmsMakeHead(frame->head, 3, 20, AmsAddr_(own.netId, 1), own,
                            static_cast<int>(MV_MAX_FRAGMENT_INVOKE_ID), 0, AMSCMDSF_ADSCMD);
      // The index group carries the port: port 0x8005 gives 0x18005. The length of 8 covers the
      // last two words, so it must change with them.
      uint32_t data[5] = {0x10000u + own.port, 1, 8, connection->GetMaxFragment(), 1};
      memcpy(frame->Data(), data, sizeof(data));
      (void)connection->CAmsR3Port::AmsSend(frame);  // a port that is closing takes no notice
    }
  }
  return true;
}

bool CTcpSocketOwner::AddClientSocket(CAmsTcpSocket* connection) {
  std::lock_guard<CRouteTable> lk(m_routeTable);
  return AddClientSocketInternal(connection, false);
}

bool CTcpSocketOwner::RemoveClientSocket(CAmsTcpSocket* connection) {
  std::lock_guard<CRouteTable> lk(m_routeTable);
  return RemoveClientSocketInternal(connection);
}

// Only the counted form can fail: it refuses the connection when the table is at
// m_maxTransportPorts. Routes added uncounted are not held to that limit.
bool CTcpSocketOwner::AddClientSocketInternal(CAmsTcpSocket* connection, bool counted) {
  if (counted) return m_routeTable.AddBelow(connection, m_maxTransportPorts);
  m_routeTable.Add(connection);
  return true;
}

bool CTcpSocketOwner::RemoveClientSocketInternal(CAmsTcpSocket* connection) {
  return m_routeTable.Remove(connection);
}

uint32_t CTcpSocketOwner::AddSubRoute(CAmsTcpSocket* connection, const char* name,
                                      const AmsNetId_& id) {
  // The router is asked first, so a refusal leaves the sub-route map unchanged.
  if (RegisterConnection(id, name, connection->GetAmsAddr().port, connection->IsTls(), false,
                         AMSPORT_TYPE_TRANSPORT) != 1)
    return 1792;
  CAmsTcpSocket::AddRoute entry;
  entry.name = name ? name : "";
  entry.netId = AmsNetIdToString(id);
  std::lock_guard<CRouteTable> lk(m_routeTable);
  // Keyed by NetId: adding the same NetId again replaces the entry's name instead of making a
  // second entry.
  connection->SubRoutes()[CAmsNetId(id)] = entry;
  return 0;
}

bool CTcpSocketOwner::ConnectionExists(CAmsNetId netId) { return m_routeTable.ServesNetId(netId); }

bool CTcpSocketOwner::NetIdOwnedElsewhere(CAmsTcpSocket* connection, const AmsNetId_& netId,
                                          const mbedtls_x509_crt* peer) {
  // The local NetId counts as taken, so no connection can claim this system's own address.
  if (netId == GetLocalNetId()) return true;
  return m_routeTable.ServedElsewhere(connection, netId, peer);
}

size_t CTcpSocketOwner::RouteCount() { return m_routeTable.Count(); }

CAmsTcpSocket* CTcpSocketOwner::FindRoute(const std::string& name) {
  return m_routeTable.FindByName(name);
}

void CTcpSocketOwner::RemoveServerSockets() {
  m_listeners.CloseTcpAndTls();
  m_udp.RemoveUdpSocket();
  m_listeners.CloseUnix();
}

void CTcpSocketOwner::RemoveClientSockets() {
  // Comes before the list is emptied, because a peer listed after TakeAll would be missed by the
  // loops below. Nothing here enables the listener again.
  DisableListener(true);
  std::vector<CAmsTcpSocket*> routes;
  {
    // Collected under the lock, closed after it: a close path may call back into the owner.
    std::lock_guard<CRouteTable> lk(m_routeTable);
    m_routeTable.ForEach([](CAmsTcpSocket* c) { c->StoreTrustPending(0); });
    // The list's references pass to this vector, and the last loop releases them.
    routes = m_routeTable.TakeAll();
  }
  // Three passes over all routes: every connection is told to close before any is waited for, so
  // the closes overlap instead of adding up.
  for (CAmsTcpSocket* c : routes) {
    UnRegisterConnection(c->GetRemoteAmsNetId(), false);
    for (auto& [key, entry] : c->SubRoutes()) UnRegisterConnection(key, false);
    FlushAmsPort(c);
    c->CloseConnection();
  }
  for (CAmsTcpSocket* c : routes) {
    // Waiting comes before the disconnect, so that work still under way finishes while its AMS
    // port is connected.
    c->WaitForIdle();
    c->AmsDisconnect();
  }
  for (CAmsTcpSocket* c : routes) {
    c->CloseSocket();
    // May free the connection, so nothing may use it after this.
    c->SocketRelease();
  }
  {
    // One exclusive hold for all four, so a handshake reading under the shared lock cannot find
    // them half cleared. The self-signed certificate and the TLS version text are kept.
    std::unique_lock<std::shared_mutex> lk(m_tlsLock);
    m_caList.clear();
    m_crlList.clear();
    m_ownCert.cert.clear();
    m_psk.clear();
  }
  // SetSecurityOnly switches this mode on; the stop switches it off, so that a later load decides
  // anew.
  m_secureOnly.store(false);
  m_reports.ClearReportList();
}

// ---- server TLS state that handshakes read ----

std::string CTcpSocketOwner::GetTlsVersion() {
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
  // Returned as a copy, made while the lock is still held.
  return m_tlsVersion;
}

bool CTcpSocketOwner::GetTlsCaCrlEntries(TlsCaCrlEntries& out) {
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
  out.ca.clear();
  out.crl.clear();
  for (const TlsCertEntry& e : m_caList) out.ca.push_back(e.data);
  for (const TlsCertEntry& e : m_crlList) out.crl.push_back(e.data);
  // One filled list is enough: no CA but one CRL still gives true. Whatever the caller had in the
  // two lists is dropped even when the result is false.
  return !out.ca.empty() || !out.crl.empty();
}

size_t CTcpSocketOwner::PskCount() {
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
  return m_psk.size();
}

size_t CTcpSocketOwner::CaCount() {
  std::shared_lock<std::shared_mutex> lk(m_tlsLock);
  return m_caList.size();
}

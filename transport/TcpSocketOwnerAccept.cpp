// Accepting peers: every connection that a listener accepts is sorted here. Local clients (the
// configured guest; on the Unix socket and, when allowed, over loopback: root and administrators)
// become local client ports and other users of this machine are closed; a remote router that
// matches a route takes over that route's connection; an unknown TLS peer is kept so that its
// session header can identify it; anything else is closed.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/login/MvAdminLogin.h"
#include "platform/OsUserAuth.h"
#include "platform/OsUserHeap.h"
#include "platform/OsUserPeerCred.h"
#include "platform/OsUserSocket.h"
#include "platform/OsUserSysCall.h"
#include "transport/TcpSocketOwner.h"
#include "transport/connection/AmsTcpPort.h"

namespace {
// How long no peer of a burst may have left before its memory goes back.
constexpr unsigned kHeapReturnQuietMs = 200;

bool IsLoopbackPeer(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      uint32_t v4;
      memcpy(&v4, &a.s6_addr[12], 4);
      return v4 == htonl(INADDR_LOOPBACK);
    }
  }
  return false;
}

// The peer address as an IPv4 socket address when it is IPv4 or IPv4-mapped.
bool AsIpv4(const sockaddr_storage& ss, sockaddr_in& out) {
  memset(&out, 0, sizeof(out));
  out.sin_family = AF_INET;
  if (ss.ss_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in&>(ss);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const sockaddr_in6& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (!IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr)) return false;
    memcpy(&out.sin_addr, &s6.sin6_addr.s6_addr[12], 4);
    out.sin_port = s6.sin6_port;
    return true;
  }
  return false;
}

void Drop(CAmsTcpSocket* temporary) {
  temporary->CTlsSocket::CloseSocket();
  temporary->SocketRelease();
}
}  // namespace

bool CTcpSocketOwner::IsAmsGuestAddress(const sockaddr_storage* address) {
  if (m_guestIp == 0 || !address) return false;
  sockaddr_in v4;
  if (!AsIpv4(*address, v4)) return false;
  return v4.sin_addr.s_addr == m_guestIp;
}

uint32_t CTcpSocketOwner::GetRemoteHostName(const sockaddr_storage* address, std::string& fullName,
                                            std::string& shortName) {
  char host[1025];
  socklen_t len = address->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(address), len, host, sizeof(host), nullptr,
                       0, 0);
  if (rc != 0) {
    sockaddr_in v4;
    if (address->ss_family == AF_INET6 && AsIpv4(*address, v4)) {
      sockaddr_storage ss{};
      memcpy(&ss, &v4, sizeof(v4));
      return GetRemoteHostName(&ss, fullName, shortName);
    }
    return static_cast<uint32_t>(OsUserSocketErrorOf(rc == EAI_SYSTEM ? errno : EHOSTUNREACH));
  }
  fullName = host;
  // Only a real name counts as a short name (a numeric fallback is no name).
  rc = getnameinfo(reinterpret_cast<const sockaddr*>(address), len, host, sizeof(host), nullptr, 0,
                   NI_NOFQDN | NI_NAMEREQD);
  if (rc != 0) return 0;
  std::string s = host;
  shortName = s.substr(0, s.find('.'));
  return 0;
}

void CTcpSocketOwner::RemoveDisconnectedLocalPorts() {
  std::vector<CAmsTcpPort*> gone;
  {
    std::lock_guard<std::recursive_mutex> lk(m_localLock);
    for (auto it = m_localPorts.begin(); it != m_localPorts.end();) {
      if ((*it)->IsClosed()) {
        gone.push_back(*it);
        it = m_localPorts.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (CAmsTcpPort* p : gone) {
    p->CloseSocket();
    p->SocketRelease();
  }
}

// The memory of local clients that have left goes back to the system when most of a burst of
// them has left and no client has left for a moment (the ports that leave with it are still
// freeing their memory).
bool CTcpSocketOwner::ForgetLocalPort(CAmsTcpSocket* port) {
  bool giveBack = false;
  {
    std::lock_guard<std::recursive_mutex> lk(m_localLock);
    auto it = std::find(m_localPorts.begin(), m_localPorts.end(), port);
    if (it == m_localPorts.end()) return false;
    m_localPorts.erase(it);
    giveBack = m_localBurst.Left(m_localPorts.size());
  }
  if (giveBack) OsUserHeapReturnFreedSoon(kHeapReturnQuietMs);
  return true;
}

void CTcpSocketOwner::RemoveLocalPorts() {
  std::vector<CAmsTcpPort*> ports;
  {
    // Taken out under the lock, closed after it: a port whose connection ends meanwhile asks
    // the owner to forget it from its own thread, which the closes below wait for.
    std::lock_guard<std::recursive_mutex> lk(m_localLock);
    ports.swap(m_localPorts);
  }
  for (CAmsTcpPort* p : ports) {
    FlushAmsPort(p);
    p->CloseSocket();
  }
  for (CAmsTcpPort* p : ports) {
    p->WaitForIdle();
    p->AmsDisconnect();
  }
  for (CAmsTcpPort* p : ports) {
    p->CloseSocket();
    p->SocketRelease();
  }
}

size_t CTcpSocketOwner::LocalPortCount() {
  std::lock_guard<std::recursive_mutex> lk(m_localLock);
  return m_localPorts.size();
}

// Steps of ProcessPendingAccept. The route list is searched under the route-list lock; names are
// resolved and a route's socket is taken over only after the lock was released, since the
// take-over waits for the route's socket thread, whose close path takes that lock.

namespace {
// A route may take over an accepted socket of its own kind when no trust decision is pending.
bool AcceptsPeerSocket(CAmsTcpSocket* c, bool tls) {
  return c && c->GetTrustPending() == 0 && c->IsTls() == tls && c->AcceptSocketEnabled();
}
}  // namespace

void CTcpSocketOwner::ProcessPendingAccept(CTcpSocket* listener) {
  bool tls = listener->IsTls();
  CAmsTcpSocket* temporary = AcceptPending(listener, tls);
  if (!temporary) return;
  AcceptedPeer peer;
  if (!ReadAcceptedPeer(temporary, peer)) {
    Drop(temporary);
    return;
  }
  switch (SortLocalPeer(listener, temporary, peer)) {
    case PeerKind::Refused: Drop(temporary); return;
    case PeerKind::Local: AdoptLocalClient(temporary, listener->IsUnixSocket()); return;
    case PeerKind::Remote: AcceptRemotePeer(listener, temporary, peer, tls); return;
  }
}

CAmsTcpSocket* CTcpSocketOwner::AcceptPending(CTcpSocket* listener, bool tls) {
  AmsNetId_ zero;
  zero.Clear();
  auto* temporary = new (std::nothrow) CAmsTcpSocket(this, tls, zero, nullptr);
  if (!temporary) return nullptr;
  int rc = listener->Accept(temporary, nullptr, nullptr);
  if (rc == 0) return temporary;
  char text[160];
  snprintf(text, sizeof(text), "CTcpIpConnection::ProcessPendingAccept(); Error: %d!", rc);
  LogEvent(1, 53, text, nullptr, nullptr);
  Drop(temporary);
  return nullptr;
}

bool CTcpSocketOwner::ReadAcceptedPeer(CAmsTcpSocket* temporary, AcceptedPeer& peer) {
  if (!temporary->GetPeerName(peer.name, peer.port, peer.address)) {
    char text[160];
    snprintf(text, sizeof(text),
             "CTcpIpConnection::ProcessPendingAccept(); Error %d getting peer name!",
             OsUserSocketGetLastError());
    LogEvent(1, 53, text, nullptr, nullptr);
    return false;
  }
  for (char& c : peer.name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (peer.address.ss_family == AF_INET6)
    peer.port = ntohs(reinterpret_cast<sockaddr_in6&>(peer.address).sin6_port);
  else if (peer.address.ss_family == AF_INET)
    peer.port = ntohs(reinterpret_cast<sockaddr_in&>(peer.address).sin_port);
  return true;
}

// The configured guest, and clients of the Unix socket and (when allowed) of loopback whose
// user has local-client rights, are local.
CTcpSocketOwner::PeerKind CTcpSocketOwner::SortLocalPeer(CTcpSocket* listener,
                                                         CAmsTcpSocket* temporary,
                                                         const AcceptedPeer& peer) {
  if (IsAmsGuestAddress(&peer.address)) return PeerKind::Local;
  if (!listener->IsUnixSocket()) {
    if (!IsLoopbackPeer(peer.address)) return PeerKind::Remote;
    if (!m_loopbackAllowed) return PeerKind::Refused;
  }
  return HasLocalClientRights(temporary->GetDescriptor()) ? PeerKind::Local : PeerKind::Refused;
}

const std::vector<std::string>& CTcpSocketOwner::AdminGroups() { return MvAdminGroups(); }

bool CTcpSocketOwner::HasLocalClientRights(int fd) {
  uid_t uid;
  if (!OsUserSocketPeerUid(fd, uid)) {
    LogEvent(2, 53, "Local client refused: its user cannot be identified", nullptr, nullptr);
    return false;
  }
  if (uid == 0 || uid == geteuid() ||
      OsUserUidIsMemberOfGroups(uid, AdminGroups()) == OsUserGroupCheck::Member)
    return true;
  char text[160];
  snprintf(text, sizeof(text),
           "Local client of user %u refused: only root and administrators are local clients",
           static_cast<unsigned>(uid));
  LogEvent(2, 53, text, nullptr, nullptr);
  return false;
}

// The accepted descriptor becomes a local client port (of the host router when one is set).
void CTcpSocketOwner::AdoptLocalClient(CAmsTcpSocket* temporary, bool unixListener) {
  int fd = temporary->Detach();
  if (fd > 0) {
    CAmsTcpPort* port;
    AmsNetId_ netId = GetLocalNetId();
    if (m_hostIp != 0)
      port = new (std::nothrow) CAmsTcpHostPort(this, netId, m_hostIp, unixListener);
    else
      port = new (std::nothrow) CAmsTcpPort(this, netId, nullptr, unixListener);
    if (!port) {
      OsSys::close(fd);
    } else {
      *static_cast<CTcpSocket*>(port) = fd;
      port->Init();
      port->OnAccepted(0);
      port->Receive();
      if (m_hostIp != 0) {
        static_cast<CAmsTcpHostPort*>(port)->SetHostPort(m_hostRouterPort);
        static_cast<CAmsTcpHostPort*>(port)->ConnectToHost();
      }
      RemoveDisconnectedLocalPorts();
      std::lock_guard<std::recursive_mutex> lk(m_localLock);
      m_localPorts.push_back(port);
      m_localBurst.Joined(m_localPorts.size());
    }
  }
  temporary->SocketRelease();
}

// A remote router: the route whose address (or dynamic host name) is the peer's takes the socket
// over; an unknown peer of the TLS listener is kept until its session header identifies it;
// anything else is closed.
void CTcpSocketOwner::AcceptRemotePeer(CTcpSocket* listener, CAmsTcpSocket* temporary,
                                       const AcceptedPeer& peer, bool tls) {
  std::vector<std::string> dynamicNames;
  CAmsTcpSocket* match = FindRouteByPeerAddress(peer.name, tls, dynamicNames);
  PeerHostNames names;
  if (!match && !dynamicNames.empty()) names = ResolvePeerHostNames(peer.address, dynamicNames);

  std::unique_lock<std::recursive_mutex> lk(m_routeLock);
  CAmsTcpSocket* route = nullptr;
  if (match) {
    bool listed = std::find(m_routes.begin(), m_routes.end(), match) != m_routes.end();
    match->SocketRelease();
    if (!listed) {  // the route went away meanwhile
      lk.unlock();
      Drop(temporary);
      return;
    }
    route = match;
  } else {
    route = FindRouteForPeer(peer.name, names, tls);
  }
  if (!route) {
    bool kept = KeepUnknownTlsPeer(listener, temporary, peer, tls);
    lk.unlock();
    if (!kept) Drop(temporary);
    return;
  }
  route->SocketAddRef();
  lk.unlock();
  TakeOverRoute(route, temporary, peer, tls);
}

// First pass, under the route-list lock: a referenced route whose address text is the peer's, or
// null with the host names of the eligible routes that have a dynamic peer address.
CAmsTcpSocket* CTcpSocketOwner::FindRouteByPeerAddress(const std::string& peerName, bool tls,
                                                       std::vector<std::string>& dynamicNames) {
  if (m_listenerDisabled.load()) return nullptr;
  std::lock_guard<std::recursive_mutex> lk(m_routeLock);
  for (CAmsTcpSocket* c : m_routes) {
    if (!AcceptsPeerSocket(c, tls)) continue;
    if (c->GetAddressText() == peerName) {
      c->SocketAddRef();
      return c;
    }
    if (c->IsDynamicPeerAddr()) dynamicNames.push_back(c->GetHostNameText());
  }
  return nullptr;
}

// Outside the lock: the peer's short name by reverse lookup, or else the one of the dynamic host
// names that resolves to the peer's address.
CTcpSocketOwner::PeerHostNames CTcpSocketOwner::ResolvePeerHostNames(
    const sockaddr_storage& address, const std::vector<std::string>& dynamicNames) {
  PeerHostNames out;
  std::string full;
  if (GetRemoteHostName(&address, full, out.shortName) == 0 && !out.shortName.empty()) {
    out.reverse = true;
    return out;
  }
  sockaddr_in v4;
  bool mapped = AsIpv4(address, v4);
  for (const std::string& n : dynamicNames) {
    addrinfo hints{};
    hints.ai_family = mapped ? AF_INET : address.ss_family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    if (getaddrinfo(n.c_str(), nullptr, &hints, &res) != 0) continue;
    for (addrinfo* a = res; a; a = a->ai_next) {
      if (mapped && a->ai_family == AF_INET &&
          reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == v4.sin_addr.s_addr)
        out.resolved = n;
      else if (!mapped && a->ai_family == AF_INET6 &&
               memcmp(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16) == 0)
        out.resolved = n;
    }
    freeaddrinfo(res);
  }
  return out;
}

// Second pass, with the route-list lock held by the caller: by address text again (the list may
// have changed), then by dynamic host name.
CAmsTcpSocket* CTcpSocketOwner::FindRouteForPeer(const std::string& peerName,
                                                 const PeerHostNames& names, bool tls) {
  if (m_listenerDisabled.load() || m_routes.empty()) return nullptr;
  for (CAmsTcpSocket* r : m_routes)
    if (AcceptsPeerSocket(r, tls) && r->GetAddressText() == peerName) return r;
  for (CAmsTcpSocket* r : m_routes) {
    if (!AcceptsPeerSocket(r, tls) || !r->IsDynamicPeerAddr()) continue;
    if (names.reverse ? strcasecmp(r->GetHostNameText().c_str(), names.shortName.c_str()) == 0
                      : (!names.resolved.empty() && names.resolved == r->GetHostNameText()))
      return r;
  }
  return nullptr;
}

// With the route-list lock held by the caller: an unknown peer of the TLS listener joins the
// route list as a connection whose trust is pending; false when it is not kept.
bool CTcpSocketOwner::KeepUnknownTlsPeer(CTcpSocket* listener, CAmsTcpSocket* temporary,
                                         const AcceptedPeer& peer, bool tls) {
  if (!tls || listener != m_tlsListener || m_listenerDisabled.load() || !temporary->InitBuffers() ||
      !AddClientSocketInternal(temporary, true))
    return false;
  temporary->ExchangeTrustPending(1);
  m_peerBurst.Joined(m_routes.size());
  temporary->AddSocketTlsOpt(MV_TLS_OPT_TLS_ONLY);
  temporary->StorePeerName(peer.name, static_cast<uint16_t>(peer.port));
  temporary->OnAccepted(0);
  temporary->Receive();
  return true;
}

// A peer of the TLS listener that left before it was trusted holds a session of its own until
// then (its handshake state, its buffers, its thread): the same as for local clients, that
// memory goes back once most of a burst of such peers has left.
void CTcpSocketOwner::PendingPeerLeft() {
  bool giveBack;
  {
    std::lock_guard<std::recursive_mutex> lk(m_routeLock);
    giveBack = m_peerBurst.Left(m_routes.size());
  }
  if (giveBack) OsUserHeapReturnFreedSoon(kHeapReturnQuietMs);
}

// Without the route-list lock, with a reference on route: the route takes the accepted socket
// over (closing its current one) unless it connected itself less than 5 s ago and still is.
void CTcpSocketOwner::TakeOverRoute(CAmsTcpSocket* route, CAmsTcpSocket* temporary,
                                    const AcceptedPeer& peer, bool tls) {
  DWORD now = OsUserGetTickCount();
  if (now - route->GetLastConnectTick() <= 4999) {
    sockaddr_storage own{};
    unsigned ownLength = sizeof(own);
    if (!temporary->GetSockName(reinterpret_cast<sockaddr*>(&own), &ownLength) ||
        (route->IsOpen() && route->IsConnected())) {
      route->SocketRelease();
      Drop(temporary);
      return;
    }
  }
  char text[160];
  snprintf(
      text, sizeof(text),
      tls ? "TLS Socket to Peer Name: %s, Port: %d is connected, current socket will be closed!"
          : "Socket to Peer Name: %s, Port: %d is connected, current socket will be closed!",
      peer.name.c_str(), static_cast<int>(peer.port));
  LogEvent(4, 53, text, nullptr, nullptr);
  if (route->AcceptSocket(temporary) == 0) {
    snprintf(text, sizeof(text), "New Connection accepted. Peer Name: %s, Port: %d.",
             peer.name.c_str(), static_cast<int>(peer.port));
    LogEvent(4, 53, text, nullptr, nullptr);
    // A route removed meanwhile serves no peer: the socket it took over is closed again.
    bool listed;
    {
      std::lock_guard<std::recursive_mutex> lk(m_routeLock);
      listed = std::find(m_routes.begin(), m_routes.end(), route) != m_routes.end();
    }
    if (!listed) route->CloseSocket();
  }
  route->SocketRelease();
  Drop(temporary);
}

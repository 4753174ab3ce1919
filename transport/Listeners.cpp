// The listeners of the connection owner and the accept path (see Listeners.h).
#include "transport/Listeners.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/login/MvAdminLogin.h"
#include "platform/OsUserAuth.h"
#include "platform/OsUserPeerCred.h"
#include "platform/OsUserSocket.h"
#include "platform/OsUserSysCall.h"
#include "transport/connection/AmsTcpPort.h"

namespace {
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

bool CListeners::MakeTcpAndTls(ITcpSocketOwner* owner) {
  m_tcp = new (std::nothrow) CTcpSocket(owner, nullptr);
  m_tls = new (std::nothrow) CTcpSocket(owner, nullptr);
  if (!m_tcp || !m_tls) {
    if (m_tcp) m_tcp->SocketRelease();
    if (m_tls) m_tls->SocketRelease();
    m_tcp = m_tls = nullptr;
    return false;
  }
  m_tls->SetSocketTlsOpt(1);
  return true;
}

CTcpSocket* CListeners::MakeUnix(ITcpSocketOwner* owner) {
  if (!m_unix) m_unix = new (std::nothrow) CTcpSocket(owner, nullptr);
  return m_unix;
}

void CListeners::DropUnix() {
  if (m_unix) m_unix->SocketRelease();
  m_unix = nullptr;
}

void CListeners::CloseUnix() {
  if (m_unix) {
    m_unix->CloseSocket();
    m_unix->SocketRelease();
    m_unix = nullptr;
  }
}

void CListeners::CloseTcpAndTls() {
  for (CTcpSocket** s : {&m_tcp, &m_tls}) {
    if (*s) {
      (*s)->CloseSocket();
      (*s)->SocketRelease();
      *s = nullptr;
    }
  }
}

void CListeners::Log(uint16_t level, const char* text) {
  m_host.ConnectionOwner().LogEvent(level, 53, text, nullptr, nullptr);
}

bool CListeners::IsAmsGuestAddress(const sockaddr_storage* address) const {
  if (m_guestIp == 0 || !address) return false;
  sockaddr_in v4;
  if (!AsIpv4(*address, v4)) return false;
  return v4.sin_addr.s_addr == m_guestIp;
}

uint32_t CListeners::GetRemoteHostName(const sockaddr_storage* address, std::string& fullName,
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

// Steps of ProcessPendingAccept. The route list is searched under the route-list lock; names are
// resolved and a route's socket is taken over only after the lock was released, since the
// take-over waits for the route's socket thread, whose close path takes that lock.

namespace {
// A route may take over an accepted socket of its own kind when no trust decision is pending.
bool AcceptsPeerSocket(CAmsTcpSocket* c, bool tls) {
  return c && c->GetTrustPending() == 0 && c->IsTls() == tls && c->AcceptSocketEnabled();
}
}  // namespace

void CListeners::ProcessPendingAccept(CTcpSocket* listener) {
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

CAmsTcpSocket* CListeners::AcceptPending(CTcpSocket* listener, bool tls) {
  AmsNetId_ zero;
  zero.Clear();
  auto* temporary = new (std::nothrow) CAmsTcpSocket(&m_host.ConnectionOwner(), tls, zero, nullptr);
  if (!temporary) return nullptr;
  int rc = listener->Accept(temporary, nullptr, nullptr);
  if (rc == 0) return temporary;
  char text[160];
  snprintf(text, sizeof(text), "CTcpIpConnection::ProcessPendingAccept(); Error: %d!", rc);
  Log(1, text);
  Drop(temporary);
  return nullptr;
}

bool CListeners::ReadAcceptedPeer(CAmsTcpSocket* temporary, AcceptedPeer& peer) {
  if (!temporary->GetPeerName(peer.name, peer.port, peer.address)) {
    char text[160];
    snprintf(text, sizeof(text),
             "CTcpIpConnection::ProcessPendingAccept(); Error %d getting peer name!",
             OsUserSocketGetLastError());
    Log(1, text);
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
CListeners::PeerKind CListeners::SortLocalPeer(CTcpSocket* listener, CAmsTcpSocket* temporary,
                                               const AcceptedPeer& peer) {
  if (IsAmsGuestAddress(&peer.address)) return PeerKind::Local;
  if (!listener->IsUnixSocket()) {
    if (!IsLoopbackPeer(peer.address)) return PeerKind::Remote;
    if (!m_loopbackAllowed) return PeerKind::Refused;
  }
  return HasLocalClientRights(temporary->GetDescriptor()) ? PeerKind::Local : PeerKind::Refused;
}

bool CListeners::HasLocalClientRights(int fd) {
  uid_t uid;
  if (!OsUserSocketPeerUid(fd, uid)) {
    Log(2, "Local client refused: its user cannot be identified");
    return false;
  }
  if (uid == 0 || uid == geteuid() ||
      OsUserUidIsMemberOfGroups(uid, MvAdminGroups()) == OsUserGroupCheck::Member)
    return true;
  char text[160];
  snprintf(text, sizeof(text),
           "Local client of user %u refused: only root and administrators are local clients",
           static_cast<unsigned>(uid));
  Log(2, text);
  return false;
}

// The accepted descriptor becomes a local client port (of the host router when one is set).
void CListeners::AdoptLocalClient(CAmsTcpSocket* temporary, bool unixListener) {
  int fd = temporary->Detach();
  if (fd > 0) {
    CAmsTcpPort* port;
    AmsNetId_ netId = m_host.LocalNetId();
    uint32_t hostIp = m_hostIp;
    IAmsSocketOwner* owner = &m_host.ConnectionOwner();
    if (hostIp != 0)
      port = new (std::nothrow) CAmsTcpHostPort(owner, netId, hostIp, unixListener);
    else
      port = new (std::nothrow) CAmsTcpPort(owner, netId, nullptr, unixListener);
    if (!port) {
      OsSys::close(fd);
    } else {
      *static_cast<CTcpSocket*>(port) = fd;
      port->Init();
      port->OnAccepted(0);
      port->Receive();
      if (hostIp != 0) {
        static_cast<CAmsTcpHostPort*>(port)->SetHostPort(m_hostRouterPort);
        static_cast<CAmsTcpHostPort*>(port)->ConnectToHost();
      }
      m_host.AdoptLocalPort(port);
    }
  }
  temporary->SocketRelease();
}

// A remote router: the route whose address (or dynamic host name) is the peer's takes the socket
// over; an unknown peer of the TLS listener is kept until its session header identifies it;
// anything else is closed.
void CListeners::AcceptRemotePeer(CTcpSocket* listener, CAmsTcpSocket* temporary,
                                  const AcceptedPeer& peer, bool tls) {
  std::vector<std::string> dynamicNames;
  CAmsTcpSocket* match = FindRouteByPeerAddress(peer.name, tls, dynamicNames);
  PeerHostNames names;
  if (!match && !dynamicNames.empty()) names = ResolvePeerHostNames(peer.address, dynamicNames);

  std::unique_lock<CRouteTable> lk(m_routes);
  CAmsTcpSocket* route = nullptr;
  if (match) {
    bool listed = m_routes.Contains(match);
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
CAmsTcpSocket* CListeners::FindRouteByPeerAddress(const std::string& peerName, bool tls,
                                                  std::vector<std::string>& dynamicNames) {
  if (m_disabled.load()) return nullptr;
  std::lock_guard<CRouteTable> lk(m_routes);
  CAmsTcpSocket* match = m_routes.FindIf([&](CAmsTcpSocket* c) {
    if (!AcceptsPeerSocket(c, tls)) return false;
    if (c->GetAddressText() == peerName) return true;
    if (c->IsDynamicPeerAddr()) dynamicNames.push_back(c->GetHostNameText());
    return false;
  });
  if (match) match->SocketAddRef();
  return match;
}

// Outside the lock: the peer's short name by reverse lookup, or else the one of the dynamic host
// names that resolves to the peer's address.
CListeners::PeerHostNames CListeners::ResolvePeerHostNames(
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
CAmsTcpSocket* CListeners::FindRouteForPeer(const std::string& peerName, const PeerHostNames& names,
                                            bool tls) {
  if (m_disabled.load()) return nullptr;
  if (CAmsTcpSocket* r = m_routes.FindIf([&](CAmsTcpSocket* c) {
        return AcceptsPeerSocket(c, tls) && c->GetAddressText() == peerName;
      }))
    return r;
  return m_routes.FindIf([&](CAmsTcpSocket* c) {
    if (!AcceptsPeerSocket(c, tls) || !c->IsDynamicPeerAddr()) return false;
    return names.reverse ? strcasecmp(c->GetHostNameText().c_str(), names.shortName.c_str()) == 0
                         : (!names.resolved.empty() && names.resolved == c->GetHostNameText());
  });
}

// With the route-list lock held by the caller: an unknown peer of the TLS listener joins the
// route list as a connection whose trust is pending; false when it is not kept.
bool CListeners::KeepUnknownTlsPeer(CTcpSocket* listener, CAmsTcpSocket* temporary,
                                    const AcceptedPeer& peer, bool tls) {
  if (!tls || listener != m_tls || m_disabled.load() || !temporary->InitBuffers() ||
      !m_host.ListCountedRoute(temporary))
    return false;
  temporary->ExchangeTrustPending(1);
  m_routes.PendingPeerJoined();
  temporary->AddSocketTlsOpt(MV_TLS_OPT_TLS_ONLY);
  temporary->StorePeerName(peer.name, static_cast<uint16_t>(peer.port));
  temporary->OnAccepted(0);
  temporary->Receive();
  return true;
}

// Without the route-list lock, with a reference on route: the route takes the accepted socket
// over (closing its current one) unless it connected itself less than 5 s ago and still is.
void CListeners::TakeOverRoute(CAmsTcpSocket* route, CAmsTcpSocket* temporary,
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
  Log(4, text);
  if (route->AcceptSocket(temporary) == 0) {
    snprintf(text, sizeof(text), "New Connection accepted. Peer Name: %s, Port: %d.",
             peer.name.c_str(), static_cast<int>(peer.port));
    Log(4, text);
    // A route removed meanwhile serves no peer: the socket it took over is closed again.
    if (!m_routes.Contains(route)) route->CloseSocket();
  }
  route->SocketRelease();
  Drop(temporary);
}

// Accepting peers: every connection that a listener accepts is sorted here. Local clients (the
// Unix socket, loopback when allowed, the configured guest) become local client ports; a remote
// router that matches a route takes over that route's connection; an unknown TLS peer is kept so
// that its session header can identify it; anything else is closed.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/OsUserSocket.h"
#include "transport/AmsTcpPort.h"
#include "transport/TcpSocketOwner.h"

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

void CTcpSocketOwner::RemoveLocalPorts() {
  std::lock_guard<std::recursive_mutex> lk(m_localLock);
  for (CAmsTcpPort* p : m_localPorts) {
    FlushAmsPort(p);
    p->CloseSocket();
  }
  for (CAmsTcpPort* p : m_localPorts) {
    p->WaitForIdle();
    p->AmsDisconnect();
  }
  while (!m_localPorts.empty()) {
    CAmsTcpPort* p = m_localPorts.front();
    m_localPorts.erase(m_localPorts.begin());
    p->CloseSocket();
    p->SocketRelease();
  }
}

size_t CTcpSocketOwner::LocalPortCount() {
  std::lock_guard<std::recursive_mutex> lk(m_localLock);
  return m_localPorts.size();
}

void CTcpSocketOwner::ProcessPendingAccept(CTcpSocket* listener) {
  AmsNetId_ zero;
  zero.Clear();
  bool tls = listener->IsTls();
  auto* temporary = new (std::nothrow) CAmsTcpSocket(this, tls, zero, nullptr);
  if (!temporary) return;
  int rc = listener->Accept(temporary, nullptr, nullptr);
  char text[160];
  if (rc != 0) {
    snprintf(text, sizeof(text), "CTcpIpConnection::ProcessPendingAccept(); Error: %d!", rc);
    LogEvent(1, 53, text, nullptr, nullptr);
    Drop(temporary);
    return;
  }
  std::string peerName;
  unsigned peerPort = 0;
  sockaddr_storage peer{};
  if (!temporary->GetPeerName(peerName, peerPort, peer)) {
    snprintf(text, sizeof(text),
             "CTcpIpConnection::ProcessPendingAccept(); Error %d getting peer name!",
             OsUserSocketGetLastError());
    LogEvent(1, 53, text, nullptr, nullptr);
    Drop(temporary);
    return;
  }
  for (char& c : peerName) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (peer.ss_family == AF_INET6)
    peerPort = ntohs(reinterpret_cast<sockaddr_in6&>(peer).sin6_port);
  else if (peer.ss_family == AF_INET)
    peerPort = ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port);

  // ---- local clients ----
  bool unixListener = listener->IsUnixSocket();
  bool local = unixListener || IsAmsGuestAddress(&peer);
  if (!local && IsLoopbackPeer(peer)) {
    if (!m_loopbackAllowed) {
      Drop(temporary);
      return;
    }
    local = true;
  }
  if (local) {
    int fd = temporary->Detach();
    if (fd > 0) {
      CAmsTcpPort* port;
      AmsNetId_ netId = GetLocalNetId();
      if (m_hostIp != 0)
        port = new (std::nothrow) CAmsTcpHostPort(this, netId, m_hostIp, unixListener);
      else
        port = new (std::nothrow) CAmsTcpPort(this, netId, nullptr, unixListener);
      if (!port) {
        close(fd);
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
      }
    }
    temporary->SocketRelease();
    return;
  }

  // ---- remote routers: first pass by address ----
  auto eligible = [&](CAmsTcpSocket* c) {
    return c && c->GetTrustPending() == 0 && c->IsTls() == tls && c->AcceptSocketEnabled();
  };
  CAmsTcpSocket* match = nullptr;
  std::vector<std::string> names;
  if (!m_listenerDisabled.load()) {
    std::lock_guard<std::recursive_mutex> lk(m_routeLock);
    for (CAmsTcpSocket* c : m_routes) {
      if (!eligible(c)) continue;
      if (c->GetAddressText() == peerName) {
        match = c;
        match->SocketAddRef();
        break;
      }
      if (c->IsDynamicPeerAddr()) names.push_back(c->GetHostNameText());
    }
  }
  // ---- name resolution, outside the lock ----
  bool reverseMode = false;
  std::string shortName, resolved;
  if (!match && !names.empty()) {
    std::string full;
    if (GetRemoteHostName(&peer, full, shortName) == 0 && !shortName.empty()) {
      reverseMode = true;
    } else {
      sockaddr_in v4;
      bool mapped = AsIpv4(peer, v4);
      for (const std::string& n : names) {
        addrinfo hints{};
        hints.ai_family = mapped ? AF_INET : peer.ss_family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* res = nullptr;
        if (getaddrinfo(n.c_str(), nullptr, &hints, &res) != 0) continue;
        for (addrinfo* a = res; a; a = a->ai_next) {
          if (mapped && a->ai_family == AF_INET &&
              reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == v4.sin_addr.s_addr)
            resolved = n;
          else if (!mapped && a->ai_family == AF_INET6 &&
                   memcmp(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr,
                          &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr, 16) == 0)
            resolved = n;
        }
        freeaddrinfo(res);
      }
    }
  }

  std::unique_lock<std::recursive_mutex> lk(m_routeLock);
  CAmsTcpSocket* c = nullptr;
  if (match) {
    bool listed = std::find(m_routes.begin(), m_routes.end(), match) != m_routes.end();
    match->SocketRelease();
    if (!listed) {  // the route went away meanwhile
      lk.unlock();
      Drop(temporary);
      return;
    }
    c = match;
  } else if (!m_listenerDisabled.load() && !m_routes.empty()) {
    for (CAmsTcpSocket* r : m_routes)
      if (eligible(r) && r->GetAddressText() == peerName) {
        c = r;
        break;
      }
    if (!c)
      for (CAmsTcpSocket* r : m_routes) {
        if (!eligible(r) || !r->IsDynamicPeerAddr()) continue;
        if (reverseMode ? strcasecmp(r->GetHostNameText().c_str(), shortName.c_str()) == 0
                        : (!resolved.empty() && resolved == r->GetHostNameText())) {
          c = r;
          break;
        }
      }
  }
  if (!c) {
    bool kept = false;
    if (tls && listener == m_tlsListener && !m_listenerDisabled.load() &&
        temporary->InitBuffers() && AddClientSocketInternal(temporary, true)) {
      temporary->ExchangeTrustPending(1);
      temporary->AddSocketTlsOpt(MV_TLS_OPT_TLS_ONLY);
      temporary->StorePeerName(peerName, static_cast<uint16_t>(peerPort));
      temporary->OnAccepted(0);
      temporary->Receive();
      kept = true;
    }
    lk.unlock();
    if (!kept) Drop(temporary);
    return;
  }
  // The take-over closes c's current socket and waits for its socket thread, whose close path
  // takes the route-list lock: it runs after the lock is released, with a reference on c.
  c->SocketAddRef();
  lk.unlock();
  DWORD now = OsUserGetTickCount();
  if (now - c->GetLastConnectTick() <= 4999) {
    sockaddr_storage own{};
    unsigned ownLength = sizeof(own);
    if (!temporary->GetSockName(reinterpret_cast<sockaddr*>(&own), &ownLength) ||
        (c->IsOpen() && c->IsConnected())) {
      c->SocketRelease();
      Drop(temporary);
      return;
    }
  }
  snprintf(
      text, sizeof(text),
      tls ? "TLS Socket to Peer Name: %s, Port: %d is connected, current socket will be closed!"
          : "Socket to Peer Name: %s, Port: %d is connected, current socket will be closed!",
      peerName.c_str(), static_cast<int>(peerPort));
  LogEvent(4, 53, text, nullptr, nullptr);
  if (c->AcceptSocket(temporary) == 0) {
    snprintf(text, sizeof(text), "New Connection accepted. Peer Name: %s, Port: %d.",
             peerName.c_str(), static_cast<int>(peerPort));
    LogEvent(4, 53, text, nullptr, nullptr);
    // A route removed meanwhile serves no peer: the socket it took over is closed again.
    lk.lock();
    bool listed = std::find(m_routes.begin(), m_routes.end(), c) != m_routes.end();
    lk.unlock();
    if (!listed) c->CloseSocket();
  }
  c->SocketRelease();
  Drop(temporary);
}

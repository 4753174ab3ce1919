// The listeners of the connection owner (AMS over TCP, TLS, and the Unix socket of local
// clients) and the accept path that sorts every connection they accept: local clients (the
// configured guest; on the Unix socket and, when allowed, over loopback: root and administrators)
// become local client ports and other users of this machine are closed; a remote router that
// matches a route takes over that route's connection; an unknown TLS peer is kept so that its
// session header can identify it; anything else is closed. It reaches the route list through
// the route table and the owner only through IAcceptHost.
//
// Threads: ProcessPendingAccept runs on a listener's thread. The settings are read there and
// written by the owner's loads of the connections, each once from its final value. The route
// list is searched under the route-list lock; names are resolved and a route's socket is taken
// over only after the lock was released, since the take-over waits for the route's socket
// thread, whose close path takes that lock.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ams/routerlink/TcpSocket.h"
#include "transport/RouteTable.h"
#include "transport/connection/AmsSocketOwner.h"

class CAmsTcpPort;

// What the accept path needs of the connection owner.
class IAcceptHost {
 public:
  // The owner of the connections made of accepted sockets; it also takes the accept path's log.
  virtual IAmsSocketOwner& ConnectionOwner() = 0;
  virtual AmsNetId_ LocalNetId() = 0;
  // Lists a connection as a route counted against the cap of transport ports; false when the
  // list is full. Called with the route-list lock held.
  virtual bool ListCountedRoute(CAmsTcpSocket* connection) = 0;
  // Takes a new local client port into the owner's local ports.
  virtual void AdoptLocalPort(CAmsTcpPort* port) = 0;

 protected:
  ~IAcceptHost() = default;
};

class CListeners {
 public:
  CListeners(IAcceptHost& host, CRouteTable& routes) : m_host(host), m_routes(routes) {}
  // The owner closes the listeners (CloseAll) before it goes.
  ~CListeners() = default;
  CListeners(const CListeners&) = delete;
  CListeners& operator=(const CListeners&) = delete;

  // ---- the listening sockets ----
  // Makes the (not yet listening) TCP and TLS listeners, whose accepts go to owner; false
  // without memory.
  bool MakeTcpAndTls(ITcpSocketOwner* owner);
  // The Unix listener, made for owner when there is none yet; null without memory.
  CTcpSocket* MakeUnix(ITcpSocketOwner* owner);
  // Releases the Unix listener.
  void DropUnix();
  CTcpSocket* Tcp() const { return m_tcp; }
  CTcpSocket* Tls() const { return m_tls; }
  CTcpSocket* Unix() const { return m_unix; }
  // Close and release the TCP and TLS listeners, the Unix listener, or every listener.
  void CloseTcpAndTls();
  void CloseUnix();
  void CloseAll() {
    CloseTcpAndTls();
    CloseUnix();
  }

  // ---- settings ----
  void SetGuestAddress(uint32_t ip) { m_guestIp = ip; }  // network order; 0 none
  uint32_t GetGuestAddress() const { return m_guestIp; }
  void SetHostAddress(uint32_t ip) { m_hostIp = ip; }  // network order; 0 none
  uint32_t GetHostAddress() const { return m_hostIp; }
  void SetLoopbackAllowed(bool on) { m_loopbackAllowed = on; }
  bool IsLoopbackAllowed() const { return m_loopbackAllowed; }
  // While disabled, no accepted peer takes over a route or is kept as an unknown TLS peer.
  void Disable(bool on) { m_disabled = on; }
  bool IsDisabled() const { return m_disabled; }
  // The host router's port for host ports (48898; tests use another).
  void SetHostRouterPort(uint16_t port) { m_hostRouterPort = port; }

  // ---- accepting ----
  void ProcessPendingAccept(CTcpSocket* listener);
  bool IsAmsGuestAddress(const sockaddr_storage* address) const;
  // Reverse lookup of a peer: 0, or a mapped socket error.
  static uint32_t GetRemoteHostName(const sockaddr_storage* address, std::string& fullName,
                                    std::string& shortName);

 private:
  struct AcceptedPeer {
    std::string name;  // address text, upper case
    unsigned port = 0;
    sockaddr_storage address{};
  };
  struct PeerHostNames {
    bool reverse = false;   // the reverse lookup gave shortName
    std::string shortName;  // the peer's short host name
    std::string resolved;   // else the dynamic host name that resolves to the peer, if any
  };
  enum class PeerKind { Local, Remote, Refused };
  void Log(uint16_t level, const char* text);
  CAmsTcpSocket* AcceptPending(CTcpSocket* listener, bool tls);
  bool ReadAcceptedPeer(CAmsTcpSocket* temporary, AcceptedPeer& peer);
  PeerKind SortLocalPeer(CTcpSocket* listener, CAmsTcpSocket* temporary, const AcceptedPeer& peer);
  // A client on this machine has local-client rights only when its user is root, the daemon's
  // own user or an administrator (a member of MvAdminGroups()); the others are no more than a
  // peer without a route. The connection's descriptor identifies the user.
  bool HasLocalClientRights(int fd);
  void AdoptLocalClient(CAmsTcpSocket* temporary, bool unixListener);
  void AcceptRemotePeer(CTcpSocket* listener, CAmsTcpSocket* temporary, const AcceptedPeer& peer,
                        bool tls);
  CAmsTcpSocket* FindRouteByPeerAddress(const std::string& peerName, bool tls,
                                        std::vector<std::string>& dynamicNames);
  static PeerHostNames ResolvePeerHostNames(const sockaddr_storage& address,
                                            const std::vector<std::string>& dynamicNames);
  CAmsTcpSocket* FindRouteForPeer(const std::string& peerName, const PeerHostNames& names,
                                  bool tls);
  bool KeepUnknownTlsPeer(CTcpSocket* listener, CAmsTcpSocket* temporary, const AcceptedPeer& peer,
                          bool tls);
  void TakeOverRoute(CAmsTcpSocket* route, CAmsTcpSocket* temporary, const AcceptedPeer& peer,
                     bool tls);

  IAcceptHost& m_host;
  CRouteTable& m_routes;
  CTcpSocket* m_tcp = nullptr;
  CTcpSocket* m_tls = nullptr;
  CTcpSocket* m_unix = nullptr;
  std::atomic<uint32_t> m_guestIp{0};
  std::atomic<uint32_t> m_hostIp{0};
  std::atomic<bool> m_loopbackAllowed{false};
  std::atomic<bool> m_disabled{false};
  std::atomic<uint16_t> m_hostRouterPort{MV_AMS_TCP_PORT};
};

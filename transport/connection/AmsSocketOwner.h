// IAmsSocketOwner: the callbacks through which route connections and local client ports reach
// their connection owner, on top of those every socket uses (ITcpSocketOwner): the router
// registration of their AMS ports and NetIds, the route list, AMS over UDP, the administrator
// check and the trust decisions of the TLS session header.
#pragma once

#include <cstdint>
#include <string>

#include "ams/defs/AmsDef.h"
#include "ams/routerlink/ITcpSocketOwner.h"
#include "transport/connection/AmsNetIdText.h"

class CAmsTcpSocket;

class IAmsSocketOwner : public ITcpSocketOwner {
 public:
  // Connects the connection's AMS port at the router (a port the router chooses).
  virtual bool AmsConnectSocket(CAmsTcpSocket* connection) = 0;
  // Discards what the router still queues for the connection's port.
  virtual void FlushAmsPort(CAmsTcpSocket* connection) = 0;
  // 1 registered (or no router link), 0 refused.
  virtual uint32_t RegisterConnection(CAmsNetId netId, const char* name, uint16_t port, bool tls,
                                      bool unused, AMSPORT_TYPE type) = 0;
  virtual uint32_t UnRegisterConnection(CAmsNetId netId, bool unused) = 0;
  virtual bool ConnectionExists(CAmsNetId netId) = 0;
  // True when the NetId belongs to the local system or to another route than connection; a
  // route whose configured CA is the peer certificate counts as the same route.
  virtual bool NetIdOwnedElsewhere(CAmsTcpSocket* connection, const AmsNetId_& netId,
                                   const mbedtls_x509_crt* peer) = 0;
  virtual int SendUdpDatagram(AmsCmd* frame, const char* address) = 0;
  virtual bool AddClientSocket(CAmsTcpSocket* connection) = 0;
  virtual bool RemoveClientSocket(CAmsTcpSocket* connection) = 0;
  // A local client port whose connection has ended leaves the owner's list of local ports: true
  // when it was there, and the owner's reference is then the caller's to drop.
  virtual bool ForgetLocalPort(CAmsTcpSocket*) { return false; }
  // A connection whose trust was pending has left the route list (it was removed there).
  virtual void PendingPeerLeft() {}
  virtual bool CheckAdminPassword(const char* user, const char* password) = 0;
  // Records the peer of connection as trusted: 0 saved, -1 not saved, -2 no NetId.
  virtual int AddTrustedPeerCertificate(CAmsTcpSocket* connection,
                                        const mbedtls_x509_crt* certificate, const char* name,
                                        AmsNetId_ netId, uint16_t flags,
                                        const char* pskIdentity) = 0;
  virtual bool IsAdsControlPort(uint16_t port) = 0;
  // The local NetId of the router.
  virtual AmsNetId_ GetLocalNetId() = 0;
  virtual void OnTrustPeerCertificate(const std::string& user, const std::string& computerName,
                                      AmsNetId_ netId, uint16_t flags) = 0;
  // Takes (true) or releases (false) the lock that guards the route list and every sub-route
  // map; owners without a route list have none.
  virtual void LockRouteList(bool) {}
};

// Holds the owner's route-list lock for a scope.
class CRouteListLock {
 public:
  explicit CRouteListLock(IAmsSocketOwner* owner) : m_owner(owner) {
    if (m_owner) m_owner->LockRouteList(true);
  }
  ~CRouteListLock() {
    if (m_owner) m_owner->LockRouteList(false);
  }
  CRouteListLock(const CRouteListLock&) = delete;
  CRouteListLock& operator=(const CRouteListLock&) = delete;

 private:
  IAmsSocketOwner* m_owner;
};

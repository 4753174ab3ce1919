// CTcpSocketOwner: owner of every AMS route of the daemon. It holds the route table (CRouteTable:
// one CAmsTcpSocket per route to a remote router, each with its sub-routes), the listeners with
// the accept path (CListeners), the UDP socket, the local client ports and the server-side TLS
// settings (own certificates, CA and CRL lists, pre-shared keys), reads route files into routes
// and answers the callbacks of its sockets. It is itself an AMS port of the router. The concrete
// owner (CTcpIpConnection) adds the registry settings, the router requests and the listening.
//
// Locks: the route-list lock (recursive, the route table's) guards the route list and every
// sub-route map; the local-port lock the local client ports; the TLS-state lock (readers-writer)
// the server TLS settings that handshakes read; the trust-record lock the untrusted-certificate
// records. Connections are closed only after the route-list lock has been released.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ams/ports/AmsR3Port.h"
#include "transport/Listeners.h"
#include "transport/PeerLeaveBurst.h"
#include "transport/RouteFileSet.h"
#include "transport/RouteTable.h"
#include "transport/SocketEventReports.h"
#include "transport/TrustedPeerRecords.h"
#include "transport/connection/AmsSocketOwner.h"
#include "transport/connection/AmsTcpSocket.h"
#include "transport/routes/AdsSysAddRemote.h"
#include "transport/routes/RouteFileLoad.h"
#include "transport/routes/UntrustedCertRecords.h"
#include "transport/tls/TlsCert.h"
#include "transport/udp/AmsUdpSocket.h"

class CAmsTcpPort;

// One certificate or CRL of the server's lists.
struct TlsCertEntry {
  std::string data;
  std::string file;
  std::string cn;
};

class CTcpSocketOwner : public CAmsR3Port,
                        public IAmsSocketOwner,
                        private IAcceptHost,
                        private IRouteFileHost,
                        private ITrustedPeerHost {
 public:
  struct TlsPskEntry {
    std::string name;
    std::string file;
    std::vector<uint8_t> key;
  };

  CTcpSocketOwner();
  ~CTcpSocketOwner() override;
  CTcpSocketOwner(const CTcpSocketOwner&) = delete;
  CTcpSocketOwner& operator=(const CTcpSocketOwner&) = delete;

  // ---- route files ----
  virtual int AddConnectionFile(const char* file, bool primary, const char* directory);
  virtual int AddConnectionFile(pugi::xml_document& doc, const char* file, bool primary,
                                const char* directory);
  virtual int AddRouteInternal(pugi::xml_node route, const char* directory);
  // An MQTT route element ("Mqtt", "Json" or "EtherCAT"): 1 when its route was added.
  virtual int AddMqttRouteInternal(pugi::xml_node route, const char* directory, const char* mode);
  // The route files: StaticRoutes.xml and the files of the Routes folder. With `unreadable`, it
  // is set when the folder is there but could not be listed.
  bool GetRouteFiles(std::vector<std::string>& files, bool* unreadable = nullptr) {
    return m_routeFiles.List(files, unreadable);
  }
  // Reads a route file within the route-file bounds; a file refused for its size or depth is
  // reported and left as it is.
  RouteFileLoad LoadRouteFile(pugi::xml_document& doc, const std::string& path) {
    return m_routeFiles.Load(doc, path);
  }

  // ---- route list ----
  virtual bool AddSocket(CAmsTcpSocket* connection, bool registerNow);
  bool AddClientSocket(CAmsTcpSocket* connection) override;
  bool RemoveClientSocket(CAmsTcpSocket* connection) override;
  virtual bool AddClientSocketInternal(CAmsTcpSocket* connection, bool counted);
  virtual bool RemoveClientSocketInternal(CAmsTcpSocket* connection);
  virtual uint32_t AddSubRoute(CAmsTcpSocket* connection, const char* name, const AmsNetId_& id);
  bool ConnectionExists(CAmsNetId netId) override;
  bool NetIdOwnedElsewhere(CAmsTcpSocket* connection, const AmsNetId_& netId,
                           const mbedtls_x509_crt* peer) override;
  void LockRouteList(bool lock) override { lock ? m_routeTable.lock() : m_routeTable.unlock(); }
  virtual void RemoveServerSockets();
  virtual void RemoveClientSockets();
  size_t RouteCount();
  // A referenced connection of the list (SocketRelease it), or null.
  CAmsTcpSocket* FindRoute(const std::string& name);

  // ---- accepting peers and local client ports ----
  void ProcessPendingAccept(CTcpSocket* listener) override {
    m_listeners.ProcessPendingAccept(listener);
  }
  bool IsAmsGuestAddress(const sockaddr_storage* address) {
    return m_listeners.IsAmsGuestAddress(address);
  }
  // The groups whose members are the system's administrators, in the order they are checked.
  static const std::vector<std::string>& AdminGroups();
  void RemoveDisconnectedLocalPorts();
  bool ForgetLocalPort(CAmsTcpSocket* port) override;
  // A local client port has left the list because its connection ended, whichever thread took
  // it out: its own as the connection ends, or that of the next client's adoption, which takes
  // out the ports it finds closed. Called once per port, under the local-port lock.
  virtual void OnLocalPortLeft(CAmsTcpSocket*) {}
  void PendingPeerLeft() override;
  void RemoveLocalPorts();
  size_t LocalPortCount();
  // Reverse lookup of a peer: 0, or a mapped socket error.
  static uint32_t GetRemoteHostName(const sockaddr_storage* address, std::string& fullName,
                                    std::string& shortName) {
    return CListeners::GetRemoteHostName(address, fullName, shortName);
  }

  // ---- small operations ----
  bool SecureOnlyMode() override { return m_secureOnly.load(); }
  virtual void SetSecurityOnly() { m_secureOnly.store(true); }
  virtual void DisableListener(bool v) { m_listeners.Disable(v); }
  bool IsListenerDisabled() const { return m_listeners.IsDisabled(); }
  virtual uint32_t DefaultAmsCompression() { return 0; }
  virtual const char* GetDeviceName() { return "CTcpSocketOwner"; }
  std::string GetTlsVersion() override;
  bool GetTlsCaCrlEntries(TlsCaCrlEntries& out) override;
  void AmsReceive(AmsCmd*) override {}
  std::string GetStaticRoutesPath(bool directoryOnly) override = 0;

  // ---- TLS trust (server side) ----
  int TlsCheckIndentity(mbedtls_ssl_context* ssl, const unsigned char* identity,
                        size_t length) override;
  bool GetOwnTlsCertEntry(TlsType kind, TlsOwnCert& out) override;
  bool GetSsCertFingerprint(std::vector<uint8_t>& fingerprint) override;
  bool DiscoverySearchMatch(char* filter) override;
  void TlsUnknownPeerCertificateFound(CTlsSocket* socket, const mbedtls_x509_crt* certificate,
                                      bool serverSide) override;
  // 0 written or already identical, -1 no certificate, limit reached or save failed, -2 nothing
  // to record.
  int RecordUnknownPeerCertificate(CTlsSocket* socket, const mbedtls_x509_crt* certificate,
                                   bool serverSide);
  // 0 saved, -1 not saved, -2 no NetId text.
  int AddTrustedPeerCertificate(CAmsTcpSocket* connection, const mbedtls_x509_crt* certificate,
                                const char* name, AmsNetId_ netId, uint16_t flags,
                                const char* pskIdentity) override {
    return m_trusted.Record(connection, certificate, name, netId, flags, pskIdentity);
  }
  size_t PskCount();
  size_t CaCount();
  TlsOwnCert& SelfSignedCert() { return m_selfSigned; }

  // ---- route operations (TcpSocketOwnerRoutes.cpp, TcpSocketOwnerRouteEdit.cpp) ----
  // The record forms take the record's length; nothing beyond it is read. The ADS form (from is
  // the requester) and the discovery forms (user and sender) add the change notification.
  uint32_t AddRemoteComputer(const TAdsSysAddRemote* record, uint32_t length, const AmsAddr_& from);
  uint32_t AddRemoteComputer(const TAdsSysAddRemote* record, uint32_t length, const char* user,
                             const sockaddr_storage* from);
  uint32_t AddRemoteComputer(const TAdsSysAddRemote* record, uint32_t length,
                             const std::string& source);
  virtual uint32_t AddRemoteComputer(const AddRemoteRecord& record);
  // Creates, verifies and records a route; replace names the route it takes the place of, which
  // is removed only once the new connection has been verified.
  virtual uint32_t AddTcpConnectionInternal(const AddRemoteRecord& record,
                                            const std::string& replace = {});
  // An MQTT route from an add-route record (flag 0x200): 0, 1792 or 1796.
  virtual uint32_t AddMqttConnectionInternal(const AddRemoteRecord& record);
  // A new connection set up from a record, not in the list; null when it cannot be allocated.
  CAmsTcpSocket* CreateAmsTcpSocket(const AddRemoteRecord& record);
  uint32_t DelRemoteComputer(const char* name);
  uint32_t DelRemoteComputer(const char* name, const AmsAddr_& from);
  uint32_t DelRemoteComputer(const char* name, const char* user, const sockaddr_storage* from);
  uint32_t DelRemoteComputer(const char* name, const std::string& source);
  // Route index of the list as a record: 0 and length set, 1814 no such route, 1797 too small.
  uint32_t EnumRemoteComputer(uint32_t index, void* record, uint32_t& length);
  static std::string GetUdpRemoteSource(const char* user, const sockaddr_storage* from);
  static std::string AmsAddrText(const AmsAddr_& addr);
  uint32_t GetRemoteFingerprint(const AddRemoteRecord& record, std::string& fingerprint);

  uint32_t AddToStaticRoutes(const AddRemoteRecord& record) {
    return m_routeFiles.AddToStaticRoutes(record);
  }
  static bool AddToStaticRoutes(const AddRemoteRecord& record, pugi::xml_document& doc,
                                pugi::xml_node& route, const std::string& name,
                                const std::string& address) {
    return CRouteFileSet::WriteRoute(record, doc, route, name, address);
  }
  // Resolves a route name to the route file that holds it; mode is "", "Mqtt", "Json" or
  // "EtherCAT". False for an empty or invalid name. With `unreadable`, it is set when a route file
  // could not be read (an open or read error), so that the name may lie in it.
  bool EvalRouteName(std::string& name, std::string& address, std::string& topic, std::string& file,
                     std::string& mode, bool* unreadable = nullptr) {
    return m_routeFiles.Resolve(name, address, topic, file, mode, unreadable);
  }
  uint32_t EnableRemoteComputer(const char* name, bool temporary);
  uint32_t EnableRemoteComputer(const char* name, bool temporary, const AmsAddr_& from);
  uint32_t DisableRemoteComputer(const char* name, bool temporary, const AmsAddr_& from);
  virtual uint32_t DelDisableRemoteComputer(const char* name, bool disable, bool temporary);
  // Removes the Route elements called `name` (ignoring case) but `keep`; true when one went.
  static bool RemoveRouteElement(pugi::xml_document& doc, const std::string& name,
                                 pugi::xml_node keep) {
    return CRouteFileSet::RemoveRouteElement(doc, name, keep);
  }
  // Brings a route that an add took out of the live list back from its route file; true when
  // it is live again.
  bool RestoreReplacedRoute(const std::string& name);
  uint32_t AddSubRoute(const AmsNetId_& route, const AmsNetId_& subRoute, const char* name,
                       bool persist);

  // Remote-change hooks of the concrete owner.
  virtual bool IsLogRemoteChangeEnabled() const { return false; }
  virtual void OnRemoteConnectionAdded(const AddRemoteRecord&, const std::string& source,
                                       uint32_t result) {}
  virtual void OnRemoteConnectionRemoved(const std::string& name, const std::string& source) {}
  virtual void OnRemoteConnectionStateChanged(const std::string& name, const std::string& source,
                                              bool enabled) {}

  // ---- AMS over UDP ----
  int SendUdpDatagram(AmsCmd* frame, const char* address) override;

  // ---- reports ----
  uint32_t ReportLog(CTcpSocket* socket, int64_t code, uint32_t level, uint32_t flags,
                     const char* format, ...) override;
  uint32_t ReportLogV(CTcpSocket* socket, int64_t code, uint32_t level, uint32_t flags,
                      const char* format, va_list args) override;
  uint32_t ReportLog(uint32_t level, uint32_t flags, const char* format, ...);
  CSocketEventReports& Reports() { return m_reports; }

  // ---- settings ----
  uint32_t GetMaxTransportPorts() const { return m_maxTransportPorts; }
  void SetMaxTransportPorts(uint32_t n) { m_maxTransportPorts = n; }
  uint32_t GetGuestAddress() const { return m_listeners.GetGuestAddress(); }
  uint32_t GetHostAddress() const { return m_listeners.GetHostAddress(); }
  bool IsLoopbackAllowed() const { return m_listeners.IsLoopbackAllowed(); }
  bool IsUnixSocketEnabled() const { return m_unixEnabled != 0; }
  // The host router's port for host ports (48898; tests use another).
  void SetHostRouterPort(uint16_t port) { m_listeners.SetHostRouterPort(port); }
  // The local and the peers' port of AMS over UDP (48898 both; tests use others).
  void SetUdpPorts(uint16_t local, uint16_t peer) { m_udp.SetPorts(local, peer); }
  // The peers' ports and the local dial address of routes added from records (tests).
  void SetRoutePeerPorts(uint16_t tcp, uint16_t tls, const std::string& bind = {}) {
    m_routeTcpPort = tcp;
    m_routeTlsPort = tls;
    m_routeBind = bind;
  }

 protected:
  void ReadServerTls(pugi::xml_node tls, const char* file, bool primary, const char* directory);
  // Registers the NetId of a connection whose AMS port is connected, and its maximum fragment.
  bool RegisterSocket(CAmsTcpSocket* connection);
  // Takes a listed connection out of the list and the router's tables under the route-list lock;
  // false when it is no longer listed. On true the caller holds the list's reference and hands
  // it to CloseDetachedRoute once the lock is released.
  bool DetachRoute(CAmsTcpSocket* connection);
  // Disconnects and closes a connection that is in no list and releases the caller's reference.
  void CloseDetachedRoute(CAmsTcpSocket* connection);

  std::recursive_mutex m_localLock;  // guards the local client ports
  // The route files, with the file-edit lock that serialises their load-edit-save.
  CRouteFileSet m_routeFiles{*this};
  CTrustedPeerRecords m_trusted{m_routeFiles, *this};
  std::shared_mutex m_tlsLock;  // guards the server TLS settings that handshakes read
  CSocketEventReports m_reports;
  CUntrustedCertRecords m_untrusted;
  CAmsUdpSocketHolder m_udp;
  // The route list and its lock (the route-list lock), which guards every sub-route map too.
  CRouteTable m_routeTable;
  // The listeners and the accept path, with their settings (guest and host address, loopback
  // clients, whether accepted peers may take over routes).
  CListeners m_listeners{*this, m_routeTable};
  std::atomic<bool> m_secureOnly{false};
  // Settings of the System key: read by the socket threads, written again by every load of the
  // connections (a restart), each once from its final value.
  std::atomic<uint8_t> m_tcpListeningDisabled{0};
  std::atomic<uint8_t> m_tlsListeningDisabled{0};
  std::atomic<uint32_t> m_maxTransportPorts{500};
  std::map<std::string, TlsPskEntry> m_psk;
  TlsOwnCert m_ownCert;
  TlsOwnCert m_selfSigned;
  std::vector<TlsCertEntry> m_caList;
  std::vector<TlsCertEntry> m_crlList;
  std::string m_tlsVersion;
  std::vector<CAmsTcpPort*> m_localPorts;
  CPeerLeaveBurst m_localBurst;  // under the local-port lock
  std::atomic<uint8_t> m_unixEnabled{0};
  uint16_t m_routeTcpPort = MV_AMS_TCP_PORT;
  uint16_t m_routeTlsPort = MV_AMS_TLS_PORT;
  std::string m_routeBind;

 private:
  // Takes the local client port at `it` out of the list, under the local-port lock (see
  // OnLocalPortLeft); true when the memory of a burst of clients that left is due to go back.
  bool TakeOutLocalPort(std::vector<CAmsTcpPort*>::iterator& it);
  // What the listeners need of the owner.
  IAmsSocketOwner& ConnectionOwner() override { return *this; }
  AmsNetId_ LocalNetId() override { return GetLocalNetId(); }
  bool ListCountedRoute(CAmsTcpSocket* connection) override {
    return AddClientSocketInternal(connection, true);
  }
  void AdoptLocalPort(CAmsTcpPort* port) override;
  // What the route files need of the owner (besides GetStaticRoutesPath).
  void ReportRouteFileRefused(const std::string& path, RouteFileStatus status) override;
  // What the trusted-peer records need of the server TLS state.
  bool AddServerCa(const std::string& data, const std::string& file,
                   const std::string& cn) override;
  std::vector<uint8_t> ServerPskKey(const std::string& identity) override;
};

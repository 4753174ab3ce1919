// CUdpDiscoSocket: UDP discovery on port 48899. As a server it lets engineering tools find the
// controller (identify, search) and add or remove routes with an administrator's credentials,
// and it hands out the router's route entries. As the daemon's discovery client it sends the
// packets that ADS clients write to index group 141 of port 10000 and hands the answers back
// (as the read-write response, or as device notifications to the one subscriber).
//
// The socket is an IPv6 datagram socket in dual-stack mode (IPv4 peers arrive IPv4-mapped); on
// a machine without IPv6 it falls back to an IPv4 socket. One receive thread waits on it, runs
// ReceivedFrom for every datagram and OnTimer whenever a second passes without one while the
// timer has work (a pending client request, client-only mode); else it blocks. The owner
// (the system ADS server) is reached through SUdpDiscoServer.
//
// Threads: ReceivedFrom and OnTimer run on the receive thread, which answers identify and search
// requests itself and hands route additions, deletions and route entries (each an ADS round trip
// or a password check) to the bounded queue of a serving thread (CUdpDiscoQueue), so that a burst
// of those never holds up an identify. The route cache and the credential throttle belong to that
// serving thread (or to the caller of ReceivedFrom while the socket is closed, as in tests
// without a socket). The group-141 operations run on
// the receive thread of port 10000; OpenSocket and CloseSocket on the service's state thread.
// The pending client request, the subscriber, the reference count, the close timer and the
// socket descriptor are changed under the object's lock. A socket closed from the receive thread
// itself (the close timer of client-only mode) leaves its thread to end on its own; the next
// open waits for that thread before it starts a new one, so never two threads read the socket.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ams/defs/AdsDef.h"
#include "ams/defs/AmsDef.h"
#include "common/login/MvAdminLogin.h"
#include "platform/OsTypes.h"
#include "platform/OsUserBase.h"
#include "service/discovery/UdpDiscoCrypt.h"
#include "service/discovery/UdpDiscoPacket.h"
#include "service/discovery/UdpDiscoQueue.h"
#include "service/discovery/UdpDiscoServer.h"

class CUdpDiscoSocket {
 public:
  CUdpDiscoSocket(SUdpDiscoServer* owner, bool natDiscovery, bool clientOnly);
  virtual ~CUdpDiscoSocket();
  CUdpDiscoSocket(const CUdpDiscoSocket&) = delete;
  CUdpDiscoSocket& operator=(const CUdpDiscoSocket&) = delete;

  // Settings taken before the socket opens: the local port (48899; tests use others; client-only
  // mode always binds an ephemeral port) and the credential masking.
  void SetPort(uint16_t port) { m_port = port; }
  uint16_t GetBoundPort() const { return m_boundPort.load(); }
  void SetCredentialMask(const UdpDiscoCredentialMask& mask) { m_mask = mask; }

  // Client-only mode: 0 and nothing done; otherwise OpenSocketInternal.
  int OpenSocket();
  // 1 when the socket and its receive thread run, else 0.
  int OpenSocketInternal();
  void CloseSocket();
  bool IsOpen();
  void SetRedundancyMode(int mode) { m_redundancyMode.store(mode); }

  // Index group 141 (client role). Results are ADS codes; 1822 from AdsReadWriteInd means the
  // answer follows when the discovery answer arrives (or 1817 after 8000 ms).
  bool SetNotification(const AmsAddr_& subscriber, uint32_t handle);
  // True when the handle was the subscriber's and has been cleared.
  bool ClearNotification(uint32_t handle);
  uint32_t AdsWriteInd(uint32_t length, const void* data);
  uint32_t AdsReadWriteInd(const AmsAddr_& requester, uint32_t invokeId, uint32_t readLength,
                           uint32_t writeLength, const void* data);

  void OnTimer();
  void ReceivedFrom(const sockaddr_storage& sender, uint8_t* data, uint32_t length);

  // The administrator check, also used by the connection owner.
  static const std::vector<std::string>& AdminGroups();
  static bool UserGroupIsAvailable(const std::vector<std::string>& groups);
  static bool UserIsMemberOf(const char* user, const char* password,
                             const std::vector<std::string>& groups);
  // 1 valid, 0 invalid or missing, -1 throttled (no answer).
  int CheckPassword(const UdpDiscoTagRef* user, const UdpDiscoTagRef* password, uint32_t service);

 protected:
  // The addresses this device answers none of its own requests from: the first IPv4 address of
  // every adapter (network order).
  virtual bool ReadOwnIpv4Addresses(std::vector<uint32_t>& addresses);
  // The machine's host name; false when it cannot be read.
  virtual bool ReadHostName(std::string& name);

 private:
  friend DWORD MV_MSABI UdpDiscoSocketThread(LPVOID argument);
  using Address16 = std::array<uint8_t, 16>;

  void ReceiveLoop();
  // True while OnTimer has work: the receive wait then ends after a second without a datagram.
  bool TimerDue();
  void UpdateOwnIpAddresses();
  void CloseSocketLocked(bool onReceiveThread);
  void WaitForEndedThread();
  // Client-only mode: opens the socket on demand and counts a reference; false (1810) when the
  // socket is not available.
  bool AcquireClientSocket();
  void ReleaseClientSocket();
  int SendTo(const sockaddr_in6& target, const void* data, size_t length);
  int SendToSender(const sockaddr_storage& sender, const void* data, size_t length);
  void OnAnswer(const sockaddr_storage& sender, const uint8_t* data, uint32_t length,
                uint32_t invokeId);
  void ServeRequest(const sockaddr_storage& sender, CUdpDiscoRequest& request);
  void ServeQueued(CUdpDiscoQueue::Item& item);
  bool BuildAnswer(const sockaddr_storage& sender, const CUdpDiscoRequest& request,
                   CUdpDiscoAnswer& answer, int credentials);
  void BuildIdentify(CUdpDiscoAnswer& answer, const std::string& host);
  uint32_t AddRoute(const sockaddr_storage& sender, const CUdpDiscoRequest& request,
                    const char* user);
  uint32_t DeleteRoute(const CUdpDiscoRequest& request);
  uint32_t RouteEntry(const CUdpDiscoRequest& request, CUdpDiscoAnswer& answer);
  std::string HostName();

  // Members, in the order of the object's description.
  std::atomic<CUdpDiscoSocket*> m_reporting{nullptr};
  int m_socket = -1;
  HANDLE m_thread = nullptr;
  std::atomic<LONG> m_stop{0};  // read by the receive thread without the lock
  SUdpDiscoServer* m_owner;
  AmsAddr_ m_subscriber;
  uint32_t m_subscriberHandle = 0;
  std::set<Address16> m_ownAddresses;
  std::atomic<uint8_t> m_refresh{0};
  struct Pending {
    AmsAddr_ requester;
    uint32_t adsInvokeId = 0;
    uint32_t discoInvokeId = 0;
    DWORD deadline = 0;
    uint32_t readLength = 0;
    uint32_t pending = 0;
  } m_pending;
  volatile LONG m_refs = 0;
  DWORD m_closeDeadline = 0;
  bool m_closeArmed = false;
  std::vector<AmsRegisterTpPortIn> m_routeCache;
  bool m_routeCacheValid = false;
  uint32_t m_natDiscovery;
  uint32_t m_clientOnly;
  std::atomic<int32_t> m_redundancyMode{-1};
  // Guards the socket descriptor, the pending packet and the subscriber (its handle and port),
  // which the receive thread, the timer and the service's requests share.
  OS_USER_CRITICAL_SECTION m_lock;

  // Further state of this platform: the socket's family (AF_INET6, or AF_INET without IPv6),
  // the receive thread's id, a thread that ends on its own after a close from itself, and the
  // settings.
  int m_family = 0;
  pthread_t m_threadId{};
  HANDLE m_endingThread = nullptr;
  uint16_t m_port = UDPDISCO_PORT;
  std::atomic<uint16_t> m_boundPort{0};
  UdpDiscoCredentialMask m_mask;
  std::recursive_mutex m_openClose;  // serialises opening and closing (taken before m_lock)
  // Failed password checks, which the receive thread and the thread of the slow requests both
  // make: one check at a time (the PAM check is serialised anyway).
  CMvLoginThrottle m_loginThrottle;
  CUdpDiscoQueue m_slowRequests;
  // Wakes the receive thread's wait (a close, a client request now pending); -1 when none could
  // be made, and the wait then ends every second as the timer's would.
  int m_wakeFd;
};

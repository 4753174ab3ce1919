// The discovery socket itself: opening and closing, the receive thread, the timer of the client
// requests and of the client-only socket, and the client role of index group 141 (packets sent
// for ADS clients, their answers handed back as read-write responses or notifications).
#include "service/discovery/UdpDiscoSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/OsNetConfig.h"
#include "platform/OsUserHostName.h"
#include "platform/OsUserSysCall.h"
#include "platform/OsUserThread.h"
#include "platform/OsUserTime.h"
#include "platform/OsUserWakeFd.h"
#include "service/base/SysAdsCodes.h"

namespace {
constexpr uint32_t kRequestTimeoutMs = 8000;
constexpr uint32_t kCloseDelayMs = 8000;
constexpr uint32_t kPollMs = 1000;
constexpr size_t kThreadStack = 512 * 1024;
constexpr uint32_t kSendFailed = 1823;

bool TickPassed(DWORD now, DWORD deadline) { return static_cast<int32_t>(now - deadline) >= 0; }
}  // namespace

DWORD MV_MSABI UdpDiscoSocketThread(LPVOID argument) {
  static_cast<CUdpDiscoSocket*>(argument)->ReceiveLoop();
  return 0;
}

CUdpDiscoSocket::CUdpDiscoSocket(SUdpDiscoServer* owner, bool natDiscovery, bool clientOnly)
    : m_owner(owner),
      m_natDiscovery(natDiscovery ? 1 : 0),
      m_clientOnly(clientOnly ? 1 : 0),
      m_mask(UdpDiscoDefaultCredentialMask()),
      m_wakeFd(OsUserWakeFdCreate()) {
  OsUserInitializeCriticalSection(&m_lock);
}

CUdpDiscoSocket::~CUdpDiscoSocket() {
  CloseSocket();
  {
    std::lock_guard<std::recursive_mutex> oc(m_openClose);
    WaitForEndedThread();
  }
  m_slowRequests.Stop();
  m_reporting.store(nullptr);
  OsUserWakeFdClose(m_wakeFd);
  OsUserDeleteCriticalSection(&m_lock);
}

// The first IPv4 address of every interface that is not a loopback interface.
bool CUdpDiscoSocket::ReadOwnIpv4Addresses(std::vector<uint32_t>& addresses) {
  addresses.clear();
  std::vector<OsNetIpv4> all;
  if (!OsNetListIpv4(all)) return false;
  std::vector<std::string> seen;
  for (const OsNetIpv4& a : all) {
    if (a.loopback || std::find(seen.begin(), seen.end(), a.name) != seen.end()) continue;
    seen.push_back(a.name);
    addresses.push_back(a.address);
  }
  return true;
}

bool CUdpDiscoSocket::ReadHostName(std::string& name) { return OsUserGetHostName(name, false); }

int CUdpDiscoSocket::OpenSocket() {
  if (m_clientOnly) return 0;
  return OpenSocketInternal();
}

bool CUdpDiscoSocket::IsOpen() {
  COsUserCsGuard g(&m_lock);
  return m_socket >= 0;
}

void CUdpDiscoSocket::WaitForEndedThread() {
  HANDLE ending = m_endingThread;
  m_endingThread = nullptr;
  if (!ending) return;
  // That thread closed the socket from its own timer and ends at its next loop check.
  OsUserWaitForThread(ending, 0xFFFFFFFF);
  OsUserCloseThreadHandle(ending);
}

int CUdpDiscoSocket::OpenSocketInternal() {
  std::lock_guard<std::recursive_mutex> oc(m_openClose);
  {
    COsUserCsGuard g(&m_lock);
    if (m_socket >= 0) return 1;
  }
  WaitForEndedThread();
  int family = AF_INET6;
  int fd = OsSys::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;  // no IPv6 on this machine: IPv4 only
    fd = OsSys::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return 0;
  // A client-only socket serves no requests, so it needs no serving thread.
  if (!m_clientOnly &&
      !m_slowRequests.Start([this](CUdpDiscoQueue::Item& item) { ServeQueued(item); })) {
    OsSys::close(fd);
    return 0;
  }
  uint16_t port = m_clientOnly ? 0 : m_port;
  if (family == AF_INET6) {
    int off = 0;
    OsSys::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    // As on the controller, a failed bind is not an error: the socket then only sends.
    (void)OsSys::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
  } else {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    (void)OsSys::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof(bound);
  uint16_t boundPort = 0;
  if (OsSys::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
    boundPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  m_boundPort.store(boundPort);

  COsUserCsGuard g(&m_lock);
  m_stop.store(0);
  m_reporting.store(this);
  m_socket = fd;
  m_family = family;
  m_thread = OsUserCreateThread(nullptr, kThreadStack, UdpDiscoSocketThread, this,
                                OS_CREATE_SUSPENDED, &m_threadId);
  if (!m_thread) {
    OsSys::close(fd);
    m_socket = -1;
    m_slowRequests.Stop();
    return 0;
  }
  UpdateOwnIpAddresses();
  OsUserThreadResume(m_thread);
  return 1;
}

void CUdpDiscoSocket::CloseSocketLocked(bool onReceiveThread) {
  // Called under m_lock from the receive thread only: the thread ends at its next loop check.
  (void)onReceiveThread;
  m_stop.store(1);
  OsSys::shutdown(m_socket, SHUT_RDWR);
  OsSys::close(m_socket);
  m_socket = -1;
  m_endingThread = m_thread;
  m_thread = nullptr;
  m_ownAddresses.clear();
}

void CUdpDiscoSocket::CloseSocket() {
  std::unique_lock<std::recursive_mutex> oc(m_openClose, std::defer_lock);
  bool onReceiveThread = false;
  {
    COsUserCsGuard g(&m_lock);
    onReceiveThread = m_thread && OsUserIsCurrentThreadEqual(m_threadId);
  }
  if (onReceiveThread) {
    COsUserCsGuard g(&m_lock);
    if (m_socket >= 0 && !m_stop) CloseSocketLocked(true);
    return;
  }
  oc.lock();
  HANDLE thread = nullptr;
  int fd = -1;
  {
    COsUserCsGuard g(&m_lock);
    if (m_socket < 0) return;
    m_stop.store(1);
    // Wakes the receive thread; on an unconnected datagram socket Linux reports ENOTCONN but
    // still ends a blocked wait. The wake-up descriptor makes sure of it.
    OsSys::shutdown(m_socket, SHUT_RDWR);
    OsUserWakeFdSignal(m_wakeFd);
    thread = m_thread;
    m_thread = nullptr;
    fd = m_socket;
  }
  if (thread) {
    // The thread ends within one poll period unless a request is being served (a PAM check may
    // take a while); the descriptor is closed only after it has ended.
    if (OsUserWaitForThread(thread, kPollMs) != 0) OsUserWaitForThread(thread, 0xFFFFFFFF);
    OsUserCloseThreadHandle(thread);
  }
  // The serving thread ends after the request in hand, before its descriptor goes.
  m_slowRequests.Stop();
  COsUserCsGuard g(&m_lock);
  OsSys::close(fd);
  m_socket = -1;
  m_ownAddresses.clear();
}

bool CUdpDiscoSocket::TimerDue() {
  if (m_clientOnly || m_wakeFd < 0) return true;
  COsUserCsGuard g(&m_lock);
  return m_pending.pending != 0;
}

void CUdpDiscoSocket::ReceiveLoop() {
  int fd;
  {
    COsUserCsGuard g(&m_lock);
    fd = m_socket;
  }
  std::vector<uint8_t> buffer(UDPDISCO_MAX_DATAGRAM);
  for (;;) {
    if (m_stop || !m_reporting.load()) return;
    // The wait ends after a second without a datagram only while the timer has work (a client
    // request pending, or the client-only socket's references and close delay); otherwise it
    // blocks until a datagram comes, the socket closes or a request is noted as pending.
    int w = OsUserWaitDescriptor(fd, m_wakeFd, TimerDue() ? static_cast<int>(kPollMs) : -1);
    if (w == OS_WAIT_FD_WOKEN) {
      OsUserWakeFdDrain(m_wakeFd);
      continue;
    }
    if (w == OS_WAIT_FD_TIMEOUT) {
      if (m_stop || !m_reporting.load()) return;
      OnTimer();
      continue;
    }
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(from);
    ssize_t n = w == OS_WAIT_FD_ERROR
                    ? -1
                    : OsSys::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !m_stop) continue;
    if (n <= 0) {
      if (m_stop) return;
      OsUserSleep(1);
      continue;
    }
    if (n < 4) continue;
    ReceivedFrom(from, buffer.data(), static_cast<uint32_t>(n));
  }
}

void CUdpDiscoSocket::UpdateOwnIpAddresses() {
  m_ownAddresses.clear();
  std::vector<uint32_t> addresses;
  if (ReadOwnIpv4Addresses(addresses)) {
    for (uint32_t a : addresses) {
      Address16 mapped{};
      mapped[10] = 0xFF;
      mapped[11] = 0xFF;
      std::memcpy(&mapped[12], &a, 4);
      m_ownAddresses.insert(mapped);
    }
  }
  m_refresh.store(0);
}

void CUdpDiscoSocket::OnTimer() {
  bool expired = false;
  Pending p;
  DWORD now = OsUserGetTickCount();
  {
    COsUserCsGuard g(&m_lock);
    if (m_pending.pending && TickPassed(now, m_pending.deadline)) {
      m_pending.pending = 0;
      p = m_pending;
      expired = true;
    }
  }
  if (expired) {
    if (m_owner)
      m_owner->SendAdsReadWriteRes(p.requester, p.adsInvokeId, ADSERR_DEVICE_TIMEOUT, 0, nullptr);
    ReleaseClientSocket();
  }
  if (!m_clientOnly) return;
  COsUserCsGuard g(&m_lock);
  if (m_stop || m_socket < 0) return;
  if (m_refs > 0) {
    // In use again: the socket stays open.
    m_closeArmed = false;
  } else if (!m_closeArmed) {
    m_closeDeadline = now + kCloseDelayMs;
    m_closeArmed = true;
  } else if (TickPassed(now, m_closeDeadline)) {
    m_closeArmed = false;
    CloseSocketLocked(true);
  }
}

// ---- client role (index group 141) ----

bool CUdpDiscoSocket::AcquireClientSocket() {
  if (!m_clientOnly) return IsOpen();
  std::lock_guard<std::recursive_mutex> oc(m_openClose);
  COsUserCsGuard g(&m_lock);
  if (m_socket < 0) {
    m_closeArmed = false;
    if (!OpenSocketInternal()) return false;
  }
  InterlockedIncrement(&m_refs);
  return true;
}

void CUdpDiscoSocket::ReleaseClientSocket() {
  if (m_clientOnly) InterlockedDecrement(&m_refs);
}

int CUdpDiscoSocket::SendTo(const sockaddr_in6& target, const void* data, size_t length) {
  COsUserCsGuard g(&m_lock);
  if (m_socket < 0) return -1;
  if (m_family == AF_INET6)
    return static_cast<int>(OsSys::sendto(
        m_socket, data, length, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target)));
  if (!IN6_IS_ADDR_V4MAPPED(&target.sin6_addr)) return -1;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = target.sin6_port;
  std::memcpy(&v4.sin_addr, &target.sin6_addr.s6_addr[12], 4);
  return static_cast<int>(
      OsSys::sendto(m_socket, data, length, 0, reinterpret_cast<const sockaddr*>(&v4), sizeof(v4)));
}

int CUdpDiscoSocket::SendToSender(const sockaddr_storage& sender, const void* data, size_t length) {
  COsUserCsGuard g(&m_lock);
  if (m_socket < 0) return -1;
  socklen_t size = sender.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return static_cast<int>(
      OsSys::sendto(m_socket, data, length, 0, reinterpret_cast<const sockaddr*>(&sender), size));
}

bool CUdpDiscoSocket::SetNotification(const AmsAddr_& subscriber, uint32_t handle) {
  bool hadOne;
  {
    COsUserCsGuard g(&m_lock);
    hadOne = m_subscriberHandle != 0;
  }
  // A subscription holds one socket reference in client-only mode; a replacement keeps it.
  if (!hadOne && !AcquireClientSocket() && m_clientOnly) return false;
  COsUserCsGuard g(&m_lock);
  m_subscriber = subscriber;
  m_subscriberHandle = handle;
  return true;
}

bool CUdpDiscoSocket::ClearNotification(uint32_t handle) {
  {
    COsUserCsGuard g(&m_lock);
    if (handle == 0 || m_subscriberHandle != handle || !m_subscriber.netId.IsValid()) return false;
    m_subscriber.Clear();
    m_subscriberHandle = 0;
  }
  ReleaseClientSocket();
  return true;
}

uint32_t CUdpDiscoSocket::AdsWriteInd(uint32_t length, const void* data) {
  if (!AcquireClientSocket()) return ADSERR_DEVICE_INVALIDSTATE;
  const auto* bytes = static_cast<const uint8_t*>(data);
  sockaddr_in6 target;
  size_t prefix = length >= 16 ? UdpDiscoParsePrefix(bytes, length, target) : 0;
  uint32_t rc = 0;
  if (prefix == 0 || length < prefix) {
    rc = ADSERR_DEVICE_INVALIDSIZE;
  } else {
    m_refresh.store(1);
    if (SendTo(target, bytes + prefix, length - prefix) < 0) rc = kSendFailed;
  }
  ReleaseClientSocket();
  return rc;
}

uint32_t CUdpDiscoSocket::AdsReadWriteInd(const AmsAddr_& requester, uint32_t invokeId,
                                          uint32_t readLength, uint32_t writeLength,
                                          const void* data) {
  if (!AcquireClientSocket()) return ADSERR_DEVICE_INVALIDSTATE;
  const auto* bytes = static_cast<const uint8_t*>(data);
  sockaddr_in6 target;
  size_t prefix = writeLength >= 16 ? UdpDiscoParsePrefix(bytes, writeLength, target) : 0;
  if (prefix == 0 || writeLength < prefix + UDPDISCO_HEADER_SIZE) {
    ReleaseClientSocket();
    return ADSERR_DEVICE_INVALIDSIZE;
  }
  {
    COsUserCsGuard g(&m_lock);
    if (m_pending.pending) {
      ReleaseClientSocket();
      return ADSERR_DEVICE_BUSY;
    }
    m_pending.requester = requester;
    m_pending.adsInvokeId = invokeId;
    m_pending.readLength = readLength;
    m_pending.deadline = OsUserGetTickCount() + kRequestTimeoutMs;
    // Noted before the packet leaves, so that a fast answer finds it.
    std::memcpy(&m_pending.discoInvokeId, bytes + prefix + 4, 4);
    m_pending.pending = 1;
  }
  // The receive thread may be waiting without a time limit: from now on its timer has work.
  OsUserWakeFdSignal(m_wakeFd);
  m_refresh.store(1);
  if (SendTo(target, bytes + prefix, writeLength - prefix) < 0) {
    {
      COsUserCsGuard g(&m_lock);
      m_pending.pending = 0;
    }
    ReleaseClientSocket();
    return kSendFailed;
  }
  return ADSERR_DEVICE_PENDING;
}

void CUdpDiscoSocket::OnAnswer(const sockaddr_storage& sender, const uint8_t* data, uint32_t length,
                               uint32_t invokeId) {
  uint8_t prefix[28];
  size_t prefixLength = UdpDiscoMakePrefix(sender, prefix);
  if (prefixLength == 0) return;
  Pending p;
  bool matched = false;
  AmsAddr_ subscriber;
  uint32_t handle = 0;
  {
    COsUserCsGuard g(&m_lock);
    if (m_pending.pending && m_pending.discoInvokeId == invokeId) {
      p = m_pending;
      m_pending.pending = 0;
      matched = true;
    } else {
      subscriber = m_subscriber;
      handle = m_subscriberHandle;
    }
  }
  std::vector<uint8_t> out;
  if (matched) {
    out.assign(prefix, prefix + prefixLength);
    out.insert(out.end(), data, data + length);
    // The answer is cut to the length the requester asked for.
    if (out.size() > p.readLength) out.resize(p.readLength);
    if (m_owner)
      m_owner->SendAdsReadWriteRes(p.requester, p.adsInvokeId, 0, static_cast<uint32_t>(out.size()),
                                   out.data());
    ReleaseClientSocket();
    return;
  }
  if (handle == 0 || !subscriber.netId.IsValid() || !m_owner) return;
  // {1 stamp; FILETIME; 1 sample; handle; sample size; prefix; datagram}
  uint32_t sampleSize = static_cast<uint32_t>(prefixLength + length);
  out.resize(4 + 8 + 4 + 4 + 4);
  uint32_t one = 1;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t stamp = Timespec2FileTime(&now);
  std::memcpy(out.data(), &one, 4);
  std::memcpy(out.data() + 4, &stamp, 8);
  std::memcpy(out.data() + 12, &one, 4);
  std::memcpy(out.data() + 16, &handle, 4);
  std::memcpy(out.data() + 20, &sampleSize, 4);
  out.insert(out.end(), prefix, prefix + prefixLength);
  out.insert(out.end(), data, data + length);
  m_owner->SendAdsDeviceNotificationReq(subscriber, 0, static_cast<uint32_t>(out.size()),
                                        reinterpret_cast<AdsNotificationStream*>(out.data()));
}

// UDP port sockets of index group 140 (see UdpPortSocket.h).
#include "service/sysserver/UdpPortSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "ams/defs/AdsDef.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserSysCall.h"
#include "platform/OsUserThread.h"
#include "platform/OsUserTime.h"
#include "service/base/SysAdsCodes.h"
#include "service/sysserver/SysServiceUdpPort.h"

namespace {
// Stores the value in host byte order; the byte copy works at any alignment of p.
void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
}  // namespace

// The caller provides 40 + length bytes in out: 24 bytes of stamp and sample headers, 16 of sender
// address, then the datagram. A 100-byte datagram gives 140 bytes.
void BuildUdpPortNotification(uint8_t* out, uint64_t fileTime, uint32_t handle,
                              uint32_t senderAddress, uint16_t senderPort, const uint8_t* datagram,
                              uint32_t length) {
  PutU32(out, 1);  // stamps
  std::memcpy(out + 4, &fileTime, 8);
  PutU32(out + 12, 1);  // samples
  PutU32(out + 16, handle);
  // The sample size counts the sender address as well as the datagram: 100 bytes received are
  // announced as 116.
  PutU32(out + 20, length + 16);
  // The sender as a BSD socket address: length, family, port, address, 8 zero bytes.
  uint8_t* sa = out + 24;
  std::memset(sa, 0, 16);
  // Written byte by byte because the BSD form starts with separate length and family bytes,
  // whereas Linux's sockaddr_in starts with a 16-bit family.
  sa[0] = 16;
  sa[1] = 2;
  std::memcpy(sa + 2, &senderPort, 2);
  std::memcpy(sa + 4, &senderAddress, 4);
  if (length) std::memcpy(out + 40, datagram, length);
}

// Uses bytes 2-7 only and leaves them in network order, ready for a sockaddr_in. On false the
// outputs are not set.
bool ParseUdpPortDestination(const uint8_t* data, uint32_t length, uint32_t& address,
                             uint16_t& port) {
  if (!data || length < 16) return false;
  std::memcpy(&port, data + 2, 2);
  std::memcpy(&address, data + 4, 4);
  return true;
}

// Only stores the values. The descriptor of -1 makes Close do nothing until OpenSocket has created
// a socket.
CUdpPortSocket::CUdpPortSocket(uint16_t port, uint32_t address, uint32_t handle,
                               const AmsAddr_& subscriber, ISysUdpPortHost* host)
    : m_port(port),
      m_address(address),
      m_handle(handle),
      m_subscriber(subscriber),
      m_reporting(this),
      m_socket(-1),
      m_stop(0),
      m_host(host) {}

CUdpPortSocket::~CUdpPortSocket() { Close(); }

// A failure after the socket is created leaves the descriptor in m_socket; the owner deletes the
// object, and the destructor's Close releases it.
int CUdpPortSocket::OpenSocket() {
  m_socket = OsSys::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) return 0;
  int on = 1;
  OsSys::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Port and address are already in network order, so no htons or htonl belongs here.
  local.sin_port = m_port;
  local.sin_addr.s_addr = m_address;
  if (OsSys::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return 0;
  // Cleared before the thread starts, since Receive ends as soon as it sees the flag set.
  m_stop = 0;
  try {
    m_thread = std::thread([this] { Receive(); });
  } catch (const std::system_error&) {
    return 0;
  }
  return 1;
}

// The order matters: the flag is set before the wake-up so that the thread sees it, and the
// descriptor is closed only after the join, or its number could be reused while the thread still
// receives on it. The receive thread must not call this, as it cannot join itself.
void CUdpPortSocket::Close() {
  if (m_socket < 0) return;
  m_stop = 1;
  // On a UDP socket shutdown fails with ENOTCONN but still wakes a blocked receive.
  OsSys::shutdown(m_socket, SHUT_RDWR);
  // There is no thread to join when bind or the thread start failed.
  if (m_thread.joinable()) m_thread.join();
  OsSys::close(m_socket);
  m_socket = -1;
}

// The destination prefix is not sent: a length of 20 sends 4 bytes, and a length of 16 sends an
// empty datagram. The parse refuses shorter input first, so length - 16 cannot wrap.
uint32_t CUdpPortSocket::Send(const uint8_t* data, uint32_t length) {
  uint32_t address;
  uint16_t port;
  if (!ParseUdpPortDestination(data, length, address, port)) return ADSERR_DEVICE_INVALIDSIZE;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = address;
  ssize_t n = OsSys::sendto(m_socket, data + 16, length - 16, 0, reinterpret_cast<sockaddr*>(&to),
                            sizeof(to));
  return n < 0 || static_cast<uint32_t>(n) != length - 16 ? ADSERR_DEVICE_ERROR : 0;
}

void CUdpPortSocket::Receive() {
  OsUserThreadPreferThroughput();
  uint8_t datagram[kMaxDatagram];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    ssize_t n = OsSys::recvfrom(m_socket, datagram, sizeof(datagram), 0,
                                reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Checked before n, because the wake-up by Close may show up as an error or as an empty
    // result.
    if (m_stop.load()) return;
    OsUserThreadCountWork(1);
    OsUserThreadReviewThroughput();
    if (n < 0) {
      // The pause keeps a lasting socket error from turning the loop into a busy spin.
      OsUserSleep(1);
      continue;
    }
    // Datagrams of 0 to 3 bytes are dropped without a notification, and the loop goes on.
    if (n < 4 || !m_reporting) continue;
    uint32_t length = static_cast<uint32_t>(n);
    auto* data = static_cast<uint8_t*>(std::malloc(length + 40));
    if (!data) continue;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    BuildUdpPortNotification(data, Timespec2FileTime(&now), m_handle, from.sin_addr.s_addr,
                             from.sin_port, datagram, length);
    // The buffer is freed right after this call, so the host must have finished with it when it
    // returns.
    m_host->SendUdpNotification(m_subscriber, length + 40,
                                reinterpret_cast<AdsNotificationStream*>(data));
    std::free(data);
  }
}

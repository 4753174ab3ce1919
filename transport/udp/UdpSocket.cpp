// CUdpSocket: datagram creation and sends.
#include "transport/udp/UdpSocket.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "platform/OsUserSysCall.h"

// Opens datagram sockets and sends single datagrams, turning address text into the family the
// socket is bound to. The text form of SendTo ends in the sockaddr form, which does the system
// call under the main lock.
CUdpSocket::~CUdpSocket() { CloseSocket(); }

int CUdpSocket::Create(unsigned short port, const char* address) {
  int rc = CTcpSocket::Create(port, address, MV_SOCK_DGRAM, false);
  if (rc != 0) return rc;
  // Raised before Receive, so the receive loop finds it set from the start. If Receive fails the
  // flag is cleared but the result stays 0, so callers have to check IsConnected as well.
  SetConnectedFlag(true);
  int t = Receive();
  if (t != 0) SetConnectedFlag(false);
  return rc;
}

int CUdpSocket::SendTo(const char* data, int length, unsigned short port, const char* address,
                       int flags) {
  sockaddr_storage ss{};
  sockaddr_storage own{};
  unsigned ownLen = sizeof(own);
  // If the own address cannot be read, the IPv6 branch is taken.
  bool v4 = GetSockName(reinterpret_cast<sockaddr*>(&own), &ownLen) && own.ss_family == AF_INET;
  if (v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    // inet_pton takes dotted IPv4 text only; names are not looked up, and other text gives
    // 0.0.0.0.
    if (!address || inet_pton(AF_INET, address, &sin->sin_addr) != 1) sin->sin_addr.s_addr = 0;
    return SendTo(data, length, reinterpret_cast<sockaddr*>(sin), sizeof(*sin), flags);
  }
  sockaddr_in6 sin6;
  if (!GetIpv6Address(address, port, sin6)) GetIpv6Address(nullptr, port, sin6);
  return SendTo(data, length, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6), flags);
}

int CUdpSocket::SendTo(const char* data, int length, const sockaddr* to, unsigned toLength,
                       int flags) {
  // Under the main lock, which closing takes too: the descriptor is never closed (and its
  // number reused) while a datagram goes out on it.
  OsUserEnterCriticalSection(&m_lock);
  int fd = GetDescriptor();
  if (!IsOpen() || fd < 0) {
    OsUserLeaveCriticalSection(&m_lock);
    errno = ENOTSOCK;
    return -1;
  }
  ssize_t n = OsSys::sendto(fd, data, length < 0 ? 0 : static_cast<size_t>(length),
                            flags | MSG_NOSIGNAL, to, toLength);
  // Leaving the lock may change errno, which the caller reads after a result of -1.
  int err = errno;
  OsUserLeaveCriticalSection(&m_lock);
  errno = err;
  return static_cast<int>(n);
}

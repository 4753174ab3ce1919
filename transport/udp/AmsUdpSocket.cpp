// AMS over UDP: the datagram socket with its router port, and the owner's holder.
#include "transport/udp/AmsUdpSocket.h"

#include <cstdio>
#include <cstring>
#include <new>

// Passes AMS frames between the local router and UDP datagrams, and manages the life of the one
// socket that does it. Outgoing frames go from SendUdpDatagram through GetUdpSocket, which creates
// or reopens the socket, to SendTo; incoming datagrams must pass the frame test and the sender
// check before AmsSend. The UDP lock covers the socket pointer and the ports, while a reference
// keeps the object alive during a send outside that lock.
bool IsAmsUdpResponse(const char* data, unsigned length) {
  if (!data || length < sizeof(AmsHead)) return false;
  AmsHead head;
  // Copied because a datagram buffer need not be aligned for AmsHead.
  memcpy(&head, data, sizeof(head));
  // Summed in 64 bits, so a huge cbData cannot wrap to a small length. With the 32-byte header, 40
  // bytes match only a cbData of 8.
  return static_cast<uint64_t>(length) == sizeof(AmsHead) + uint64_t{head.cbData} &&
         (head.stateFlags & AMSCMDSF_RESPONSE) != 0;
}

CAmsUdpSocket::CAmsUdpSocket()
    : CAmsR3Port(0, 1, nullptr, AMSPORT_FLAG_R3), CUdpSocket(nullptr, nullptr) {}

CAmsUdpSocket::~CAmsUdpSocket() {
  // The receive thread uses the port part: it ends before the port goes.
  CUdpSocket::CloseSocket();
}

// The frame must really have cbData bytes behind its header, as they are read without a further
// check. The result is 0 even when nothing was sent.
int CAmsUdpSocket::Send(AmsCmd* frame, const char* address) {
  if (!frame || frame->head.cbData > MV_AMS_UDP_MAX_DATA) return 0;
  const char* p = reinterpret_cast<const char*>(frame);
  int left = static_cast<int>(sizeof(AmsHead) + frame->head.cbData);
  // A datagram goes out whole or not at all, so a successful SendTo ends the loop after one pass.
  while (left > 0) {
    int n = SendTo(p, left, m_peerPort, address, 0);
    if (n <= 0) break;
    p += n;
    left -= n;
  }
  return 0;
}

void CAmsUdpSocket::OnReceiveFrom(int error, char* data, unsigned length, sockaddr* from,
                                  unsigned* fromLength) {
  if (error != 0 || !IsAmsUdpResponse(data, length)) return;
  AmsCmd* frame = reinterpret_cast<AmsCmd*>(data);
  if (m_senderCheck && (!from || !m_senderCheck(from, fromLength ? *fromLength : 0))) return;
  (void)AmsSend(frame);  // a datagram the router does not take is lost, as on the wire
}

CAmsUdpSocketHolder::CAmsUdpSocketHolder(ITcpSocketOwner* owner, CAmsUdpSocket::SenderCheck check,
                                         uint16_t localPort, uint16_t peerPort)
    : m_owner(owner), m_check(std::move(check)), m_localPort(localPort), m_peerPort(peerPort) {
  OsUserInitializeCriticalSection(&m_udpLock);
}

CAmsUdpSocketHolder::~CAmsUdpSocketHolder() {
  RemoveUdpSocket();
  OsUserDeleteCriticalSection(&m_udpLock);
}

CAmsUdpSocket* CAmsUdpSocketHolder::GetUdpSocket() {
  OsUserEnterCriticalSection(&m_udpLock);
  CAmsUdpSocket* s = m_socket;
  // A socket that is not connected falls through and is created again on the same object, so its
  // sender check and peer port stay.
  if (s && s->IsConnected()) {
    s->SocketAddRef();
    OsUserLeaveCriticalSection(&m_udpLock);
    return s;
  }
  if (!s) {
    s = new (std::nothrow) CAmsUdpSocket();
    if (!s) {
      OsUserLeaveCriticalSection(&m_udpLock);
      return nullptr;
    }
    s->SetSenderCheck(m_check);
    s->SetPeerPort(m_peerPort);
  }
  // Done under the UDP lock, so two sending threads cannot both create a socket.
  int rc = s->Create(m_localPort, nullptr);
  if (rc != 0) {
    if (m_owner) {
      char text[100];
      snprintf(text, sizeof(text), "CTcpIpConnection::OnCreate; Error %d at Create UDP Socket!\n",
               rc);
      m_owner->LogEvent(1, 53, text, nullptr, nullptr);
    }
  } else {
    int zero = 0;
    s->SetSockOpt(SO_SNDBUF, &zero, sizeof(zero), MV_SOCKET_LEVEL);
  }
  // Kept even when Create failed: the caller's send then fails, and the next GetUdpSocket tries
  // again.
  m_socket = s;
  // This reference is the caller's; the holder's own is given back in RemoveUdpSocket.
  s->SocketAddRef();
  OsUserLeaveCriticalSection(&m_udpLock);
  return s;
}

int CAmsUdpSocketHolder::SendUdpDatagram(AmsCmd* frame, const char* address) {
  CAmsUdpSocket* s = GetUdpSocket();
  if (!s) return 0;
  s->Send(frame, address);
  s->SocketRelease();
  return 0;
}

// The pointer is detached under the lock and the socket closed outside it, so senders are not held
// up by closing. A second call finds null and does nothing.
void CAmsUdpSocketHolder::RemoveUdpSocket() {
  OsUserEnterCriticalSection(&m_udpLock);
  CAmsUdpSocket* s = m_socket;
  m_socket = nullptr;
  OsUserLeaveCriticalSection(&m_udpLock);
  if (s) {
    s->CUdpSocket::CloseSocket();
    s->SocketRelease();
  }
}

void CAmsUdpSocketHolder::SetPorts(uint16_t localPort, uint16_t peerPort) {
  OsUserEnterCriticalSection(&m_udpLock);
  m_localPort = localPort;
  m_peerPort = peerPort;
  OsUserLeaveCriticalSection(&m_udpLock);
}

bool CAmsUdpSocketHolder::HasUdpSocket() {
  // Tells whether an object exists, not whether it is open.
  OsUserEnterCriticalSection(&m_udpLock);
  bool has = m_socket != nullptr;
  OsUserLeaveCriticalSection(&m_udpLock);
  return has;
}

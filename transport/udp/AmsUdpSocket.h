// AMS over UDP: single AMS frames as datagrams on port 48898. CAmsUdpSocket is an AMS port of
// the local router (used only to put received responses into it) and a datagram socket. Frames
// of a route whose AMS state flag 0x0040 is set leave through it as one datagram each; of the
// datagrams it receives, well-formed AMS responses go into the router and everything else is
// dropped. The connection owner keeps one, created on first use (CAmsUdpSocketHolder).
#pragma once

#include <sys/socket.h>

#include <functional>

#include "ams/ports/AmsR3Port.h"
#include "transport/udp/UdpSocket.h"

constexpr uint16_t MV_AMS_UDP_PORT = 48898;
constexpr uint32_t MV_AMS_UDP_MAX_DATA = 1440;  // 1472 bytes with the header
constexpr uint16_t MV_AMS_STATE_UDP = 0x0040;

// True when a datagram is one whole AMS response: at least a header, exactly the header's data
// length behind it, and the response flag set.
bool IsAmsUdpResponse(const char* data, unsigned length);

class CAmsUdpSocket : public CAmsR3Port, public CUdpSocket {
 public:
  // Accepts a response datagram by its sender's address (whatever NetId the frame names as its
  // source: an answer may come from a system behind the route); when set, datagrams it refuses
  // are dropped.
  using SenderCheck = std::function<bool(const sockaddr* sender, unsigned length)>;

  CAmsUdpSocket();
  ~CAmsUdpSocket() override;

  virtual const char* GetDeviceName() { return "CAmsUdpSocket"; }
  // Sends the frame as one datagram to address, port 48898; frames with more than 1440 data
  // bytes are not sent. Always 0.
  virtual int Send(AmsCmd* frame, const char* address);
  void OnReceiveFrom(int error, char* data, unsigned length, sockaddr* from,
                     unsigned* fromLength) override;

  void SetSenderCheck(SenderCheck check) { m_senderCheck = std::move(check); }
  // The peers' port (48898; tests use others).
  void SetPeerPort(uint16_t port) { m_peerPort = port; }

  using CUdpSocket::Create;
  using CUdpSocket::OnReceiveFrom;
  using CUdpSocket::Send;

 private:
  SenderCheck m_senderCheck;
  uint16_t m_peerPort = MV_AMS_UDP_PORT;
};

// The owner's part of AMS over UDP: the one UDP socket, created under the UDP lock on first
// use, re-opened on the same object after its receive loop ended, and closed and freed by
// RemoveUdpSocket (under the same lock). A send holds a reference to the socket, so removing it
// never frees an object a route thread is still using.
class CAmsUdpSocketHolder {
 public:
  // owner: receives the creation failures (LogEvent); check: installed on every socket.
  CAmsUdpSocketHolder(ITcpSocketOwner* owner, CAmsUdpSocket::SenderCheck check,
                      uint16_t localPort = MV_AMS_UDP_PORT, uint16_t peerPort = MV_AMS_UDP_PORT);
  ~CAmsUdpSocketHolder();
  CAmsUdpSocketHolder(const CAmsUdpSocketHolder&) = delete;
  CAmsUdpSocketHolder& operator=(const CAmsUdpSocketHolder&) = delete;

  // The socket, opened if need be, with a reference the caller gives back (SocketRelease);
  // null only when the object cannot be allocated.
  CAmsUdpSocket* GetUdpSocket();
  // GetUdpSocket and Send; 0 in every case.
  int SendUdpDatagram(AmsCmd* frame, const char* address);
  // Closes and frees the socket (the next send creates a new one).
  void RemoveUdpSocket();
  bool HasUdpSocket();
  // The local and the peers' port (48898 both; tests use others). Takes effect for the next
  // socket that is created.
  void SetPorts(uint16_t localPort, uint16_t peerPort);

 private:
  ITcpSocketOwner* m_owner;
  CAmsUdpSocket::SenderCheck m_check;
  uint16_t m_localPort;
  uint16_t m_peerPort;
  OS_USER_CRITICAL_SECTION m_udpLock;  // guards m_socket and its creation
  CAmsUdpSocket* m_socket = nullptr;
};

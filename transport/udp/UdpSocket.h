// CUdpSocket: a datagram socket on the socket class. Create binds it and starts its receive
// thread, which hands every datagram to OnReceiveFrom; SendTo sends one datagram to an address
// text and port. The AMS UDP transport builds on it.
#pragma once

#include "ams/routerlink/TcpSocket.h"

class CUdpSocket : public CTcpSocket {
 public:
  CUdpSocket(ITcpSocketOwner* owner, const char* name) : CTcpSocket(owner, name) {}
  ~CUdpSocket() override;

  // Binds a datagram socket to port and address (every local address without one) and starts
  // its receive thread; 0 or the Win32 socket code.
  virtual int Create(unsigned short port, const char* address);
  // One datagram to address text and port: IPv4 text on an IPv4 socket; on an IPv6 socket an
  // IPv6 text or an IPv4 text as its mapped address. Returns the sendto result.
  virtual int SendTo(const char* data, int length, unsigned short port, const char* address,
                     int flags);
  virtual int SendTo(const char* data, int length, const sockaddr* to, unsigned toLength,
                     int flags);
  virtual void OnReceiveFrom(int descriptor, char* data, unsigned length, sockaddr* from,
                             unsigned& fromLength) {}
  void OnReceive(int, char*, unsigned) override {}

  using CTcpSocket::Create;
  using CTcpSocket::OnReceiveFrom;
};

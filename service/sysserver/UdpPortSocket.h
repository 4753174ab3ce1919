// CUdpPortSocket: one UDP socket that an ADS client of port 10000 opened through index group
// 140. It is bound to the requested local port (and address), delivers every datagram that
// arrives as an ADS device notification to its subscriber, and sends the datagrams the client
// writes. Each socket has its own receive thread; the UDP port family (CSysServiceUdpPorts) keeps
// the sockets in its map from notification handle to socket.
//
// The receive thread ends only when the socket is being closed: an empty datagram is legal UDP
// and changes nothing. Closing wakes the thread, waits for it and only then releases the
// descriptor and the object, so the thread never touches either after they are gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "ams/defs/AmsDef.h"

class ISysUdpPortHost;

// Builds the notification data of one datagram: one stamp with the time, one sample with the
// handle, the sender's 16-byte BSD socket address and the datagram. The data is 40 + length
// bytes.
void BuildUdpPortNotification(uint8_t* out, uint64_t fileTime, uint32_t handle,
                              uint32_t senderAddress, uint16_t senderPort, const uint8_t* datagram,
                              uint32_t length);
// Reads the destination of a group-140 write: the 16-byte BSD socket address (family in byte 1,
// port at bytes 2-3, address at bytes 4-7, both in network order). False for fewer than 16 bytes.
bool ParseUdpPortDestination(const uint8_t* data, uint32_t length, uint32_t& address,
                             uint16_t& port);

class CUdpPortSocket {
 public:
  // Largest datagram delivered; longer ones arrive cut to this length.
  static constexpr uint32_t kMaxDatagram = 1514;
  // Each socket holds a descriptor and a thread: the service opens at most this many at once,
  // and at most kMaxPerClient for one client (one AMS address), so that a client that opens
  // sockets and goes away cannot use up what the others need.
  static constexpr size_t kMaxOpen = 512;
  static constexpr size_t kMaxPerClient = 64;

  CUdpPortSocket(uint16_t port, uint32_t address, uint32_t handle, const AmsAddr_& subscriber,
                 ISysUdpPortHost* host);
  ~CUdpPortSocket();
  CUdpPortSocket(const CUdpPortSocket&) = delete;
  CUdpPortSocket& operator=(const CUdpPortSocket&) = delete;

  // Creates the socket (broadcast allowed), binds it and starts the receive thread: 1, or 0 when
  // the socket cannot be created or bound or the thread cannot start.
  int OpenSocket();
  // Stops the receive thread and closes the socket; the object may be freed afterwards.
  void Close();
  // Sends the datagram behind a 16-byte destination: 0, 1797 for fewer than 16 bytes, 1792 when
  // sending fails.
  uint32_t Send(const uint8_t* data, uint32_t length);

  uint32_t Handle() const { return m_handle; }
  const AmsAddr_& Subscriber() const { return m_subscriber; }

 private:
  void Receive();

  uint16_t m_port;     // network byte order
  uint32_t m_address;  // network byte order, 0 = any
  uint32_t m_handle;
  AmsAddr_ m_subscriber;
  CUdpPortSocket* m_reporting;
  int m_socket;
  std::thread m_thread;
  std::atomic<uint32_t> m_stop;
  ISysUdpPortHost* m_host;
};

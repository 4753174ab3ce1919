// CSysServiceUdpPorts: the UDP port family of port 10000, index group 140. An add-notification
// request opens a UDP port socket (CUdpPortSocket) whose datagrams reach the requester as device
// notifications, a write sends through it and the delete-notification request closes it. It owns
// the map from notification handle to socket; their number is bounded, in all and per client.
// The sockets of a client whose connection has ended are closed before the next socket opens, so
// that the clients that left never count against those that come later. A client behind a route
// (a remote peer) keeps its sockets when the route's connection ends: its AMS address outlives
// that connection, which a static route makes again after a network blip without the peer's
// clients noticing, so its sockets live until they are deleted or the service ends.
// The server routes the notification requests to it and answers them; the sockets send their
// notifications through ISysUdpPortHost.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ams/defs/AdsDef.h"
#include "ams/defs/AmsDef.h"

class CUdpPortSocket;

// What the UDP port family and its sockets need of the system ADS server.
class ISysUdpPortHost {
 public:
  // Sends the notification data of a datagram to the subscriber.
  virtual int SendUdpNotification(const AmsAddr_& target, uint32_t length,
                                  const AdsNotificationStream* stream) = 0;
  // A notification handle of the server, unique among all its notifications.
  virtual uint32_t NewNotificationHandle() = 0;
  // The printf-style debug hook, with the text already formatted.
  virtual void DebugMsg(const char* text) = 0;

 protected:
  ~ISysUdpPortHost() = default;
};

class CSysServiceUdpPorts {
 public:
  explicit CSysServiceUdpPorts(ISysUdpPortHost& host);
  ~CSysServiceUdpPorts();
  CSysServiceUdpPorts(const CSysServiceUdpPorts&) = delete;
  CSysServiceUdpPorts& operator=(const CSysServiceUdpPorts&) = delete;

  // Add-notification of 140: the local port is the offset's low 16 bits, the local address the
  // cycle time when the transmission mode is 0. 0 with the socket's handle, or the ADS result.
  uint32_t Open(const AmsAddr_& source, uint32_t offset, const AdsNotificationAttrib& attrib,
                uint32_t& handle);
  // Closes the socket of the handle; false when the handle names none.
  bool Close(uint32_t handle);
  // Write of 140: the result of the write response.
  uint32_t Write(uint32_t handle, uint32_t length, void* data);
  // Closes every socket (the server's teardown).
  void CloseAll();
  // The client at this AMS address has gone (its connection ended): the sockets it opened until
  // now are closed before the next socket opens. Any thread may call it.
  void ClientGone(const AmsAddr_& client);
  // The sockets open now; those of clients that have gone count until the next open.
  size_t OpenCount() const { return m_udpPortSockets.size(); }

 private:
  struct Entry {
    CUdpPortSocket* socket;
    uint64_t serial;  // the order of opening
  };
  struct GoneClient {
    AmsAddr_ client;
    uint64_t before;  // sockets opened before this serial are the gone client's
  };
  void CloseSocketsOfGoneClients();

  ISysUdpPortHost& m_host;
  // Touched only by port 10000's receive thread and the server's teardown.
  std::unordered_map<uint32_t, Entry> m_udpPortSockets;
  std::mutex m_goneLock;  // guards m_gone and m_nextSerial against ClientGone
  std::vector<GoneClient> m_gone;
  uint64_t m_nextSerial = 0;
};

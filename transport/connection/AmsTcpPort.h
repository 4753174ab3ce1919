// Local client ports: the daemon's side of the local endpoint. A process on this machine that
// connects to the Unix socket (or loopback TCP) gets a CAmsTcpPort: it answers the client's
// local commands (0x1000 port connect, 0x1002 NetId, 0x1003 runtime type), registers one AMS port
// at the router for the client, carries the client's frames to the router and the router's
// frames back, and tells the client when the router starts, stops or removes the port.
// CAmsTcpHostPort instead forwards everything to a host router (AmsHostIp) on TCP 48898.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "transport/connection/AmsTcpSocket.h"

class CAmsTcpPort : public CAmsTcpSocket {
 public:
  CAmsTcpPort(IAmsSocketOwner* owner, const AmsNetId_& localNetId, const char* name, bool isUnix);
  ~CAmsTcpPort() override;

  bool OnReceiveTcpHeader(AMS_TCP_HEADER* prefix, bool& bad) override;
  bool OnReceiveAmsCmd(AmsCmd* unit, bool& bad) override;
  void AmsOnSystemStartStop(int start) override;
  void AmsOnSystemRemoved() override;
  void AmsDispatch(AmsCmd* frame) override;
  virtual void SendRouterNotification(uint32_t event);
  bool OnSocketClosed() override;
  bool IsUnixSocket() override { return m_isUnix || CAmsTcpSocket::IsUnixSocket(); }
  // A local client port never dials: it serves the connection its client opened.
  int VerifyConnected() override;
  int Receiver() override;
  // Runs on the socket thread after its receive loop ended, outside the socket's lock.
  virtual void OnReceiverEnded();

  bool IsClosed() const { return m_closed.load(); }
  bool IsClientConnected() const { return m_clientConnected.load(); }

 protected:
  // Sends {command, length, payload} to the client; false when not all of it went out.
  bool SendLocal(uint16_t command, const void* payload, uint32_t length);
  bool SendAll(const void* data, size_t length);

  uint16_t m_localCommand = 0;
  std::atomic<bool> m_clientConnected{false};
  std::atomic<bool> m_closed{false};
  bool m_isUnix;
};

class CAmsTcpHostPort : public CAmsTcpPort {
 public:
  // hostIp: IPv4 address in network order.
  CAmsTcpHostPort(IAmsSocketOwner* owner, const AmsNetId_& localNetId, uint32_t hostIp,
                  bool isUnix);
  ~CAmsTcpHostPort() override;

  bool ConnectToHost();
  bool OnReceiveTcpHeader(AMS_TCP_HEADER* prefix, bool& bad) override;
  bool OnReceiveAmsCmd(AmsCmd* unit, bool& bad) override;
  void AmsReceive(AmsCmd* frame) override {}
  bool OnSocketClosed() override;
  void OnReceiverEnded() override;
  // The count of bytes sent, or -1.
  int SendToHost(uint16_t command, const void* data, uint32_t length);
  // The host's port (48898; tests use another).
  void SetHostPort(uint16_t port) { m_hostPort = port; }
  // The delays of the connect attempts so far (for tests).
  std::vector<uint32_t> ConnectDelays();

 private:
  class CHostSocket : public CTcpSocket {
   public:
    explicit CHostSocket(CAmsTcpHostPort* port) : CTcpSocket(nullptr, nullptr), m_port(port) {}
    void OnReceive(int error, char* data, unsigned length) override;
    void OnClose(int error) override;

   private:
    CAmsTcpHostPort* m_port;
  };
  void ConnectThread();
  void ReconnectToHost();

  CHostSocket* m_host = nullptr;
  std::string m_hostText;
  uint16_t m_hostPort = MV_AMS_TCP_PORT;
  std::thread m_thread;
  std::recursive_mutex m_hostLock;  // guards m_host and m_hostBuffer
  std::mutex m_eventLock;          // guards m_hostConnected and m_delays
  std::condition_variable m_eventCv;
  bool m_hostConnected = false;
  std::vector<uint32_t> m_delays;
  std::vector<uint8_t> m_hostBuffer;  // the unit being forwarded, under m_hostLock
};

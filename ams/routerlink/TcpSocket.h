// CTcpSocket: one TCP, UDP or Unix-domain stream socket in the style of the Win32 socket
// classes: Win32 socket error codes, a callback per event, and one thread per socket that
// accepts connections (listening socket) or receives data (connected socket). Base of every
// socket of the system. Reference-counted: an owner and the threads it starts share one socket.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ams/routerlink/ITcpSocketOwner.h"
#include "platform/OsUser.h"

// The request not to linger (socket level 0xFFFF, option -129), carried out as SO_LINGER off.
constexpr int MV_SOCKET_LEVEL = 0xFFFF;
constexpr int MV_SO_DONTLINGER = -129;

constexpr int MV_SOCK_STREAM = 1;
constexpr int MV_SOCK_DGRAM = 2;
constexpr unsigned MV_SOCKET_RECV_BUFFER = 65535;
// A unit (frame) that a peer began to send must make progress: when no byte of it arrives for
// this time, the receive loop ends with 10060. Peers that stall half-way are closed as stalled
// TLS handshakes are; a large frame on a slow route is served however long it takes.
constexpr uint32_t MV_PARTIAL_RECEIVE_MS = 60000;
constexpr size_t MV_UNIX_PATH_MAX = 104;

class CTcpSocket {
 public:
  CTcpSocket(ITcpSocketOwner* owner, const char* hostName);
  virtual ~CTcpSocket();
  CTcpSocket(const CTcpSocket&) = delete;

  virtual int Create(unsigned short port, const char* address, int type, bool reuse);
  virtual int Create(const sockaddr* address, unsigned length, int type, bool reuse);
  virtual int CreateUnixSocket(const char* path, int unused);
  virtual int ConnectUnixSocket(const char* path);
  virtual bool IsUnixSocket() { return m_unix != 0; }
  virtual int Connect(const char* host, unsigned short port);
  virtual int Connect(const sockaddr* address, unsigned length);
  virtual int AbortConnect();
  virtual int SetSockOpt(int option, const void* value, int length, int level);
  virtual int CloseSocket();
  virtual int Shutdown(int how);
  virtual int Accept(CTcpSocket* into, sockaddr* address, unsigned* length);
  virtual int Listen();
  [[nodiscard]] virtual int Send(const char* data, int length, int flags);
  // Sends the parts with one call, as if they lay one behind the other (framing prefixes in front
  // of frames, without copying the frames). Returns the bytes sent of all, or -1 with errno.
  [[nodiscard]] int SendGathered(const iovec* parts, int count);
  virtual int Receive();
  virtual int Detach();
  virtual int GetPeerName(std::string& text, unsigned& port, sockaddr_storage& address);
  virtual bool TestConnection();
  virtual int GetSockName(sockaddr* address, unsigned* length);
  virtual bool GetHostName(std::string& text);
  void SetHostText(const std::string& text) { m_hostName = text; }
  const std::string& GetHostText() const { return m_hostName; }
  virtual CTcpSocket& operator=(int descriptor);
  virtual void OnAccept(int error);
  virtual void OnReceive(int error, char* data, unsigned length) {}
  virtual void OnReceiveFrom(int error, char* data, unsigned length, sockaddr* from,
                             unsigned* fromLength) {}
  virtual void OnClose(int error) {}
  virtual void OnAccepted(int) { m_accepted = 1; }
  virtual bool IsListening() { return m_listening.load() != 0; }
  virtual bool IsConnected() { return m_connected != 0; }
  virtual int GetLastTcpSocketError() { return 0; }
  virtual unsigned GetSocketTlsOpt() { return m_tlsOpt; }
  virtual void SetSocketTlsOpt(unsigned opt) { m_tlsOpt = opt; }
  virtual void AddSocketTlsOpt(unsigned opt) { m_tlsOpt |= opt; }
  virtual void ClearSocketTlsOpt(unsigned opt) { m_tlsOpt &= ~opt; }
  virtual bool IsTls() { return (m_tlsOpt & 1u) != 0; }
  // The receive loop run by the socket thread of a connected socket.
  virtual int Receiver();

  void SocketAddRef();
  void SocketRelease();

  // Shuts the descriptor of a running send down (it fails) without closing the socket; later
  // sends fail with EPIPE-style errno ESHUTDOWN until the socket is closed.
  void AbortPendingSend();
  bool IsSendPending();

  // How long a half-received unit may go without a byte (MV_PARTIAL_RECEIVE_MS; tests shorten
  // it).
  static void SetPartialReceiveTimeout(uint32_t ms) { s_partialReceiveMs.store(ms); }
  static uint32_t GetPartialReceiveTimeout() { return s_partialReceiveMs.load(); }

  int GetDescriptor() const { return m_fd; }
  int GetSocketType() const { return m_type; }
  void SetIpV4Mode(bool v4) { m_ipv4 = v4 ? 1 : 0; }
  bool IsAccepted() const { return m_accepted != 0; }
  bool IsOpen() const { return m_open != 0; }
  ITcpSocketOwner* GetOwner() const { return m_owner; }
  // The peer address (IPv4 peers in the IPv4-mapped form) and port in network byte order.
  const in6_addr& GetPeerAddress() const { return m_peerAddr; }
  uint16_t GetPeerPortNetOrder() const { return m_peerPort; }

 protected:
  // Sends with the tracking that CloseSocket uses to break a blocked send; the main lock is
  // not taken. flags are added to MSG_NOSIGNAL. Returns the bytes sent or -1 with errno.
  [[nodiscard]] int TrackedSend(const void* data, size_t length, int flags = 0);
  [[nodiscard]] int TrackedSendParts(const iovec* parts, int count, int flags = 0);
  // Sets or clears the connected flag (a datagram socket that receives, a session that ended).
  void SetConnectedFlag(bool connected);
  int StartThread();
  bool OnSocketThread();
  // A socket thread runs (it may be ending).
  bool SocketThreadRunning();
  void StorePeer(const sockaddr* address);
  // Called by the receive side of the socket thread after bytes arrived: on, a unit is not
  // complete yet and its deadline counts from now; off, nothing is half received.
  void SetReceiveDeadline(bool on);
  // Bytes of a half-received unit arrived below the unit layer (a part of a TLS record): the
  // deadline counts from now.
  void NoteReceiveProgress() { m_rxLastByte = OsUserGetTickCount(); }
  // How long the socket thread may wait for input: -1 without limit, else the milliseconds left
  // of the receive deadline (0 when it has passed).
  int ReceiveWaitMs();
  // Waits on the socket thread until the descriptor has input (OS_WAIT_FD_READY, also for an
  // error or the end of the stream), the socket is being closed (OS_WAIT_FD_WOKEN), or the
  // receive deadline passes (OS_WAIT_FD_TIMEOUT). No polling rounds: a connected stream socket
  // is woken by the shutdown of CloseSocket, listeners and datagram sockets by their wake-up
  // descriptor.
  int WaitForInput(int fd, int ms);

  // The main lock: serialises creating, connecting, accepting a descriptor, sending and closing,
  // and guards every write of the descriptor, the open and connected flags and the thread handle
  // (the descriptor is closed only under it, so a send under it never writes to a reused
  // number). The descriptor and the flags are read without it too (the socket thread's receive
  // loop, IsOpen, IsConnected), so they are atomic.
  OS_USER_CRITICAL_SECTION m_lock;

 private:
  static DWORD MV_MSABI ThreadProc(LPVOID self);
  // Send and SendGathered: the parts under the main lock, on an open socket only.
  int SendUnderLock(const iovec* parts, int count);
  int Listener();
  int ConnectAsync(const sockaddr* address, unsigned length);

  in6_addr m_peerAddr{};
  uint16_t m_peerPort = 0;
  std::string m_hostName;
  uint8_t m_ipv4 = 0;
  uint8_t m_unix = 0;
  std::atomic<uint8_t> m_open{0};
  std::atomic<uint8_t> m_connected{0};
  std::atomic<uint8_t> m_listening{0};
  int m_type = MV_SOCK_STREAM;
  uint8_t m_accepted = 0;
  unsigned m_tlsOpt = 0;
  std::atomic<int> m_fd{-1};
  ITcpSocketOwner* m_owner;
  // Guards the tracking of running sends (m_sendFd, m_sendsInProgress) and the closing flag, so
  // that CloseSocket can shut the descriptor of a blocked send down without the main lock,
  // which that send holds. Never held across a system call other than that shutdown.
  OS_USER_CRITICAL_SECTION m_sendLock;
  int m_sendFd = -1;
  int m_sendsInProgress = 0;
  uint8_t m_closing = 0;
  pthread_t m_threadId{};
  HANDLE m_thread = nullptr;
  std::atomic<int32_t> m_refs{1};
  // Closes that wait for a socket thread to end, each on the handle it found. A handle one of
  // them waits on is closed only once none waits any more: a thread started meanwhile leaves
  // the handle of the ended one in m_endedThreads until then.
  int m_closeWaiters = 0;
  std::vector<HANDLE> m_endedThreads;
  std::atomic<int32_t> m_creating{0};
  uint8_t m_connectAbort = 0;
  uint8_t m_connectInProgress = 0;
  // Guards the state of a running connect (m_connectInProgress, m_connectAbort), so that
  // AbortConnect from another thread ends its wait without the main lock.
  OS_USER_CRITICAL_SECTION m_connectLock;
  // Wake-up descriptor of listeners and datagram sockets (-1: none), signalled by CloseSocket.
  int m_wakeFd = -1;
  bool m_rxDeadlineOn = false;
  DWORD m_rxLastByte = 0;  // tick of the last byte of the half-received unit
  static std::atomic<uint32_t> s_partialReceiveMs;
};

// A reference on a socket held for the life of a scope: the socket stays alive while its holder
// uses it, whoever else releases it meanwhile.
class CTcpSocketHold {
 public:
  explicit CTcpSocketHold(CTcpSocket* socket) : m_socket(socket) { m_socket->SocketAddRef(); }
  ~CTcpSocketHold() { m_socket->SocketRelease(); }
  CTcpSocketHold(const CTcpSocketHold&) = delete;
  CTcpSocketHold& operator=(const CTcpSocketHold&) = delete;

 private:
  CTcpSocket* m_socket;
};

// Address helpers.
void IpV4ToIpV6Addr(const in_addr& v4, in6_addr& v6);
void IpV4ToIpV6Addr(const sockaddr_in& v4, sockaddr_in6& v6);
bool IsIPv4Address(const in6_addr* address);
bool GetIpv6Address(const char* text, unsigned short port, sockaddr_in6& out);
bool GetIpv4Address(const char* text, unsigned short port, sockaddr_in& out);
bool GetIpAddressInfo(int family, const char* host, unsigned short port, sockaddr* out);
// setsockopt with the don't-linger rule of CTcpSocket::SetSockOpt.
int os_setsockopt(int fd, int level, int option, const void* value, int length);

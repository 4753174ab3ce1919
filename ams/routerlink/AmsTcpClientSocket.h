// The local endpoint of the router, client side: the AMS/TCP prefix with the local commands
// 0x1000-0x1003, and the per-port link socket CAmsTcpClientSocket that carries one AMS port of
// this process to the daemon's router over a Unix socket or loopback TCP. A send thread writes
// queued messages; the socket thread assembles received ones into the receive queue that the
// port's reader takes from.
#pragma once

#include <atomic>
#include <deque>
#include <string>

#include "ams/defs/AmsDef.h"
#include "ams/routerlink/R3TpArchive.h"
#include "ams/routerlink/TcpSocket.h"
#include "platform/MvAssert.h"

#pragma pack(push, 1)
struct AMS_TCP_HEADER {
  uint16_t command;
  uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(AMS_TCP_HEADER) == 6);

constexpr uint16_t AMS_TCP_CMD_FRAME = 0;
constexpr uint16_t AMS_TCP_CMD_PORT_CONNECT = 0x1000;
constexpr uint16_t AMS_TCP_CMD_ROUTER_NOTE = 0x1001;
constexpr uint16_t AMS_TCP_CMD_GET_NETID = 0x1002;
constexpr uint16_t AMS_TCP_CMD_RUNTIME_TYPE = 0x1003;

// nAmsRouterEvent of a 0x1001 notification.
constexpr uint32_t AMS_ROUTER_STOPPED = 0;
constexpr uint32_t AMS_ROUTER_STARTED = 1;
constexpr uint32_t AMS_ROUTER_PORT_REMOVED = 2;

// _EAmsTcpRuntimeType of a 0x1003 answer.
constexpr uint32_t AMS_TCP_RUNTIME_USERMODE = 1;

constexpr uint16_t AMS_LOCAL_TCP_PORT = 48898;
constexpr const char* AMS_UNIX_SOCKET_DIR = "/var/run/ams/";
constexpr const char* AMS_UNIX_SOCKET_NAME = "mvsyssrv.ams.sock";

// Status values of a read on the link (a frame is never shorter than 32 bytes).
constexpr uint32_t AMS_LINK_READ_OTHER = 0;
constexpr uint32_t AMS_LINK_READ_STOPPED = 2;
constexpr uint32_t AMS_LINK_READ_STARTED = 3;
constexpr uint32_t AMS_LINK_READ_TOO_SMALL = 4;
constexpr uint32_t AMS_LINK_READ_GONE = 5;

// One entry of the receive queue: a copied frame (kind 0) or a local answer with its value.
struct _AmsReceiveListEntry {
  uint8_t* frame = nullptr;
  uint32_t value = 0;
  uint32_t length = 0;
  uint16_t kind = 0;
  AmsNetId_ netId;
};

class CAmsTcpClientSocket : public CTcpSocket {
 public:
  CAmsTcpClientSocket();
  ~CAmsTcpClientSocket() override;

  // Connects and registers the AMS port (0: any), then starts the send thread.
  uint32_t InitAds(uint16_t port);
  uint32_t AmsConnect(uint16_t port);
  uint32_t TcpConnect();
  bool GetRouterNetId(AmsNetId_& id);
  bool IsUmRuntime();
  [[nodiscard]] uint32_t AmsSend(const AmsCmd* frame, uint32_t size);
  [[nodiscard]] uint32_t EnqueSendCommand(const void* frame, uint32_t length);
  // The next frame (its length) or a status value; waits without time-out.
  uint32_t AmsReceive(void* buffer, uint32_t size);
  bool WaitForRecvCommand(_AmsReceiveListEntry& entry, uint32_t ms);
  uint32_t EnqueRecvCommand(const _AmsReceiveListEntry& entry);
  uint32_t EnqueRecvCommand(const void* frame, uint32_t size);
  uint32_t EnqueRouterNotification(uint32_t event);
  uint32_t EnqueNetId(const AmsNetId_& id);
  uint32_t EnqueRuntimeType(uint32_t type);
  uint32_t SendConnectCommand(uint16_t port);
  void DisablePort();
  void ShutdownAds();
  uint32_t StartSendThread();

  void AddRef() {
    int32_t before = m_refs.fetch_add(1);
    MV_ASSERT(before > 0);  // a socket already released cannot be taken again
  }
  void Release() {
    int32_t before = m_refs.fetch_sub(1);
    MV_ASSERT(before > 0);  // one release per reference
    if (before == 1) delete this;
  }

  // The port's address from the 0x1000 answer (port 0 until connected).
  const AmsAddr_& GetAmsAddr() const { return m_addr; }

  void OnReceive(int error, char* data, unsigned length) override;
  void OnClose(int error) override;

  // Process-wide endpoint settings.
  static std::string s_unixPath;
  static uint32_t s_ipAddr;   // network order, 0 when not configured
  static uint16_t s_tcpPort;  // network order, 0 when not configured
  static bool s_disableLoopback;
  static bool bCheckPath;
  static OS_USER_CRITICAL_SECTION* SettingsLock();

 private:
  static DWORD MV_MSABI SendThreadProc(LPVOID self);
  void SendLoop();
  bool DequeRecvCommand(_AmsReceiveListEntry& entry);
  void ClearRecvList();
  void ClearSendList();
  [[nodiscard]] uint32_t SendLocal(uint16_t command, const void* payload, uint32_t length);
  // Waits for a local answer of the given kind (others are dropped) within ms in total.
  bool WaitForLocalAnswer(uint16_t kind, _AmsReceiveListEntry& entry, uint32_t ms);
  void HandleMessage();
  void FailProtocol();

  std::atomic<int32_t> m_refs{1};
  uint16_t m_rxCommand = 0;
  uint8_t m_prefix[6] = {};
  uint32_t m_prefixCount = 0;
  uint32_t m_rxLength = 0;
  bool m_rxLocal = false;
  HANDLE m_sendThread = nullptr;
  pthread_t m_sendThreadId{};
  // Refuses frames to send and to receive. Set by the send thread when it stops (under
  // m_sendListLock), by a connect; the enqueues read it under their list's lock, others as is.
  std::atomic<bool> m_closed{true};
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_closedNotified{false};
  AmsAddr_ m_addr;
  _AmsReceiveListEntry m_pending;
  bool m_hasPending = false;
  std::deque<_AmsReceiveListEntry> m_recvList;
  std::deque<std::pair<uint8_t*, uint32_t>> m_sendList;
  OS_USER_CRITICAL_SECTION m_recvLock;      // guards m_recvList
  OS_USER_CRITICAL_SECTION m_sendListLock;  // guards m_sendList
  OS_USER_EVENT_HANDLE m_evSendStop;
  OS_USER_EVENT_HANDLE m_evSendQueue;
  OS_USER_EVENT_HANDLE m_evSendEmpty;  // set while nothing queued waits to be written
  OS_USER_EVENT_HANDLE m_evRecvStop;
  OS_USER_EVENT_HANDLE m_evRecvQueue;
  OS_USER_EVENT_HANDLE m_evConnect;
  CR3TpArchive m_archive;
};

// Endpoint configuration: 0, 1803 invalid parameter, 1793 malformed.
uint32_t MorvAmsSetTcpLoopbackAddress(short family, const char* address, unsigned short port);
uint32_t MorvAmsSetUnixSocketAddress(const char* path);
uint32_t MorvAmsSetUmAddress(const char* text, unsigned short& amsPort);

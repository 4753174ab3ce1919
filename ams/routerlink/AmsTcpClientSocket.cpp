// Link socket of one AMS port on the router's local endpoint: connecting, the local commands,
// the send thread, message assembly on the socket thread, and the receive queue.
#include "ams/routerlink/AmsTcpClientSocket.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ams/routerlink/AmsRouterLink.h"
#include "platform/OsUserSysCall.h"
#include "platform/OsUserThread.h"

namespace {
// Carries one AMS port over a byte stream to the router. InitAds connects, registers the port and
// then starts the send thread; GetRouterNetId and IsUmRuntime instead open a short connection for
// a single query. AmsSend queues a prefixed copy that SendLoop writes, while OnReceive rebuilds
// messages from stream chunks and HandleMessage turns them into state or into queue entries for
// AmsReceive. Each list has its own lock, and events mirror whether it holds anything. m_closed
// refuses new frames, and the reference count keeps the object alive until the send thread has let
// go too.
constexpr uint32_t kConnectAnswerMs = 20000;
constexpr uint32_t kQueryMs = 5000;
constexpr uint32_t ERR_NOT_CONNECTED = 13;   // AMS: port not connected
constexpr uint32_t ERR_INVALID_SIZE = 1797;  // ADS: invalid size
constexpr uint32_t ERR_NO_MEMORY = 1802;     // ADS: no memory

// The result 0 doubles as "not a local command", which OnReceive then accepts only as a frame.
// Local answers must match exactly: a 0x1002 answer announcing 8 bytes instead of 6 ends the link.
uint32_t ExpectedLocalLength(uint16_t command) {
  switch (command) {
    case AMS_TCP_CMD_PORT_CONNECT: return 8;
    case AMS_TCP_CMD_ROUTER_NOTE: return 4;
    case AMS_TCP_CMD_GET_NETID: return 6;
    case AMS_TCP_CMD_RUNTIME_TYPE: return 4;
    default: return 0;
  }
}

}  // namespace

std::string CAmsTcpClientSocket::s_unixPath;
uint32_t CAmsTcpClientSocket::s_ipAddr = 0;
uint16_t CAmsTcpClientSocket::s_tcpPort = 0;
bool CAmsTcpClientSocket::s_disableLoopback = false;
// Set once the default directory has been probed, so later connects skip the stat even if it found
// nothing.
bool CAmsTcpClientSocket::bCheckPath = false;

// Built on first use, which C++ makes thread-safe, and not deleted, so it stays usable while other
// statics are being destroyed.
OS_USER_CRITICAL_SECTION* CAmsTcpClientSocket::SettingsLock() {
  static OS_USER_CRITICAL_SECTION* cs = [] {
    auto* c = new OS_USER_CRITICAL_SECTION;
    OsUserInitializeCriticalSection(c);
    return c;
  }();
  return cs;
}

CAmsTcpClientSocket::CAmsTcpClientSocket()
    : CTcpSocket(nullptr, nullptr), m_archive(nullptr, CAdsArchive::store, 65535) {
  SetIpV4Mode(true);
  m_addr.Clear();
  OsUserInitializeCriticalSection(&m_recvLock);
  OsUserInitializeCriticalSection(&m_sendListLock);
  m_evSendStop = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
  m_evSendQueue = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
  // Starts signalled because nothing is queued yet; ShutdownAds on a link that never sent
  // therefore does not sit out its 2 s wait.
  m_evSendEmpty = OsUserCreateEvent(nullptr, TRUE, TRUE, nullptr);
  m_evRecvStop = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
  m_evRecvQueue = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
  m_evConnect = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
}

// ShutdownAds comes first because it joins the send thread, which uses the lists, locks and
// events. The Clear calls still lock and signal, so the events and critical sections go last.
CAmsTcpClientSocket::~CAmsTcpClientSocket() {
  ShutdownAds();
  CloseSocket();
  ClearSendList();
  ClearRecvList();
  for (OS_USER_EVENT_HANDLE e :
       {m_evSendStop, m_evSendQueue, m_evSendEmpty, m_evRecvStop, m_evRecvQueue, m_evConnect})
    OsUserDeleteEvent(e);
  OsUserDeleteCriticalSection(&m_sendListLock);
  OsUserDeleteCriticalSection(&m_recvLock);
}

// ---- connecting ----

uint32_t CAmsTcpClientSocket::TcpConnect() {
  // Stays true until the router answers the port registration, which lets AmsConnect tell an
  // answer from a mere wake-up.
  m_closed = true;
  std::string path;
  uint32_t ip;
  uint16_t port;
  {
    COsUserCsGuard lk(SettingsLock());
    if (s_unixPath.empty() && !bCheckPath) {
      bCheckPath = true;
      struct stat st;
      // The probe looks for the directory, not the socket file. If the directory exists, the Unix
      // path is chosen for good, and a failing connect does not fall back to TCP.
      if (OsSys::stat(AMS_UNIX_SOCKET_DIR, &st) == 0 && S_ISDIR(st.st_mode))
        s_unixPath = std::string(AMS_UNIX_SOCKET_DIR) + AMS_UNIX_SOCKET_NAME;
    }
    // The settings are copied so that the connect itself, which may block, runs without the lock.
    path = s_unixPath;
    ip = s_ipAddr;
    port = s_tcpPort;
  }
  if (!path.empty()) {
    int rc = CreateUnixSocket(nullptr, 0);
    if (rc != 0) return static_cast<uint32_t>(rc);
    return static_cast<uint32_t>(ConnectUnixSocket(path.c_str()));
  }
  int rc = Create(0, nullptr, MV_SOCK_STREAM, false);
  if (rc != 0) return static_cast<uint32_t>(rc);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = ip ? ip : htonl(INADDR_LOOPBACK);
  sin.sin_port = port ? port : htons(AMS_LOCAL_TCP_PORT);
  return static_cast<uint32_t>(Connect(reinterpret_cast<sockaddr*>(&sin), sizeof(sin)));
}

uint32_t CAmsTcpClientSocket::AmsConnect(uint16_t port) {
  OsUserResetEvent(m_evRecvStop);
  if (TcpConnect() != 0) {
    CloseSocket();
    return ERR_NOT_CONNECTED;
  }
  // Reset before the command goes out; resetting afterwards could erase an answer that had already
  // arrived.
  OsUserResetEvent(m_evConnect);
  if (SendConnectCommand(port) != 0) {
    CloseSocket();
    return ERR_NOT_CONNECTED;
  }
  DWORD w = OsUserWaitForEvent(m_evConnect, kConnectAnswerMs);
  bool stopped = OsUserWaitForEvent(m_evRecvStop, 0) == 0;
  // m_evConnect is also set when the connection ends, so waking up proves nothing. Success needs
  // the state left by a 0x1000 answer: m_closed cleared and a port other than 0.
  if (w != 0 || stopped || m_closed || m_addr.port == 0) {
    CloseSocket();
    return ERR_NOT_CONNECTED;
  }
  return 0;
}

// The send thread starts only after registration, so the connect command cannot interleave with
// queued frames on the stream.
uint32_t CAmsTcpClientSocket::InitAds(uint16_t port) {
  uint32_t rc = AmsConnect(port);
  if (rc != 0) return rc;
  rc = StartSendThread();
  if (rc != 0) ShutdownAds();
  return rc;
}

uint32_t CAmsTcpClientSocket::StartSendThread() {
  OsUserResetEvent(m_evSendStop);
  m_started = true;
  HANDLE h = nullptr;
  pthread_t tid{};
  // Taken before the thread exists, since it may run to its end and release before the create call
  // returns.
  AddRef();  // the send thread's reference
  DWORD rc = OsUserCreateThreadEx(0, SendThreadProc, this, 0, &h, &tid, FALSE);
  if (rc != 0 || !h) {
    m_started = false;
    Release();
    // A missing handle with rc 0 still has to be reported as a failure, hence the substitute 14.
    return rc ? rc : 14;
  }
  m_sendThread = h;
  m_sendThreadId = tid;
  return 0;
}

// The buffer holds the 6-byte prefix and at most 8 payload bytes, so length must not exceed 8. A
// connect command has 2 payload bytes and goes out as 8 bytes in total.
uint32_t CAmsTcpClientSocket::SendLocal(uint16_t command, const void* payload, uint32_t length) {
  uint8_t msg[6 + 8];
  AMS_TCP_HEADER h{command, length};
  memcpy(msg, &h, 6);
  if (length) memcpy(msg + 6, payload, length);
  uint32_t total = 6 + length, sent = 0;
  while (sent < total) {
    int n = Send(reinterpret_cast<const char*>(msg) + sent, static_cast<int>(total - sent), 0);
    if (n <= 0) return ERR_NOT_CONNECTED;
    sent += static_cast<uint32_t>(n);
  }
  return 0;
}

uint32_t CAmsTcpClientSocket::SendConnectCommand(uint16_t port) {
  return SendLocal(AMS_TCP_CMD_PORT_CONNECT, &port, 2);
}

bool CAmsTcpClientSocket::WaitForLocalAnswer(uint16_t kind, _AmsReceiveListEntry& entry,
                                             uint32_t ms) {
  DWORD start = OsUserGetTickCount();
  for (;;) {
    // Unsigned subtraction stays right when the tick count wraps. The budget covers all entries:
    // with 5000 ms, an unrelated entry after 1200 ms leaves 3800 ms for the next wait.
    DWORD elapsed = OsUserGetTickCount() - start;
    if (elapsed >= ms) return false;
    if (!WaitForRecvCommand(entry, ms - elapsed)) return false;
    if (entry.kind == kind) return true;
    delete[] entry.frame;  // other entries are dropped
    entry.frame = nullptr;
  }
}

bool CAmsTcpClientSocket::GetRouterNetId(AmsNetId_& id) {
  // A registered port already knows its NetId. Otherwise a temporary connection is opened for the
  // query and closed again, without registering a port.
  if (m_addr.port != 0) {
    id = m_addr.netId;
    return true;
  }
  OsUserResetEvent(m_evRecvStop);
  if (TcpConnect() != 0) {
    CloseSocket();
    return false;
  }
  m_closed = false;
  uint32_t zero = 0;
  bool ok = false;
  _AmsReceiveListEntry e;
  if (SendLocal(AMS_TCP_CMD_GET_NETID, &zero, 4) == 0 &&
      WaitForLocalAnswer(AMS_TCP_CMD_GET_NETID, e, kQueryMs)) {
    id = e.netId;
    ok = true;
  }
  CloseSocket();
  return ok;
}

// False covers a failed connect, a timeout and a different runtime type alike.
bool CAmsTcpClientSocket::IsUmRuntime() {
  OsUserResetEvent(m_evRecvStop);
  if (TcpConnect() != 0) {
    CloseSocket();
    return false;
  }
  m_closed = false;
  bool ok = false;
  _AmsReceiveListEntry e;
  if (SendLocal(AMS_TCP_CMD_RUNTIME_TYPE, nullptr, 0) == 0 &&
      WaitForLocalAnswer(AMS_TCP_CMD_RUNTIME_TYPE, e, kQueryMs))
    ok = e.value == AMS_TCP_RUNTIME_USERMODE;
  CloseSocket();
  return ok;
}

void CAmsTcpClientSocket::DisablePort() { CloseSocket(); }

// ---- sending ----

uint32_t CAmsTcpClientSocket::AmsSend(const AmsCmd* frame, uint32_t size) {
  // The size test comes first so that the subtraction cannot wrap. With a 32-byte header, size 40
  // and cbData 8 pass, while cbData 9 is refused. Bytes beyond cbData are not sent.
  if (!frame || size < sizeof(AmsHead) || size - sizeof(AmsHead) < frame->head.cbData)
    return ERR_INVALID_SIZE;
  return EnqueSendCommand(frame, static_cast<uint32_t>(sizeof(AmsHead) + frame->head.cbData));
}

uint32_t CAmsTcpClientSocket::EnqueSendCommand(const void* frame, uint32_t length) {
  if (length > AMS_MAX_FRAME_SIZE) return ERR_INVALID_SIZE;
  // Prefix and frame share one buffer, so the caller may reuse its frame on return and SendLoop
  // has a single block to write. A result of 0 means queued, not sent.
  auto* buf = new (std::nothrow) uint8_t[6 + length];
  if (!buf) return ERR_NO_MEMORY;
  AMS_TCP_HEADER h{AMS_TCP_CMD_FRAME, length};
  memcpy(buf, &h, 6);
  memcpy(buf + 6, frame, length);
  COsUserCsGuard lk(&m_sendListLock);
  if (m_closed) {
    delete[] buf;
    return ERR_NOT_CONNECTED;
  }
  m_sendList.emplace_back(buf, 6 + length);
  OsUserResetEvent(m_evSendEmpty);
  OsUserSetEvent(m_evSendQueue);
  return 0;
}

DWORD MV_MSABI CAmsTcpClientSocket::SendThreadProc(LPVOID self) {
  auto* s = static_cast<CAmsTcpClientSocket*>(self);
  s->SendLoop();
  // May delete the object, so nothing may touch s afterwards.
  s->Release();
  return 0;
}

void CAmsTcpClientSocket::SendLoop() {
  OsUserThreadPreferThroughput();
  HANDLE waits[2] = {m_evSendStop, m_evSendQueue};
  for (;;) {
    DWORD w = OsUserWaitForMultipleObjects(2, waits, FALSE, OS_INFINITE);
    // Index 1 is m_evSendQueue; a stop or a failed wait ends the loop.
    if (w != 1) break;
    OsUserThreadCountWork(1);
    OsUserThreadReviewThroughput();
    std::pair<uint8_t*, uint32_t> item{nullptr, 0};
    {
      COsUserCsGuard lk(&m_sendListLock);
      if (m_sendList.empty()) {
        OsUserResetEvent(m_evSendQueue);
        OsUserSetEvent(m_evSendEmpty);
        continue;
      }
      item = m_sendList.front();
      m_sendList.pop_front();
      if (m_sendList.empty()) OsUserResetEvent(m_evSendQueue);
    }
    uint32_t sent = 0;
    bool failed = false;
    // Send may take part of the block: if it accepts 20 of 46 bytes, the next call starts at
    // offset 20 with 26 left.
    while (sent < item.second) {
      int n = Send(reinterpret_cast<const char*>(item.first) + sent,
                   static_cast<int>(item.second - sent), 0);
      if (n <= 0) {
        failed = true;
        break;
      }
      sent += static_cast<uint32_t>(n);
    }
    delete[] item.first;
    // Leaves without signalling m_evSendEmpty here; ClearSendList below does so and frees a
    // waiting ShutdownAds.
    if (failed) break;
    // Empty only once the last frame is written: a shutdown right after a port's last answer
    // waits for it instead of closing the socket under its send.
    COsUserCsGuard lk(&m_sendListLock);
    if (m_sendList.empty()) OsUserSetEvent(m_evSendEmpty);
  }
  // Closed and emptied in one step under the list's lock (ClearSendList takes it again): a frame
  // is either refused or was queued before the close and is dropped with the rest.
  COsUserCsGuard lk(&m_sendListLock);
  m_closed = true;
  ClearSendList();
}

void CAmsTcpClientSocket::ClearSendList() {
  COsUserCsGuard lk(&m_sendListLock);
  for (auto& item : m_sendList) delete[] item.first;
  m_sendList.clear();
  OsUserSetEvent(m_evSendEmpty);
  OsUserResetEvent(m_evSendQueue);
}

// ---- receiving ----

uint32_t CAmsTcpClientSocket::EnqueRecvCommand(const _AmsReceiveListEntry& entry) {
  COsUserCsGuard lk(&m_recvLock);
  // The queue takes over entry.frame, so a refused frame is freed here. Local answers and notices
  // are still accepted after the close, which lets the reader learn of the end.
  if (m_closed && entry.kind == 0) {
    delete[] entry.frame;
    return ERR_NOT_CONNECTED;
  }
  m_recvList.push_back(entry);
  OsUserSetEvent(m_evRecvQueue);
  return 0;
}

uint32_t CAmsTcpClientSocket::EnqueRecvCommand(const void* frame, uint32_t size) {
  // The data lies in m_archive, which OnReceive flushes for the next message, so the queue needs
  // its own copy.
  auto* copy = new (std::nothrow) uint8_t[size];
  if (!copy) return ERR_NO_MEMORY;
  memcpy(copy, frame, size);
  _AmsReceiveListEntry e;
  e.frame = copy;
  e.length = size;
  e.kind = 0;
  return EnqueRecvCommand(e);
}

uint32_t CAmsTcpClientSocket::EnqueRouterNotification(uint32_t event) {
  _AmsReceiveListEntry e;
  e.kind = AMS_TCP_CMD_ROUTER_NOTE;
  e.value = event;
  return EnqueRecvCommand(e);
}

uint32_t CAmsTcpClientSocket::EnqueNetId(const AmsNetId_& id) {
  // With a port registered, GetRouterNetId answers from m_addr and nobody waits for this entry.
  if (m_addr.port != 0) return 0;
  _AmsReceiveListEntry e;
  e.kind = AMS_TCP_CMD_GET_NETID;
  e.netId = id;
  return EnqueRecvCommand(e);
}

uint32_t CAmsTcpClientSocket::EnqueRuntimeType(uint32_t type) {
  _AmsReceiveListEntry e;
  e.kind = AMS_TCP_CMD_RUNTIME_TYPE;
  e.value = type;
  return EnqueRecvCommand(e);
}

bool CAmsTcpClientSocket::DequeRecvCommand(_AmsReceiveListEntry& entry) {
  COsUserCsGuard lk(&m_recvLock);
  if (m_recvList.empty()) {
    OsUserResetEvent(m_evRecvQueue);
    return false;
  }
  // Ownership of entry.frame passes to the caller.
  entry = m_recvList.front();
  m_recvList.pop_front();
  if (m_recvList.empty()) OsUserResetEvent(m_evRecvQueue);
  return true;
}

bool CAmsTcpClientSocket::WaitForRecvCommand(_AmsReceiveListEntry& entry, uint32_t ms) {
  {
    COsUserCsGuard lk(&m_recvLock);
    // A frame that did not fit the last read goes out before the queue, which keeps the order of
    // arrival.
    if (m_hasPending) {
      entry = m_pending;
      m_hasPending = false;
      return true;
    }
  }
  HANDLE waits[2] = {m_evRecvStop, m_evRecvQueue};
  DWORD start = OsUserGetTickCount();
  for (;;) {
    DWORD left = ms;
    if (ms != OS_INFINITE) {
      DWORD elapsed = OsUserGetTickCount() - start;
      if (elapsed >= ms) return false;
      left = ms - elapsed;
    }
    // Entries already queued are handed out even after a stop, so a final notice is not lost.
    if (DequeRecvCommand(entry)) return true;
    DWORD w = OsUserWaitForMultipleObjects(2, waits, FALSE, left);
    if (w == 1) continue;
    // A last look at the queue: an entry may have arrived between the dequeue above and the stop.
    if (w == 0 && DequeRecvCommand(entry)) return true;
    return false;
  }
}

void CAmsTcpClientSocket::ClearRecvList() {
  COsUserCsGuard lk(&m_recvLock);
  for (auto& e : m_recvList) delete[] e.frame;
  m_recvList.clear();
  if (m_hasPending) delete[] m_pending.frame;
  m_hasPending = false;
  OsUserResetEvent(m_evRecvQueue);
}

uint32_t CAmsTcpClientSocket::AmsReceive(void* buffer, uint32_t size) {
  _AmsReceiveListEntry e;
  if (!WaitForRecvCommand(e, OS_INFINITE)) return AMS_LINK_READ_GONE;
  switch (e.kind) {
    case AMS_TCP_CMD_FRAME:
      // The needed size goes into the buffer and the frame is kept. A 100-byte frame read with 64
      // bytes yields 100 in the buffer and status 4; a retry with 100 bytes returns the frame.
      if (e.length > size) {
        if (size >= 4) memcpy(buffer, &e.length, 4);
        COsUserCsGuard lk(&m_recvLock);
        m_pending = e;  // kept for the next read
        m_hasPending = true;
        return AMS_LINK_READ_TOO_SMALL;
      }
      memcpy(buffer, e.frame, e.length);
      delete[] e.frame;
      return e.length;
    case AMS_TCP_CMD_ROUTER_NOTE:
      if (e.value == AMS_ROUTER_STOPPED) return AMS_LINK_READ_STOPPED;
      if (e.value == AMS_ROUTER_STARTED) return AMS_LINK_READ_STARTED;
      if (e.value == AMS_ROUTER_PORT_REMOVED) {
        // The endpoint removed the port: the port lets the link go on this status, so the link
        // ends here, also where the endpoint keeps the connection open. Its end then stops the
        // send thread, whose reference would otherwise keep the socket and both threads.
        Shutdown(SHUT_RDWR);
        return AMS_LINK_READ_GONE;
      }
      return AMS_LINK_READ_OTHER;
    default: return AMS_LINK_READ_OTHER;
  }
}

// Once a length is wrong, the next message boundary is unknown, so the stream cannot be resumed
// and is ended.
void CAmsTcpClientSocket::FailProtocol() {
  m_prefixCount = 0;
  m_rxLength = 0;
  m_archive.Flush();
  Shutdown(SHUT_RDWR);  // the receiver then sees the end of the stream and closes
}

void CAmsTcpClientSocket::HandleMessage() {
  // OnReceive has matched the length of local messages to their command, so the fixed-size copies
  // below stay within the archive.
  const auto* data = static_cast<const uint8_t*>(static_cast<const void*>(m_archive));
  uint32_t n = m_archive.GetDataSize();
  switch (m_rxCommand) {
    case AMS_TCP_CMD_PORT_CONNECT:
      // Address and m_closed must be in place before the event, because AmsConnect tests both as
      // soon as it wakes.
      memcpy(&m_addr, data, 8);
      m_closed = false;
      OsUserSetEvent(m_evConnect);
      break;
    case AMS_TCP_CMD_ROUTER_NOTE: {
      uint32_t ev;
      memcpy(&ev, data, 4);
      EnqueRouterNotification(ev);
      break;
    }
    case AMS_TCP_CMD_GET_NETID: {
      AmsNetId_ id;
      memcpy(&id, data, 6);
      if (m_addr.port == 0) m_addr.netId = id;
      EnqueNetId(id);
      break;
    }
    case AMS_TCP_CMD_RUNTIME_TYPE: {
      uint32_t type;
      memcpy(&type, data, 4);
      EnqueRuntimeType(type);
      break;
    }
    default: {
      AmsHead h;
      memcpy(&h, data, sizeof(h));
      // Catches headers that were split across chunks and so missed the early check in OnReceive.
      // The sum is 64-bit because a cbData near the 32-bit limit would wrap to a small value.
      if (static_cast<uint64_t>(h.cbData) + sizeof(AmsHead) != n) {
        FailProtocol();
        return;
      }
      EnqueRecvCommand(data, n);
      break;
    }
  }
}

void CAmsTcpClientSocket::OnReceive(int error, char* data, unsigned length) {
  // The end of the stream wakes a pending AmsConnect, which then fails instead of waiting out its
  // 20 s.
  if (error != 0 || length == 0) {
    OsUserSetEvent(m_evConnect);
    m_closed = true;
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  while (length > 0) {
    // Chunks need not match messages. For 6 + 40 bytes arriving as 4 and 42, the first call stores
    // 4 prefix bytes and returns; the second completes the prefix with 2 and the body with 40. The
    // count stays 6 while a body is being collected.
    if (m_prefixCount < 6) {
      uint32_t take = 6 - m_prefixCount < length ? 6 - m_prefixCount : length;
      memcpy(m_prefix + m_prefixCount, p, take);
      m_prefixCount += take;
      p += take;
      length -= take;
      if (m_prefixCount < 6) return;
      AMS_TCP_HEADER h;
      memcpy(&h, m_prefix, 6);
      m_rxCommand = h.command;
      m_rxLength = h.length;
      m_rxLocal = ExpectedLocalLength(h.command) != 0;
      if (m_rxLocal ? h.length != ExpectedLocalLength(h.command)
                    : (h.command != AMS_TCP_CMD_FRAME || h.length < sizeof(AmsHead) ||
                       h.length > AMS_MAX_FRAME_SIZE)) {
        FailProtocol();
        return;
      }
      // A header that arrived with its prefix is checked at once.
      if (!m_rxLocal && length >= sizeof(AmsHead)) {
        AmsHead head;
        memcpy(&head, p, sizeof(head));
        if (static_cast<uint64_t>(head.cbData) + sizeof(AmsHead) != h.length) {
          FailProtocol();
          return;
        }
      }
      m_archive.Flush();
    }
    uint32_t have = m_archive.GetDataSize();
    // Stops at the end of this message; what remains of the chunk starts the next one.
    uint32_t take = m_rxLength - have < length ? m_rxLength - have : length;
    if (take) m_archive.Write(p, take);
    if (m_archive.GetResult() != 0) {
      FailProtocol();
      return;
    }
    p += take;
    length -= take;
    if (m_archive.GetDataSize() == m_rxLength) {
      HandleMessage();
      m_prefixCount = 0;
      m_archive.Flush();
    }
  }
}

void CAmsTcpClientSocket::OnClose(int error) {
  bool expected = false;
  // The exchange lets the notice out once per socket. ShutdownAds clears m_started first, so a
  // close from our own side takes the other branch and queues none.
  if (m_started && m_closedNotified.compare_exchange_strong(expected, true)) {
    // Queue the notice before the link counts as closed, so the reader still gets it.
    EnqueRouterNotification(AMS_ROUTER_PORT_REMOVED);
    InvalidateMvOsUmRuntimeNetId();
    m_closed = true;
    // Nothing more can go out: the send thread ends and gives up its reference. The port drops
    // its channels on the notice without unregistering, so nobody else would stop that thread,
    // and its reference would keep the socket, its descriptor and the thread for good.
    OsUserSetEvent(m_evSendStop);
  } else {
    m_closed = true;
    // No send thread exists or it is being shut down; the two events wake a connect or a query
    // still waiting for its answer.
    OsUserSetEvent(m_evConnect);
    OsUserSetEvent(m_evRecvStop);
  }
}

void CAmsTcpClientSocket::ShutdownAds() {
  // New frames are refused before the wait, so the send queue can only shrink.
  m_closed = true;
  m_started = false;
  OsUserSetEvent(m_evRecvStop);
  // The send thread takes what is queued first, for at most 2 s.
  OsUserWaitForEvent(m_evSendEmpty, 2000);
  OsUserSetEvent(m_evSendStop);
  // Closing before the join is meant to end a Send that is still blocked after the 2 s.
  CloseSocket();
  HANDLE h = m_sendThread;
  // Cleared so that a second call, such as the one from the destructor, does not join or close the
  // handle again.
  m_sendThread = nullptr;
  if (h) {
    // When the send thread drops the last reference, the destructor runs on that thread, and
    // waiting for itself would not end.
    if (!OsUserIsCurrentThreadEqual(m_sendThreadId)) OsUserWaitForThread(h, OS_INFINITE);
    OsUserCloseHandle(h);
  }
  ClearRecvList();
}

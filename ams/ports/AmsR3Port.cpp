// The user-mode AMS port: connect and disconnect, sending, the default dispatch of unhandled
// frames and system notices, and the receive thread.
#include "ams/ports/AmsR3Port.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "ams/routerlink/DrvControl.h"
#include "ams/routerlink/MvOsUmRuntime.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserEvent.h"
#include "platform/OsUserThread.h"

namespace {
std::atomic<AmsR3PortThreadCreator> g_createThread{nullptr};
// The port whose receive thread this is (null on every other thread).
thread_local const CAmsR3Port* t_receivingPort = nullptr;

DWORD CreateReceiveThread(size_t stack, OS_USER_THREAD_START_ROUTINE fn, LPVOID arg, LONG prio,
                          HANDLE* handle, pthread_t* id, BOOL suspended) {
  AmsR3PortThreadCreator create = g_createThread.load();
  if (create == nullptr) create = OsUserCreateThreadEx;
  return create(stack, fn, arg, prio, handle, id, suspended);
}

class CriticalSection {
 public:
  explicit CriticalSection(OS_USER_CRITICAL_SECTION& cs) : m_cs(cs) {
    OsUserEnterCriticalSection(&m_cs);
  }
  ~CriticalSection() { OsUserLeaveCriticalSection(&m_cs); }

 private:
  OS_USER_CRITICAL_SECTION& m_cs;
};

CDrvControl* NewChannel(uint32_t flags) {
  return (flags & AMSPORT_FLAG_DEVICE_ONLY) ? new (std::nothrow) CDrvControl(1)
                                            : new (std::nothrow) CDrvControl();
}

void CloseChannel(CDrvControl* channel) {
  if (channel == nullptr) return;
  channel->CloseDrv();
  delete channel;
}
}  // namespace

AmsR3PortThreadCreator AmsR3PortSetThreadCreator(AmsR3PortThreadCreator creator) {
  return g_createThread.exchange(creator);
}

// The port's thread, events and locks.
class CAmsR3PortImpl {
 public:
  CAmsR3PortImpl() {
    OsUserInitializeCriticalSection(&connLock);
    OsUserInitializeCriticalSection(&threadLock);
  }
  ~CAmsR3PortImpl() {
    WaitForThread();
    OsUserDeleteCriticalSection(&threadLock);
    OsUserDeleteCriticalSection(&connLock);
  }

  // Signals the stop event, waits until the receive thread has ended, then closes the thread
  // handle and both events. On the receive thread itself it cannot wait: it leaves the handle and
  // the events to a later call from another thread and returns false.
  bool WaitForThread() {
    CriticalSection lk(threadLock);
    if (thread != nullptr) {
      if (stopEvent != nullptr) OsUserSetEvent(stopEvent);
      if (OsUserIsCurrentThreadEqual(threadId)) return false;
      OsUserWaitForThread(thread, OS_INFINITE);
      OsUserCloseThreadHandle(thread);
      thread = nullptr;
      threadId = pthread_t{};
    }
    if (readEvent != nullptr) OsUserDeleteEvent(readEvent);
    if (stopEvent != nullptr) OsUserDeleteEvent(stopEvent);
    readEvent = stopEvent = nullptr;
    return true;
  }

  OS_USER_EVENT_HANDLE readEvent = nullptr;
  OS_USER_EVENT_HANDLE stopEvent = nullptr;
  HANDLE thread = nullptr;
  pthread_t threadId{};
  uint32_t anyPort = 0;
  // Guards the connected flag, the closing flag and the channels between AmsDisconnect and the
  // receive thread.
  OS_USER_CRITICAL_SECTION connLock;
  // A disconnect has begun: the port still sends (the answers of the frames its receive thread
  // still handles) until the thread has ended and the disconnect drops the channels.
  bool closing = false;
  // Guards the thread handle and the two events.
  OS_USER_CRITICAL_SECTION threadLock;
  // Held shared by AmsSend while it uses the send channel, exclusively by whoever sets or frees
  // it.
  std::shared_mutex sendLock;
  // Whether sends may take the send lock at all. A reader-preferring lock is never free while
  // several threads keep sending; closing this first lets the sends already inside finish and
  // no new one begin, so that a disconnect gets the lock within one send of each thread.
  std::atomic<bool> sendOpen{false};

  std::unique_lock<std::shared_mutex> CloseSends() {
    sendOpen.store(false);
    return std::unique_lock<std::shared_mutex>(sendLock);
  }
};

CAmsR3Port::CAmsR3Port(uint16_t port, int connect, const char* name, uint32_t flags)
    : CAmsPort(port, name, AMSPORT_TYPE_R3, flags | AMSPORT_FLAG_R3),
      m_stop(0),
      m_impl(new CAmsR3PortImpl),
      m_recvChannel(nullptr),
      m_sendChannel(nullptr),
      m_bufferSize(0),
      m_portEnabled(0) {
  m_impl->anyPort = port == 0 ? 1 : 0;
  AmsConnectOnConstruction(connect);
}

CAmsR3Port::~CAmsR3Port() {
  CAmsR3Port::AmsDisconnect();
  delete m_impl;
}

void CAmsR3Port::AmsConnectOnConstruction(int connect) {
  if (IsMvOsUmRuntime()) {
    AmsNetId_ id;
    bool ok = GetMvOsUmRuntimeNetId(id);
    if (ok) SetOwnNetId(id);
    if (connect && ok)
      CAmsR3Port::AmsConnect(0xFFFF, AMS_R3PORT_BUFFER_SIZE, AMS_R3PORT_QUEUE_SIZE);
  } else if (connect) {
    CAmsR3Port::AmsConnect(0xFFFF, AMS_R3PORT_BUFFER_SIZE, AMS_R3PORT_QUEUE_SIZE);
  }
}

int CAmsR3Port::AmsConnect(uint16_t port, uint32_t bufferSize, uint32_t queueSize) {
  {
    CriticalSection lk(m_impl->connLock);
    if (m_connected) {
      SetLastError(AMSERR_ALREADY_CONNECTED);
      return 0;
    }
  }
  // A receive thread that ended, or is ending, on its own (router gone, port removed, an earlier
  // disconnect from its own handler) is collected first. The receive thread itself cannot
  // connect again while it still runs.
  if (!m_impl->WaitForThread()) {
    SetLastError(AMSERR_ALREADY_CONNECTED);
    return 0;
  }

  if (port == 0) {
    m_impl->anyPort = 1;
    SetOwnPort(0);
  } else if (port != 0xFFFF) {
    m_impl->anyPort = 0;
    SetOwnPort(port);
  }
  uint16_t chosen = m_impl->anyPort ? 0 : OwnAddr().port;
  AmsRegisterR3PortIn reg(chosen, m_name, chosen != 0 ? 1 : 0, 0, static_cast<uint16_t>(queueSize),
                          static_cast<uint32_t>(m_type), m_flags);

  m_bufferSize = bufferSize;
  m_stop = 0;
  {
    CriticalSection lk(m_impl->threadLock);
    m_impl->readEvent = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
    m_impl->stopEvent = OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr);
  }
  auto fail = [&](uint32_t error, CDrvControl* recv, CDrvControl* send) {
    CloseChannel(send);
    CloseChannel(recv);
    m_impl->WaitForThread();  // closes the events
    SetLastError(error);
    return 0;
  };
  if (m_impl->readEvent == nullptr || m_impl->stopEvent == nullptr)
    return fail(AMSERR_NO_MEMORY, nullptr, nullptr);

  CDrvControl* recv = NewChannel(m_flags);
  if (recv == nullptr || recv->OpenRouter(1) != 0) {
    delete recv;
    return fail(AMSERR_ROUTER_CHANNEL, nullptr, nullptr);
  }
  CDrvControl* send = NewChannel(m_flags);
  if (send == nullptr || send->OpenRouter(0) != 0) {
    delete send;
    return fail(AMSERR_ROUTER_CHANNEL, recv, nullptr);
  }

  AmsNetId_ routerId;
  routerId.Clear();
  unsigned returned = 0;
  if (send->IoControl(AMS_ROUTER_GET_NETID, nullptr, 0, &routerId, sizeof(routerId), &returned,
                      nullptr) != 0)
    return fail(AMSERR_ROUTER_CHANNEL, recv, send);
  if (routerId != OwnAddr().netId) {
    if (IsMvOsUmRuntime()) {
      AmsNetId_ id;
      if (GetMvOsUmRuntimeNetId(id)) SetOwnNetId(id);
    } else {
      SetOwnNetId(routerId);
    }
    if (routerId != OwnAddr().netId) return fail(AMSERR_ROUTER_NETID, recv, send);
  }

  AmsRegisterR3PortOut out = {0, 0};
  if (recv->IoControl(AMS_ROUTER_REGISTER_PORT, &reg, sizeof(reg), &out, sizeof(out), &returned,
                      nullptr) != 0)
    return fail(AMSERR_ROUTER_CHANNEL, recv, send);
  if (out.result == AMS_REGISTER_NOT_ACTIVE)
    m_portEnabled = 0;
  else if (out.result == 0)
    m_portEnabled = 1;
  else
    return fail(out.result, recv, send);
  SetOwnPort(out.port);
  m_queueSize.store(static_cast<uint16_t>(queueSize), std::memory_order_relaxed);

  // The send channel registers the same port for its side; its answer is not needed.
  AmsRegisterR3PortIn sendReg = reg;
  sendReg.flags |= AMSPORT_FLAG_SEND_SIDE;
  sendReg.port = out.port;
  sendReg.usePort = out.port != 0 ? 1 : 0;
  AmsRegisterR3PortOut sendOut = {0, 0};
  send->IoControl(AMS_ROUTER_REGISTER_PORT, &sendReg, sizeof(sendReg), &sendOut, sizeof(sendOut),
                  &returned, nullptr);

  // Reading ahead needs a read that does not wait; only a router that gives the complete,
  // signed answer offers it, any other answer leaves the waiting read.
  m_readAhead = false;
  if (m_readAheadWanted) {
    uint32_t answer[2] = {0, 0};
    unsigned n = 0;
    static_assert(sizeof(answer) == AMS_ROUTER_READ_MODES_ANSWER_SIZE);
    if (recv->IoControl(static_cast<int>(AMS_ROUTER_READ_MODES), nullptr, 0, answer, sizeof(answer),
                        &n, nullptr) == 0 &&
        n == sizeof(answer) && answer[0] == AMS_ROUTER_READ_MODES_SIGNATURE &&
        (answer[1] & ~AMS_ROUTER_READ_MODES_KNOWN) == 0 &&
        (answer[1] & AMS_ROUTER_READ_MODE_NO_WAIT) != 0)
      m_readAhead = true;
  }

  {
    CriticalSection lk(m_impl->connLock);
    auto sl = m_impl->CloseSends();
    m_recvChannel = recv;
    m_sendChannel = send;
    SetConnected(1);
    m_impl->sendOpen.store(true);
  }

  HANDLE thread = nullptr;
  pthread_t threadId{};
  if (CreateReceiveThread(0, AmsR3PortThread, this, 2, &thread, &threadId, TRUE) != 0 ||
      thread == nullptr) {
    // A port that cannot receive is not connected: take the registration back.
    AmsRegisterR3PortIn unreg(OwnAddr().port, nullptr, 0, 1, 0);
    AmsRegisterR3PortOut unregOut = {0, 0};
    recv->IoControl(AMS_ROUTER_REGISTER_PORT, &unreg, sizeof(unreg), &unregOut, sizeof(unregOut),
                    &returned, nullptr);
    DropChannels();
    m_portEnabled = 0;
    m_impl->WaitForThread();
    SetLastError(AMSERR_NO_MEMORY);
    return 0;
  }
  {
    CriticalSection lk(m_impl->threadLock);
    m_impl->thread = thread;
    m_impl->threadId = threadId;
  }
  OsUserThreadResume(thread);
  return 1;
}

void CAmsR3Port::DropChannels() {
  CDrvControl* recv;
  CDrvControl* send;
  {
    CriticalSection lk(m_impl->connLock);
    auto sl = m_impl->CloseSends();
    recv = m_recvChannel;
    send = m_sendChannel;
    m_recvChannel = m_sendChannel = nullptr;
    SetConnected(0);
    m_impl->closing = false;
  }
  CloseChannel(send);
  CloseChannel(recv);
}

int CAmsR3Port::AmsDisconnect() {
  bool wasConnected;
  {
    CriticalSection lk(m_impl->connLock);
    wasConnected = m_connected != 0 && !m_impl->closing;
    if (wasConnected) m_impl->closing = true;
  }
  if (!wasConnected) {
    m_impl->WaitForThread();
    return 0;
  }
  // The port stays connected for sending until its receive thread has ended: a request that the
  // thread reads or handles now still gets its answer out. Only the receive side stops here.
  m_stop = 1;
  if (m_sendChannel == nullptr) {
    DropChannels();
    return 0;
  }

  // Unregistering wakes a reader blocked on the port.
  AmsRegisterR3PortIn unreg(OwnAddr().port, nullptr, 0, 1, 0);
  AmsRegisterR3PortOut out = {0, 0};
  unsigned returned = 0;
  m_recvChannel->IoControl(AMS_ROUTER_REGISTER_PORT, &unreg, sizeof(unreg), &out, sizeof(out),
                           &returned, nullptr);
  m_impl->WaitForThread();
  DropChannels();
  return 1;
}

void CAmsR3Port::AmsOnSystemStartStop(int) {}

void CAmsR3Port::AmsOnSystemRemoved() {}

bool CAmsR3Port::AmsPortEnabled() { return m_portEnabled.load() != 0; }

bool CAmsR3Port::AmsPortConnected() { return __atomic_load_n(&m_connected, __ATOMIC_ACQUIRE) != 0; }

uint32_t CAmsR3Port::AmsGetLastError() { return __atomic_load_n(&m_lastError, __ATOMIC_ACQUIRE); }

void CAmsR3Port::SetLastError(uint32_t error) {
  __atomic_store_n(&m_lastError, error, __ATOMIC_RELEASE);
}

void CAmsR3Port::SetConnected(uint32_t connected) {
  __atomic_store_n(&m_connected, connected, __ATOMIC_RELEASE);
}

bool CAmsR3Port::AmsSend(AmsCmd* frame) {
  // A port being disconnected (or not connected) takes no new sends.
  if (!m_impl->sendOpen.load()) {
    SetLastError(AMSERR_NOT_CONNECTED);
    return false;
  }
  std::shared_lock<std::shared_mutex> sl(m_impl->sendLock);
  if (!m_connected) {
    SetLastError(AMSERR_NOT_CONNECTED);
    return false;
  }
  if (!AmsPortEnabled()) {
    SetLastError(AMSERR_PORT_DISABLED);
    return false;
  }
  if (m_sendChannel == nullptr) return false;
  uint64_t length = sizeof(AmsHead) + static_cast<uint64_t>(frame->head.cbData);
  if (length > AMS_MAX_FRAME_SIZE) {
    SetLastError(AMSERR_ROUTER_CHANNEL);
    return false;
  }
  unsigned written = 0;
  if (m_sendChannel->Write(frame, static_cast<unsigned>(length), &written, nullptr) != 0) {
    SetLastError(AMSERR_ROUTER_CHANNEL);
    return false;
  }
  if (written == 0) {
    SetLastError(AMSERR_WRITE_NO_BYTES);
    return false;
  }
  return true;
}

void CAmsR3Port::AmsReceive(AmsCmd* frame) { AmsDispatch(frame); }

void CAmsR3Port::AmsDispatch(AmsCmd* frame) {
  uint16_t cmd = frame->head.cmdId;
  bool system = (frame->head.stateFlags & AMSCMDSF_SYSCMD) != 0;
  if (!system) {
    if (cmd == AMS_CMD_SYSTEM_START) {
      cmd = AMS_SYSCMD_START;
      system = true;
    } else if (cmd == AMS_CMD_SYSTEM_STOP) {
      cmd = AMS_SYSCMD_STOP;
      system = true;
    }
  }
  if (system) {
    switch (cmd) {
      case AMS_SYSCMD_STOP:
        m_portEnabled = 0;
        AmsOnSystemStartStop(0);
        break;
      case AMS_SYSCMD_START:
        m_portEnabled = 1;
        AmsOnSystemStartStop(1);
        break;
      case AMS_SYSCMD_REMOVED:
        AmsOnSystemRemoved();
        m_portEnabled = 0;
        break;
      default: break;
    }
    return;
  }
  if (frame->head.errCode == AMSERR_NOT_HANDLED) return;
  AmsCmd* answer = AmsAlloc(sizeof(AmsHead));
  if (answer == nullptr) return;
  AmsCopyHeadAndSwitchTarget(answer, frame);
  answer->head.errCode = AMSERR_NOT_HANDLED;
  answer->head.cbData = 0;
  (void)AmsSend(answer);  // a refusal that cannot be sent is not refused again
  AmsFree(answer);
}

AmsCmd* CAmsR3Port::AmsAlloc(int size) {
  if (size <= 0) return nullptr;
  return static_cast<AmsCmd*>(std::malloc(static_cast<size_t>(size)));
}

void CAmsR3Port::AmsFree(AmsCmd* frame) { std::free(frame); }

// ---- receive thread ----

DWORD MV_MSABI CAmsR3Port::AmsR3PortThread(LPVOID port) {
  // The thread-local mark is set in ReceiveLoop: thread-local access in a function of the
  // Microsoft calling convention is not reliable in a shared library.
  static_cast<CAmsR3Port*>(port)->ReceiveLoop();
  return 0;
}

bool CAmsR3Port::AmsMoreFollows() const { return t_receivingPort == this && m_moreFollows; }

bool CAmsR3Port::OnReceiveThread() const { return t_receivingPort == this; }

void CAmsR3Port::Pause() {
  OS_USER_EVENT_HANDLE stop = m_impl->stopEvent;
  if (stop != nullptr)
    OsUserWaitForEvent(stop, AMS_R3PORT_READ_RETRY_MS);
  else
    OsUserSleep(AMS_R3PORT_READ_RETRY_MS);
}

bool CAmsR3Port::ReadOnce(void* buffer, unsigned size, unsigned* got, _OVERLAPPED* ov, bool* end) {
  *got = 0;
  DWORD rc = m_recvChannel->Read(buffer, size, got, ov);
  if (rc == DRV_IO_PENDING) {
    if (m_recvChannel->GetOverlappedResult(ov, got, 0) == 0) {
      *end = true;
      return false;
    }
  } else if (rc != 0) {
    Pause();
    return false;
  }
  // A frame taken off the queue while the port stops is still handled: the router refuses only
  // what it still holds when the port unregisters, so nobody else would answer this one.
  if (m_stop && *got < sizeof(AmsHead)) {
    *end = true;
    return false;
  }
  return true;
}

void CAmsR3Port::DeliverNotice(uint16_t cmd, uint32_t dataLength) {
  // The start notice carries 8 data bytes without defined content; they are readable (zero).
  alignas(AmsHead) uint8_t notice[sizeof(AmsHead) + 8] = {};
  AmsCmd* frame = reinterpret_cast<AmsCmd*>(notice);
  AmsMakeHead(frame->head, cmd, static_cast<int>(dataLength), OwnAddr(), 0, 0,
              AMSCMDSF_SYSCMD);
  AmsReceive(frame);
}

unsigned CAmsR3Port::ReadAhead(void* buffer, unsigned size, const _OVERLAPPED* ov) {
  if (m_stop) return 0;
  _OVERLAPPED now = *ov;
  now.Offset |= AMS_ROUTER_READ_NO_WAIT;
  unsigned got = 0;
  if (m_recvChannel->Read(buffer, size, &got, &now) != 0) return 0;
  return got;
}

namespace {
// A receive buffer: `size` bytes are offered to each read; the memory behind it may be larger.
struct ReceiveBuffer {
  uint8_t* data = nullptr;
  unsigned size = 0;
  unsigned capacity = 0;
};

// Memory a receive thread keeps after a frame larger than the normal buffer. Every pass still
// reads with the normal size (a larger frame is announced by its size and read again), but a
// stream of large frames (a file read in 64 KiB chunks) then grows the buffer without asking
// the allocator each time; beyond this the memory goes back as well.
constexpr unsigned kKeptReceiveBuffer = 256u * 1024u;

// Back to the normal size after a frame larger than it.
void ShrinkBuffer(ReceiveBuffer& b, unsigned normal) {
  if (b.data == nullptr) return;
  b.size = normal;
  if (b.capacity <= kKeptReceiveBuffer) return;
  auto* smaller = static_cast<uint8_t*>(std::realloc(b.data, normal));
  if (smaller != nullptr) {
    b.data = smaller;
    b.capacity = normal;
  }
}

// Enlarges the buffer for a frame of `need` bytes; false when no memory is left.
bool GrowBuffer(ReceiveBuffer& b, unsigned need) {
  if (need > b.capacity) {
    auto* larger = static_cast<uint8_t*>(std::realloc(b.data, need));
    if (larger == nullptr) return false;
    b.data = larger;
    b.capacity = need;
  }
  b.size = need;
  return true;
}
}  // namespace

void CAmsR3Port::ReceiveLoop() {
  t_receivingPort = this;
  if (m_throughputWanted) OsUserThreadPreferThroughput();
  struct Unmark {
    ~Unmark() { t_receivingPort = nullptr; }
  } unmark;
  const unsigned normal = m_bufferSize < sizeof(AmsHead) ? sizeof(AmsHead) : m_bufferSize;
  ReceiveBuffer cur{static_cast<uint8_t*>(std::malloc(normal)), normal, normal};
  if (cur.data == nullptr) {
    SetLastError(AMSERR_NO_MEMORY);
    return;
  }
  // The second buffer takes the frame read ahead while the first one's frame is handled.
  ReceiveBuffer next;
  if (m_readAhead) next = {static_cast<uint8_t*>(std::malloc(normal)), normal, normal};
  const bool ahead = next.data != nullptr;
  _OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  ov.Offset = OwnAddr().port;
  ov.hEvent = m_impl->readEvent;

  unsigned got = 0;
  // cur holds a result read ahead, not handled yet: it is handled even when the port stops,
  // since the frame before it was handed on as "more follows".
  bool held = false;
  while (held || !m_stop) {
    bool end = false;
    if (m_throughputWanted) {
      OsUserThreadCountWork(1);  // the frame of the last pass
      OsUserThreadReviewThroughput();
    } else
      OsUserThreadReviewShare();
    if (!held) {
      ShrinkBuffer(cur, normal);
      ShrinkBuffer(next, normal);
      if (!ReadOnce(cur.data, cur.size, &got, &ov, &end)) {
        if (end) break;
        continue;
      }
    }
    held = false;
    if (got == 4) {
      // The next frame is larger than the buffer: its size is in the first four bytes.
      uint32_t need;
      std::memcpy(&need, cur.data, sizeof(need));
      if (need <= cur.size || need > AMS_MAX_FRAME_SIZE || !GrowBuffer(cur, need)) {
        Pause();
        continue;
      }
      if (!ReadOnce(cur.data, cur.size, &got, &ov, &end)) {
        if (end) break;
        continue;
      }
      if (got == 4) continue;  // yet larger: the next pass grows again
    }
    switch (got) {
      case 0: continue;
      case 1: SetLastError(AMSERR_ROUTER_ENDED_READS); break;
      case 2: DeliverNotice(AMS_SYSCMD_STOP, 0); continue;
      case 3: DeliverNotice(AMS_SYSCMD_START, 8); continue;
      case 5: {
        DeliverNotice(AMS_SYSCMD_REMOVED, 0);
        m_portEnabled = 0;
        // Checked and dropped under one hold of the lock, so that a disconnect on another
        // thread either finds the port still connected (and uses the channels while this thread
        // waits) or not connected at all.
        CriticalSection lk(m_impl->connLock);
        if (m_connected && !m_impl->closing) DropChannels();
        break;
      }
      default: {
        // Fewer bytes than a header are no frame: nothing of a header was read.
        if (got < sizeof(AmsHead)) continue;
        AmsCmd* frame = reinterpret_cast<AmsCmd*>(cur.data);
        if (sizeof(AmsHead) + static_cast<uint64_t>(frame->head.cbData) != got) {
          frame->head.cbData = 0;
          frame->head.errCode = AMSERR_BAD_FRAME_LENGTH;
        }
        unsigned nextGot = ahead ? ReadAhead(next.data, next.size, &ov) : 0;
        m_moreFollows = nextGot >= sizeof(AmsHead);
        AmsReceive(frame);
        m_moreFollows = false;
        if (nextGot != 0) {
          std::swap(cur, next);
          got = nextGot;
          held = true;
        }
        continue;
      }
    }
    break;  // 1 and 5 end the thread
  }
  std::free(next.data);
  std::free(cur.data);
}

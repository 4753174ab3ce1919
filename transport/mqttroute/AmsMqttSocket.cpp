// The MQTT route connection itself: construction and defaults, the send thread with the
// connection state machine (reconnect delay, TLS, CONNECT/CONNACK, keep-alive), the request and
// acknowledgement queues, the table of packets waiting for acknowledgement and their
// retransmission, the receive thread, and closing. The modes are in AmsMqttSocketMqtt.cpp,
// AmsMqttSocketJson.cpp and AmsMqttSocketEtherCat.cpp.
#include "transport/mqttroute/AmsMqttSocket.h"

#include <fcntl.h>
#include <mbedtls/error.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ams/registry/MvRegistry.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserClock.h"
#include "platform/OsUserSysCall.h"
#include "platform/OsUserThread.h"
#include "platform/OsUserWakeFd.h"
#include "transport/mqtt/MqttCodec.h"

namespace {
constexpr DWORD kKeyRead = 0x20019;
// Pauses before the next connection attempt: after a failed attempt or a lost connection, and
// after a failed TLS handshake.
constexpr uint32_t kReconnectMs = 2000;
constexpr uint32_t kTlsFailureMs = 4000;
// How long CloseSocket on another thread waits for the send thread to close the connection.
constexpr int kCloseWaitMs = 3000;
// How long ShutdownCommunication waits for the threads before it shuts the socket down.
constexpr int kShutdownWaitMs = 3000;
// How long a producer waits for a slot of a full queue while the connection is up.
constexpr int kQueueWaitMs = 3000;

// Deadlines are tick counts that are never 0 once set.
uint32_t Deadline(uint32_t at) { return at == 0 ? 1 : at; }
bool Passed(uint32_t deadline) {
  return static_cast<int32_t>(OsUserGetTickCount() - deadline) >= 0;
}
// Milliseconds from the tick `now` until a deadline, 0 once it has passed.
int Until(uint32_t deadline, uint32_t now) {
  int32_t left = static_cast<int32_t>(deadline - now);
  return left > 0 ? left : 0;
}
}  // namespace

const CAmsMqttSocket_SMqttMode CAmsMqttSocket_MqttModes[3] = {
    {MqttModeMqtt, "Mqtt", false},
    {MqttModeJson, "Json", false},
    {MqttModeEtherCat, "EtherCAT", true},
};

const CAmsMqttSocket_SMqttMode* MqttModeOfElement(const char* element) {
  if (!element) return nullptr;
  for (const auto& m : CAmsMqttSocket_MqttModes)
    if (strcmp(m.element, element) == 0) return &m;
  return nullptr;
}

bool LogEvent(uint32_t failures) { return failures <= 3 || failures == 20 || failures == 100; }

CAmsMqttSocket::CAmsMqttSocket(IAmsSocketOwner* owner, bool tls, const AmsNetId_& netId,
                               const char* address)
    : CAmsTcpSocket(owner, tls, netId, address), m_brokerAddress(address ? address : "") {
  SetTransportKind(MV_TRANSPORT_MQTT);
  m_keepAlive = 60;
  // Incoming packets stay bounded: a broker client must not make the daemon allocate without
  // limit.
  m_maxMessageSize = MV_MQTT_MAX_MESSAGE;
  snprintf(m_ownNetId, sizeof(m_ownNetId), "%d.%d.%d.%d.%d.%d", netId.b[0], netId.b[1], netId.b[2],
           netId.b[3], netId.b[4], netId.b[5]);
  m_defaultTransportNetId.Clear();
  HKEY key = nullptr;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0, kKeyRead,
                      &key) == 0) {
    BYTE value[6];
    DWORD size = sizeof(value), type = 0;
    if (OsRegQueryValueExA(key, "DefaultTransportAmsNetId", nullptr, &type, value, &size) == 0 &&
        size == sizeof(value))
      memcpy(m_defaultTransportNetId.b, value, sizeof(value));
    OsRegCloseKey(key);
  }
  // The broker's name is what its certificate is checked against.
  if (tls && address) SetTlsName(address);
  m_threadWake = OsUserWakeFdCreate();
}

CAmsMqttSocket::~CAmsMqttSocket() {
  // The router must not hand this connection frames while it goes.
  AmsDisconnect();
  ShutdownCommunication();
  DropQueues(false);
  OsUserWakeFdClose(m_threadWake);
}

bool CAmsMqttSocket::Start() {
  if (m_sendThread.joinable() || m_receiveThread.joinable()) return false;
  m_stopReceiving = 0;
  m_stopSending = 0;
  m_abortConnect = false;
  OsUserWakeFdDrain(m_threadWake);
  {
    std::lock_guard<std::mutex> lk(m_rxLock);
    m_rxEnded = false;
    m_rxIdle = true;
  }
  try {
    m_receiveThread = std::thread([this] { ReceiveThread(); });
    m_sendThread = std::thread([this] { SendThread(); });
  } catch (...) {
    ShutdownCommunication();
    return false;
  }
  return true;
}

void CAmsMqttSocket::Log(uint16_t type, const std::string& text1, const char* text2,
                         const char* text3) {
  if (m_owner) m_owner->LogEvent(type, MV_MQTT_EVENT_ID, text1.c_str(), text2, text3);
}

AmsNetId_ CAmsMqttSocket::GetRemoteAmsNetId() {
  AmsNetId_ id;
  id.Clear();
  return id;
}

void CAmsMqttSocket::InitMqtt5(pugi::xml_node) { m_protocolLevel = 5; }

void CAmsMqttSocket::InitSdo(pugi::xml_node node) {
  pugi::xml_node n = node.child("NetId");
  const char* text = n.text().as_string();
  AmsNetId_ id;
  id = text;
  SetRouteNetId(id);
}

// ---- queues ----

HRESULT CAmsMqttSocket::Enqueue(Queue& q, _MqttSendEntry* entry) {
  {
    // Producers are serialised, so two of them never fill the same slot.
    std::unique_lock<std::mutex> lk(m_wakeLock);
    // A full queue holds its producer, up to a bound, while the connection is up and the send
    // thread empties it: the receive thread reads many packets at once, and a burst of
    // publications must not lose their acknowledgements (a broker delivers nothing more once
    // enough of them are missing), nor a burst of frames their publications. Without a
    // connection the queue is not emptied, and a full one refuses at once.
    auto full = [&] { return q.write.load() - q.read.load() >= kQueueSize; };
    if (full() && m_state.load() == MqttLinkState::Connected &&
        m_sendThreadId.load() != std::this_thread::get_id())
      OsUserWaitFor(m_roomCv, lk, kQueueWaitMs, [&] {
        return !full() || m_stopSending.load() || m_state.load() != MqttLinkState::Connected;
      });
    if (m_stopSending.load()) return MQTT_E_FAIL;
    uint32_t w = q.write.load();
    if (w - q.read.load() >= kQueueSize) return MQTT_E_NO_MORE_HANDLES;
    q.slots[w % kQueueSize] = entry;
    q.write.store(w + 1);
    m_wake = true;
  }
  m_wakeCv.notify_one();
  return 0;
}

void CAmsMqttSocket::WakeSendThread() {
  {
    std::lock_guard<std::mutex> lk(m_wakeLock);
    m_wake = true;
  }
  m_wakeCv.notify_one();
}

void CAmsMqttSocket::NotifyRoom() {
  { std::lock_guard<std::mutex> lk(m_wakeLock); }
  m_roomCv.notify_all();
}

void CAmsMqttSocket::NotifyStateWaiters() {
  { std::lock_guard<std::mutex> lk(m_rxLock); }
  m_rxCv.notify_all();
}

void CAmsMqttSocket::SetState(MqttLinkState state) {
  if (m_state.load() == state) return;
  {
    std::lock_guard<std::mutex> lk(m_rxLock);
    m_state = state;
  }
  m_rxCv.notify_all();
  // Producers that wait for a slot stop waiting once the queues are no longer emptied.
  NotifyRoom();
}

HRESULT CAmsMqttSocket::SendMqttEntry(_MqttSendEntry* entry) {
  // On the send thread the packet goes out at once.
  if (m_sendThreadId.load() == std::this_thread::get_id()) {
    MqttAddRefEntry(entry);
    HRESULT hr = SendMqttMessage(entry);
    if (hr < 0) return hr;  // the client core drops the extra reference
    std::lock_guard<std::mutex> lk(m_pendingLock);
    MqttReleaseEntry(entry);
    return hr;
  }
  return Enqueue(m_requestQueue, entry);
}

// The send thread no longer looks at its queues every few milliseconds, so an acknowledgement
// wakes it as a request does.
HRESULT CAmsMqttSocket::RespondMqttEntry(_MqttSendEntry* entry) {
  return Enqueue(m_ackQueue, entry);
}

void CAmsMqttSocket::DropQueues(bool requestsOnly) {
  for (Queue* q : {&m_requestQueue, &m_ackQueue}) {
    if (requestsOnly && q == &m_ackQueue) continue;
    std::lock_guard<std::mutex> lk(m_wakeLock);
    for (uint32_t r = q->read.load(); r != q->write.load(); ++r) {
      _MqttSendEntry*& slot = q->slots[r % kQueueSize];
      if (slot) MqttReleaseEntry(slot);
      slot = nullptr;
    }
    q->read.store(q->write.load());
  }
}

size_t CAmsMqttSocket::PendingCount() {
  std::lock_guard<std::mutex> lk(m_pendingLock);
  return m_pending.size();
}

void CAmsMqttSocket::RemoveFromPendingMap(uint16_t packetId, bool) {
  std::lock_guard<std::mutex> lk(m_pendingLock);
  auto it = m_pending.find(packetId);
  if (it == m_pending.end()) return;
  MqttReleaseEntry(it->second.entry);
  m_pending.erase(it);
}

// ---- writing to the broker ----

HRESULT CAmsMqttSocket::MqttSendInternal(char* data, uint32_t length, _MqttSendEntry*, int) {
  if (CTlsSocket::IsTls()) return TlsWrite(data, static_cast<int>(length)) ? 0 : MQTT_E_FAIL;
  uint32_t done = 0;
  while (done < length) {
    int n = TrackedSend(data + done, length - done);
    if (n <= 0) return MQTT_E_FAIL;
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

HRESULT CAmsMqttSocket::SendMqttMessage(_MqttSendEntry* entry) {
  uint8_t* p = MqttEntryPacket(entry);
  const uint32_t size = MqttEntryPacketSize(entry);
  const uint8_t type = p[0] >> 4;
  const uint8_t qos = (p[0] >> 1) & 3;
  HRESULT hr;
  if ((type == MQTT_PUBLISH && qos > 0) || type == MQTT_SUBSCRIBE || type == MQTT_UNSUBSCRIBE) {
    uint32_t at = SizeofMqttHeader(reinterpret_cast<_MqttHeader*>(p));
    if (type == MQTT_PUBLISH && at + 2 <= size) at += 2 + (uint32_t(p[at]) << 8 | p[at + 1]);
    if (at + 2 > size) {
      hr = MQTT_E_INVALID_DATA;
    } else {
      p[at] = uint8_t(m_nextPacketId >> 8);
      p[at + 1] = uint8_t(m_nextPacketId);
      // Into the table before it is sent, so that an acknowledgement that arrives at once
      // finds it.
      MqttAddRefEntry(entry);
      {
        std::lock_guard<std::mutex> lk(m_pendingLock);
        auto it = m_pending.find(m_nextPacketId);
        if (it != m_pending.end()) MqttReleaseEntry(it->second.entry);
        // MQTT 5 resends only on a new connection (the state machine makes these due), MQTT 3.1.1
        // also every second on a live one.
        const uint32_t wait = IsMqtt5() ? 0x7FFFFFFFu : 1000u;
        m_pending[m_nextPacketId] = {entry, Deadline(OsUserGetTickCount() + wait)};
      }
      m_nextPacketId = uint16_t(m_nextPacketId == 0xFFFF ? 1 : m_nextPacketId + 1);
      hr = MqttSendInternal(reinterpret_cast<char*>(p), size, entry, 0);
    }
  } else {
    hr = MqttSendInternal(reinterpret_cast<char*>(p), size, entry, 0);
  }
  std::lock_guard<std::mutex> lk(m_pendingLock);
  MqttReleaseEntry(entry);
  return hr;
}

// ---- opening the connection ----

int CAmsMqttSocket::ConnectSocket(int fd, const sockaddr* address, socklen_t length) {
  linger l{0, 0};
  int one = 1;
  OsSys::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  OsSys::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  OsSys::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return OsSys::connect(fd, address, length);
  int rc = OsSys::connect(fd, address, length);
  if (rc != 0 && errno != EINPROGRESS) return -1;
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (rc == 0) return 0;
  // Shutting the connection down wakes the wait; without a wake-up descriptor the flags are
  // looked at every second.
  const int step = m_threadWake >= 0 ? -1 : 1000;
  for (;;) {
    if (m_abortConnect.load() || m_stopSending.load()) return -1;
    int n = OsUserWaitDescriptor(fd, m_threadWake, step, true);
    if (n == OS_WAIT_FD_ERROR) return -1;
    if (n != OS_WAIT_FD_READY) continue;
    // A refused connection also reports the descriptor ready: its error decides.
    int error = 0;
    socklen_t len = sizeof(error);
    if (OsSys::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return -1;
    return 0;
  }
}

bool CAmsMqttSocket::MqttOpenSocket() {
  if (m_brokerAddress.empty()) return false;
  m_reopenReceive = 1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  char port[8];
  snprintf(port, sizeof(port), "%u", m_brokerPort);
  if (getaddrinfo(m_brokerAddress.c_str(), port, &hints, &list) != 0 || !list) return false;
  sockaddr_storage target{};
  socklen_t targetLength = 0;
  for (addrinfo* a = list; a; a = a->ai_next)
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && a->ai_addrlen <= sizeof(target)) {
      memcpy(&target, a->ai_addr, a->ai_addrlen);
      targetLength = a->ai_addrlen;
    }
  freeaddrinfo(list);
  if (targetLength == 0) return false;
  const std::string failure = "CAmsMqttSocket::OpenSocket('" + m_brokerAddress + "'); ";
  int fd = OsSys::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  m_abortConnect = false;
  if (fd < 0) {
    if (::LogEvent(m_failures))
      Log(2, failure + "create socket failed(" + std::to_string(m_failures) + ")\n");
    return false;
  }
  m_unansweredPings = 0;
  sockaddr_storage any{};
  any.ss_family = target.ss_family;
  OsSys::bind(fd, reinterpret_cast<sockaddr*>(&any),
              target.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  if (m_stopSending.load()) {
    if (::LogEvent(m_failures)) Log(2, failure + "failed(" + std::to_string(m_failures) + ")\n");
    OsSys::close(fd);
    return false;
  }
  if (ConnectSocket(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0) {
    OsSys::shutdown(fd, SHUT_RDWR);
    OsSys::close(fd);
    return false;
  }
  *static_cast<CTcpSocket*>(this) = fd;
  Log(0, failure + "succeeded\n");
  return true;
}

// ---- send thread ----

// Each cycle acts on the state and then waits until the state has something to do: the end of
// a reconnect delay, a CONNACK deadline, the next PINGREQ or retransmission, or a wake-up (a
// queued packet, a CONNACK, a lost connection, a close or a stop). It never wakes just to look.
void CAmsMqttSocket::SendThread() {
  m_sendThreadId = std::this_thread::get_id();
  while (!m_stopSending.load()) {
    if (m_reconnectRequest.exchange(false)) {
      if (m_state.load() != MqttLinkState::Idle) SetState(MqttLinkState::Closing);
      if (m_receiveError.exchange(false))
        m_delayMs = kReconnectMs;
      else if (m_closeReason.load() == kMqttCloseSocket ||
               m_closeReason.load() == kMqttCloseTlsRead)
        m_delayMs = kReconnectMs;
    }
    const MqttLinkState before = m_state.load();
    SetState(NextLinkState(before));
    // A new state acts in the next cycle at once (what was queued while connecting goes out as
    // soon as the connection is up).
    // The wait ends at the deadline itself, taken from one reading of the clock: time that
    // passes before the wait begins shortens it instead of moving the deadline.
    const uint64_t now = OsUserClockMs();
    const int wait =
        m_state.load() != before ? 0 : CycleWaitMs(m_state.load(), static_cast<uint32_t>(now));
    std::unique_lock<std::mutex> lk(m_wakeLock);
    if (wait < 0)
      m_wakeCv.wait(lk, [&] { return m_wake; });
    else if (wait > 0)
      OsUserWaitUntil(m_wakeCv, lk, now + static_cast<uint64_t>(wait), [&] { return m_wake; });
    m_wake = false;
  }
  DropQueues(false);
  SetState(MqttLinkState::Closing);
  CloseSocket();
  CMqttClientBase::m_connected = false;
  SetState(MqttLinkState::Idle);
  {
    std::lock_guard<std::mutex> lk(m_rxLock);
    m_sendThreadId = std::thread::id();
  }
  m_rxCv.notify_all();
}

int CAmsMqttSocket::CycleWaitMs(MqttLinkState state, uint32_t now) {
  using S = MqttLinkState;
  switch (state) {
    case S::WaitingToReconnect: return Until(m_reconnectAt, now);
    case S::Idle: return m_connectingEnabled.load() ? 0 : -1;
    case S::AwaitingConnAck: return Until(m_deadline, now);
    case S::Connected: {
      // The next PINGREQ, or an earlier retransmission.
      int wait = m_deadline == 0 ? 0 : Until(m_deadline, now);
      std::lock_guard<std::mutex> lk(m_pendingLock);
      for (auto& [id, info] : m_pending) wait = std::min(wait, Until(info.deadline, now));
      return wait;
    }
    default: return 0;  // opening, closing, TLS handshake and CONNECT go on at once
  }
}

// The transitions of one cycle (only the send thread changes the state).
MqttLinkState CAmsMqttSocket::NextLinkState(MqttLinkState state) {
  using S = MqttLinkState;
  switch (state) {
    case S::WaitingToReconnect: return CountDownReconnectDelay();
    case S::Idle: return m_connectingEnabled.load() ? S::Opening : S::Idle;
    case S::Opening: return OpenConnection();
    case S::Closing: return CloseForReconnect();
    case S::TlsHandshake: return HandshakeTls();
    case S::MqttConnect: return SendConnect();
    case S::AwaitingConnAck: return AwaitConnAck();
    case S::Connected:
      if (SendConnected()) return S::Connected;
      m_closeReason = kMqttCloseSocket;
      return S::Closing;
  }
  return state;
}

// Every ended waiting period counts as a failed attempt (for the log's thinning).
MqttLinkState CAmsMqttSocket::CountDownReconnectDelay() {
  if (!Passed(m_reconnectAt)) return MqttLinkState::WaitingToReconnect;
  m_delayMs = 0;
  m_failures++;
  return MqttLinkState::Idle;
}

MqttLinkState CAmsMqttSocket::WaitToReconnect() {
  m_reconnectAt = Deadline(OsUserGetTickCount() + m_delayMs);
  return MqttLinkState::WaitingToReconnect;
}

// Requests queued for the last connection are dropped; acknowledgements stay.
MqttLinkState CAmsMqttSocket::OpenConnection() {
  DropQueues(true);
  if (MqttOpenSocket())
    return CTlsSocket::IsTls() ? MqttLinkState::TlsHandshake : MqttLinkState::MqttConnect;
  m_closeReason = kMqttCloseSocket;
  m_delayMs = kReconnectMs;
  return WaitToReconnect();
}

MqttLinkState CAmsMqttSocket::CloseForReconnect() {
  CloseSocket();
  CMqttClientBase::m_connected = false;
  MqttLinkState next = m_delayMs > 0 ? WaitToReconnect() : MqttLinkState::Idle;
  m_closeReason = kMqttCloseSocket;
  return next;
}

// A broker whose certificate was not verified (or whose name does not match while the name is
// checked) is refused unless the route allows insecure connections.
MqttLinkState CAmsMqttSocket::HandshakeTls() {
  bool ok = TlsConnect(false);
  if (ok && IsAcceptedWithoutAms()) {
    Log(1,
        "CAmsMqttSocket::TlsConnect('" + m_brokerAddress + "'); broker certificate not verified\n");
    ok = false;
  }
  if (ok) return MqttLinkState::MqttConnect;
  m_delayMs = kTlsFailureMs;
  return MqttLinkState::Closing;
}

MqttLinkState CAmsMqttSocket::SendConnect() {
  m_socketConnected = false;
  CMqttClientBase::m_connected = false;
  if (MqttConnectInternal() < 0) {
    m_delayMs = kReconnectMs;
    return MqttLinkState::Closing;
  }
  m_deadline = Deadline(OsUserGetTickCount() + 5000);
  return MqttLinkState::AwaitingConnAck;
}

// MqttConnected sets the connected flag. MQTT 5 retransmits pending packets only on a new
// connection: they are all due now.
MqttLinkState CAmsMqttSocket::AwaitConnAck() {
  if (m_socketConnected.load()) {
    if (IsMqtt5()) {
      std::lock_guard<std::mutex> lk(m_pendingLock);
      for (auto& [id, info] : m_pending) info.deadline = Deadline(OsUserGetTickCount());
    }
    return MqttLinkState::Connected;
  }
  return Passed(m_deadline) ? MqttLinkState::Closing : MqttLinkState::AwaitingConnAck;
}

bool CAmsMqttSocket::SendConnected() {
  if (m_unansweredPings.load() > 8 || !m_socketConnected.load()) return false;
  bool failed = false;
  if (m_deadline == 0 || Passed(m_deadline)) {
    m_unansweredPings++;
    char ping[2] = {char(0xC0), 0};
    failed = MqttSendInternal(ping, 2, nullptr, 0) < 0;
    m_deadline = Deadline(OsUserGetTickCount() + (m_keepAlive ? m_keepAlive * 500u : 60000u));
  }
  bool took = false;
  while (!failed && !m_stopSending.load()) {
    Queue* q = nullptr;
    if (m_requestQueue.read.load() != m_requestQueue.write.load())
      q = &m_requestQueue;
    else if (m_ackQueue.read.load() != m_ackQueue.write.load())
      q = &m_ackQueue;
    if (!q) break;
    uint32_t r = q->read.load();
    _MqttSendEntry* e = q->slots[r % kQueueSize];
    q->slots[r % kQueueSize] = nullptr;
    q->read.store(r + 1);
    took = true;
    if (e && SendMqttMessage(e) < 0) failed = true;
  }
  if (took) NotifyRoom();
  if (failed) return false;
  // Retransmission of what waits for its acknowledgement. MQTT 5 resends only on a new
  // connection (once per connection); MQTT 3.1.1 every second.
  std::vector<_MqttSendEntry*> again;
  {
    std::lock_guard<std::mutex> lk(m_pendingLock);
    for (auto& [id, info] : m_pending) {
      if (!Passed(info.deadline)) continue;
      if (info.entry->refCount == 1) {
        MqttAddRefEntry(info.entry);
        again.push_back(info.entry);
      }
      info.deadline =
          IsMqtt5() ? 0x7FFFFFFFu + OsUserGetTickCount() : Deadline(OsUserGetTickCount() + 1000);
    }
  }
  for (_MqttSendEntry* e : again) {
    if (!failed) {
      uint8_t* p = MqttEntryPacket(e);
      if ((p[0] >> 4) == MQTT_PUBLISH) p[0] |= 0x08;
      failed = MqttSendInternal(reinterpret_cast<char*>(p), MqttEntryPacketSize(e), e, 0) < 0;
    }
    std::lock_guard<std::mutex> lk(m_pendingLock);
    MqttReleaseEntry(e);
  }
  return !failed;
}

// ---- receive thread ----

void CAmsMqttSocket::SetRxIdle(bool idle) {
  {
    std::lock_guard<std::mutex> lk(m_rxLock);
    m_rxIdle = idle;
  }
  m_rxCv.notify_all();
}

// The socket has been shut down before this wait, so a receive thread reading it stops at once;
// one held elsewhere (handing a received message on) is waited for no longer than a close from
// another thread waits, and finds the descriptor gone when it comes back.
void CAmsMqttSocket::WaitRxIdle() {
  std::unique_lock<std::mutex> lk(m_rxLock);
  OsUserWaitFor(m_rxCv, lk, kCloseWaitMs, [&] { return m_rxIdle || m_rxEnded; });
}

// Only a connection that was up asks for a new one: one lost before its CONNACK is closed by the
// CONNACK's deadline, and one lost after a close or a shutdown leaves connecting as that left it.
void CAmsMqttSocket::ConnectionLost(uint32_t reason) {
  if (m_socketConnected.exchange(false)) {
    m_connectingEnabled = true;
    m_reconnectRequest = true;
  }
  m_closeReason = reason;
  WakeSendThread();
  NotifyStateWaiters();
}

void CAmsMqttSocket::ReceiveThread() {
  OsUserThreadPreferThroughput();
  m_receiveError = false;
  std::vector<char> buffer(CMqttClientBase::kReceiveBufferSize);
  bool lost = false;
  // Without a wake-up descriptor the wait on the socket looks at the flags every 100 ms.
  const int step = m_threadWake >= 0 ? -1 : 100;
  while (!m_stopReceiving.load()) {
    if (m_reopenReceive.exchange(0)) {
      MqttInitReceive();
      lost = false;
    }
    int fd = -1;
    bool use;
    {
      // Until there is a connection to read: the send thread changes the state, opens a socket
      // (reopen) or stops the thread, and says so.
      std::unique_lock<std::mutex> lk(m_rxLock);
      for (;;) {
        OsUserEnterCriticalSection(&m_lock);
        fd = GetDescriptor();
        OsUserLeaveCriticalSection(&m_lock);
        use = m_state.load() >= MqttLinkState::MqttConnect && fd >= 0 && !m_receiveError.load() &&
              !lost;
        m_rxIdle = !use;
        if (use || m_stopReceiving.load() || m_reopenReceive.load()) break;
        m_rxCv.notify_all();
        m_rxCv.wait(lk);
      }
    }
    m_rxCv.notify_all();
    if (!use) continue;
    int n = OsUserWaitDescriptor(fd, m_threadWake, step);
    if (n != OS_WAIT_FD_READY) continue;
    int got;
    if (CTlsSocket::IsTls()) {
      got = TlsReadRaw(buffer.data(), static_cast<int>(buffer.size()));
      if (got == MBEDTLS_ERR_SSL_WANT_READ || got == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (got <= 0) {
        if (got != 0 && got != MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
          char text[101] = {};
          mbedtls_strerror(got, text, sizeof(text));
          Log(2, "CAmsMqttSocket::TlsConnect; ssl read failed\n  ", text, "\n");
        }
        lost = true;
        ConnectionLost(kMqttCloseTlsRead);
        continue;
      }
    } else {
      got = static_cast<int>(OsSys::recv(fd, buffer.data(), buffer.size(), 0));
      if (m_stopReceiving.load()) break;
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        lost = true;
        ConnectionLost(kMqttCloseSocket);
        continue;
      }
    }
    if (CMqttClientBase::OnReceive(buffer.data(), static_cast<uint32_t>(got), 0) < 0) {
      // The send thread closes the connection and opens it again after the delay.
      m_receiveError = true;
      m_reconnectRequest = true;
      WakeSendThread();
    }
  }
  std::lock_guard<std::mutex> lk(m_rxLock);
  m_rxIdle = true;
  m_rxEnded = true;
  m_rxCv.notify_all();
}

// ---- closing ----

int CAmsMqttSocket::CloseSocket() {
  const bool sendThreadRuns = m_sendThread.joinable() && m_sendThreadId.load() != std::thread::id();
  if (sendThreadRuns && m_sendThreadId.load() != std::this_thread::get_id()) {
    // The send thread closes the connection; wait until it has, or a new connection is up,
    // or the thread stops, but never longer than a bounded time: a send thread blocked in a
    // write to a broker that reads nothing must not hold the caller.
    const uint32_t closes = m_closes.load();
    if (m_socketConnected.exchange(false)) {
      m_connectingEnabled = true;
      m_reconnectRequest = true;
      WakeSendThread();
      std::unique_lock<std::mutex> lk(m_rxLock);
      OsUserWaitFor(m_rxCv, lk, kCloseWaitMs, [&] {
        return m_closes.load() != closes || m_socketConnected.load() || m_stopSending.load() ||
               m_sendThreadId.load() == std::thread::id();
      });
    }
    return 0;
  }
  if (CMqttClientBase::m_connected.load() && IsOpen()) {
    if (m_mode == MqttModeMqtt) {
      std::string info = CreateServerInfo(false, m_name, false);
      std::string topic = std::string("/") + m_ownNetId + "/info";
      MqttPublishInternal(topic.c_str(), info.data(), static_cast<uint32_t>(info.size()), 0,
                          !m_noRetain, false, nullptr, nullptr, false);
    }
    MqttDisconnectInternal(nullptr);
    // A grace, not a poll: both packets are written already, and nothing tells when the broker
    // has read them. It lets the broker read them while the connection is still open and end
    // the session as a clean disconnect, without publishing the will. The close below resets a
    // connection that still holds unread bytes, and a broker that meets the reset before it has
    // read the DISCONNECT drops the session as lost.
    OsUserSleep(10);
  }
  CMqttClientBase::m_connected = false;
  m_socketConnected = false;
  OsUserEnterCriticalSection(&m_lock);
  int fd = GetDescriptor();
  if (fd >= 0) OsSys::shutdown(fd, SHUT_RDWR);
  OsUserLeaveCriticalSection(&m_lock);
  if (m_receiveThread.joinable()) WaitRxIdle();
  int r = CAmsTcpSocket::CloseSocket();
  {
    std::lock_guard<std::mutex> lk(m_rxLock);
    m_closes++;
  }
  m_rxCv.notify_all();
  return r;
}

bool CAmsMqttSocket::CloseConnection() {
  ShutdownCommunication();
  return CloseSocket() == 0;
}

void CAmsMqttSocket::ShutdownCommunication() {
  m_connectingEnabled = false;
  {
    std::lock_guard<std::mutex> lk(m_wakeLock);
    m_stopReceiving = 1;
    m_stopSending = 1;
    m_wake = true;
  }
  m_abortConnect = true;
  m_wakeCv.notify_all();
  m_roomCv.notify_all();
  OsUserWakeFdSignal(m_threadWake);
  NotifyStateWaiters();
  // A TLS handshake waits for the broker's bytes without looking at the stop flags; no MQTT
  // session is up yet that an orderly close would end, so shutting the socket down ends the
  // handshake at once instead of after the wait below.
  if (m_state.load() == MqttLinkState::TlsHandshake) {
    OsUserEnterCriticalSection(&m_lock);
    if (GetDescriptor() >= 0) OsSys::shutdown(GetDescriptor(), SHUT_RDWR);
    OsUserLeaveCriticalSection(&m_lock);
  }
  if (m_sendThread.joinable() || m_receiveThread.joinable()) {
    // Normally both end within a few milliseconds; one inside a TLS handshake or a blocked
    // write is woken by shutting the socket down. They are always waited for, so no thread
    // outlives the object.
    auto ended = [&] { return m_sendThreadId.load() == std::thread::id() && m_rxEnded; };
    {
      std::unique_lock<std::mutex> lk(m_rxLock);
      OsUserWaitFor(m_rxCv, lk, kShutdownWaitMs, ended);
    }
    if (!ended()) {
      AbortPendingSend();
      OsUserEnterCriticalSection(&m_lock);
      if (GetDescriptor() >= 0) OsSys::shutdown(GetDescriptor(), SHUT_RDWR);
      OsUserLeaveCriticalSection(&m_lock);
    }
    if (m_receiveThread.joinable()) m_receiveThread.join();
    if (m_sendThread.joinable()) m_sendThread.join();
  }
  m_closeReason = kMqttCloseSocket;
  m_socketConnected = false;
  m_reconnectRequest = false;
  std::lock_guard<std::mutex> lk(m_pendingLock);
  for (auto& [id, info] : m_pending) MqttReleaseEntry(info.entry);
  m_pending.clear();
}

HRESULT CAmsMqttSocket::MqttAutenticationReceived(MqttAuthProperties*) { return MQTT_E_NOTIMPL; }

// ---- what every mode shares ----

void CAmsMqttSocket::InitMqtt(const std::string& name, const std::string& topic,
                              const std::string& clientId, bool cleanSession, bool unidirectional,
                              bool noRetain, bool wildcardWorkaround, uint16_t port,
                              uint32_t keepAlive, uint32_t qos, const std::string& user,
                              const std::string& password, CAmsMqttSocket_EMqttModes mode) {
  m_cleanSession = cleanSession;
  SetUnidirectional(unidirectional);
  m_noRetain = noRetain;
  m_wildcardWorkaround = wildcardWorkaround;
  m_brokerPort = port;
  m_keepAlive = static_cast<uint16_t>(keepAlive);
  m_qos = qos <= 2 ? qos : 0;
  m_mode = mode;
  m_invokeCounter = 0;
  m_name = name;
  m_topic = topic;
  m_userName = user;
  m_clientId = clientId;
  CMqttClientBase::m_password = password;
  if (mode == MqttModeMqtt) PrepareLastWill();
}

void CAmsMqttSocket::MqttConnected() {
  if (!IsMqttConnected()) {
    // A refusing CONNACK ends the attempt; the connection is opened again after the delay.
    Log(1, "CAmsMqttSocket::MqttConnect('", m_brokerAddress.c_str(),
        ("'); refused(" + std::to_string(m_connAckReasonCode) + ")\n").c_str());
    m_closeReason = kMqttCloseSocket;
    m_reconnectRequest = true;
    WakeSendThread();
    return;
  }
  m_socketConnected = true;
  m_closeReason = kMqttCloseNone;
  WakeSendThread();
  NotifyStateWaiters();
  switch (m_mode) {
    case MqttModeMqtt: MqttConnectedMqtt(); break;
    case MqttModeJson: MqttConnectedJson(); break;
    case MqttModeEtherCat: MqttConnectedEtherCat(); break;
  }
  MqttExecuteInternal();
  Log(0, "CAmsMqttSocket::MqttConnect('", m_brokerAddress.c_str(), "); succeeded\n");
}

HRESULT CAmsMqttSocket::MqttMessageReceived(MqttMessage* message) {
  const char* topic = MqttMessageTopic(message);
  if (strncmp(topic, m_topic.c_str(), m_topic.size()) == 0) {
    const char* rest = topic + m_topic.size();
    switch (m_mode) {
      case MqttModeMqtt: ReceivedMqtt(message, rest); break;
      case MqttModeJson: ReceivedJson(message, rest); break;
      case MqttModeEtherCat: ReceivedEtherCat(message, rest); break;
    }
  }
  MqttFreeBlock(message);
  return 0;
}

uint32_t CAmsMqttSocket::Send(AmsCmd* frame) {
  if (!frame) return 0;
  switch (m_mode) {
    case MqttModeMqtt: return SendMqtt(frame);
    case MqttModeJson: return SendJson(frame);
    case MqttModeEtherCat: return SendEtherCat(frame);
  }
  return 0;
}

void CAmsMqttSocket::AnnouncePeer(const AmsNetId_& id, const std::string& name, bool online,
                                  const std::string& gw, AMSPORT_TYPE type, bool republish) {
  if (!m_owner) return;
  bool added = false;
  {
    CRouteListLock lock(m_owner);
    auto& peers = SubRoutes();
    auto it = peers.find(CAmsNetId(id));
    if (online) {
      if (it == peers.end() && !m_owner->ConnectionExists(CAmsNetId(id)) &&
          m_owner->RegisterConnection(CAmsNetId(id), name.c_str(), AmsGetAddr().port,
                                      CTlsSocket::IsTls(), false, type) == 1) {
        AddRoute entry;
        entry.kind = 0;
        entry.name = name;
        entry.netId = AmsNetIdToString(id);
        entry.topic = gw;
        peers[CAmsNetId(id)] = entry;
        added = true;
      }
    } else if (it != peers.end() && it->second.topic == gw) {
      // Only the node or gateway that announced a NetId can take it away again.
      m_owner->UnRegisterConnection(CAmsNetId(id), false);
      peers.erase(it);
    }
  }
  if (added && republish) PublishInfo(false);
}

// The MQTT route connection's writing to the broker and its send thread: the connection state
// machine (reconnect delay, TLS, CONNECT/CONNACK, keep-alive) and the retransmission of packets
// waiting for acknowledgement.
#include <algorithm>

#include "platform/MvAssert.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserClock.h"
#include "platform/OsUserThread.h"
#include "transport/mqtt/MqttCodec.h"
#include "transport/mqttroute/AmsMqttSocket.h"
#include "transport/mqttroute/MqttLinkTicks.h"

using mqtt_link::Deadline;
using mqtt_link::Passed;
using mqtt_link::Until;

namespace {
// Pauses before the next connection attempt: after a failed attempt or a lost connection, and
// after a failed TLS handshake.
constexpr uint32_t kReconnectMs = 2000;
constexpr uint32_t kTlsFailureMs = 4000;
}  // namespace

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
    MV_ASSERT(q->write.load() - r <= kQueueSize);  // the queue never holds more than its bound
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

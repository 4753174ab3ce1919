// The MQTT route connection itself: construction and defaults, the request and acknowledgement
// queues, the table of packets waiting for acknowledgement, and what every mode shares. The
// send thread with the connection state machine is in AmsMqttSocketSend.cpp, opening, the
// receive thread and closing in AmsMqttSocketLink.cpp; the modes are in AmsMqttSocketMqtt.cpp,
// AmsMqttSocketJson.cpp and AmsMqttSocketEtherCat.cpp.
#include "transport/mqttroute/AmsMqttSocket.h"

#include <cstring>

#include "ams/registry/MvRegistry.h"
#include "platform/MvAssert.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserClock.h"
#include "platform/OsUserThread.h"
#include "platform/OsUserWakeFd.h"
#include "transport/mqtt/MqttCodec.h"

namespace {
constexpr DWORD kKeyRead = 0x20019;
// How long a producer waits for a slot of a full queue while the connection is up.
constexpr int kQueueWaitMs = 3000;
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
    MV_ASSERT(w + 1 - q.read.load() <= kQueueSize);  // the queue never holds more than its bound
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

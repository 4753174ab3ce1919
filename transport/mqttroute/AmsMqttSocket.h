// CAmsMqttSocket: a route whose link to the remote side is a connection to an MQTT broker. To
// the connection owner it is one more route connection (an AMS port at the router, in the route
// list, asked to send frames through Send); on the wire it speaks MQTT through the client core
// CMqttClientBase, its second base. It runs two threads of its own: the send thread drives the
// connection state machine (connect, TLS, CONNECT/CONNACK, keep-alive, reconnect), drains the
// request and acknowledgement queues and retransmits unacknowledged packets; the receive thread
// reads the broker's bytes into the client core.
//
// What is published and subscribed depends on the mode: "Mqtt" (AMS frames between nodes of one
// base topic, AmsMqttSocketMqtt.cpp), "Json" (JSON requests to ADS servers,
// AmsMqttSocketJson.cpp) and "EtherCAT" (ADS requests to gateways, AmsMqttSocketEtherCat.cpp).
// Configuration from route files and add-route records is in MqttRoutes.cpp.
//
// Locks: the socket lock (m_lock of the socket) guards the descriptor and the sub-route map
// (peers and gateways); the pending lock guards the pending table and reference drops of send
// entries; the table lock guards the "Json" request and response tables.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "transport/connection/AmsTcpSocket.h"
#include "transport/mqtt/MqttClientBase.h"
#include "transport/routes/AdsSysAddRemote.h"

enum CAmsMqttSocket_EMqttModes : uint32_t {
  MqttModeMqtt = 0,
  MqttModeJson = 1,
  MqttModeEtherCat = 2,
};

// States of the send thread's connection state machine. Their numbers are what the connection
// state reports (GetConnectionState).
enum class MqttLinkState : int32_t {
  WaitingToReconnect = -1,  // counting the reconnect delay down
  Idle = 0,                 // no socket; opens one as soon as connecting is enabled
  Opening = 1,              // opening the TCP connection to the broker
  Closing = 2,              // closing the socket, then waiting or idle
  TlsHandshake = 3,
  MqttConnect = 4,      // sending CONNECT
  AwaitingConnAck = 5,  // until the broker accepts or the deadline passes
  Connected = 6,        // keep-alive, the queues and retransmission
};

// Why the connection was closed last.
enum MqttCloseReason : uint32_t {
  kMqttCloseNone = 0,     // open
  kMqttCloseSocket = 4,   // the socket was closed or failed
  kMqttCloseTlsRead = 8,  // a TLS read failed
};

// One route element kind: its mode, the element name and whether the name comes from the
// attribute "DisplayName" (else "ComputerName").
struct CAmsMqttSocket_SMqttMode {
  CAmsMqttSocket_EMqttModes mode;
  const char* element;
  bool displayName;
};
extern const CAmsMqttSocket_SMqttMode CAmsMqttSocket_MqttModes[3];
// The row of an element name, or null.
const CAmsMqttSocket_SMqttMode* MqttModeOfElement(const char* element);

// A "Json" request that carried an MQTT 5 response topic.
struct SJsonResponse {
  std::string topic;
  std::string correlation;
};

// A pending packet: the send entry (one reference) and its retransmission deadline.
struct _MqttPublishQosInfo {
  _MqttSendEntry* entry = nullptr;
  uint32_t deadline = 0;
};

// Transport type of an MQTT route connection.
constexpr uint32_t MV_TRANSPORT_MQTT = 14;
// Event id of every log line of the MQTT route.
constexpr uint32_t MV_MQTT_EVENT_ID = 90;
// What an MQTT PUBLISH adds to the AMS frame it carries, at most: the fixed header (5 bytes), the
// topic (2 + 65535), the packet identifier (2) and MQTT 5 properties (4 + 65535).
constexpr uint32_t MV_MQTT_PACKET_OVERHEAD = 5 + 2 + 0xFFFF + 2 + 4 + 0xFFFF;
// Largest incoming MQTT packet a route accepts: the largest AMS frame with that overhead, the
// same frame bound as every other transport.
constexpr uint32_t MV_MQTT_MAX_MESSAGE = AMS_MAX_FRAME_SIZE + MV_MQTT_PACKET_OVERHEAD;

// True for the failure counts that are logged: 1 to 3, 20 and 100.
bool LogEvent(uint32_t failures);

// ---- pure helpers of the modes (no connection needed; fuzzed and unit tested) ----
// "Mqtt": the info record of a node (attribute values escaped).
std::string CreateServerInfo(bool online, const std::string& name, bool unidirectional);
// "Mqtt": a rest topic "/a.b.c.d.e.f/info" with six plain decimal numbers; false otherwise.
bool MqttParseInfoTopic(const char* rest, AmsNetId_& netId);
// "Mqtt": an info payload: root "info" with a child "online"; false when malformed.
bool MqttParseInfoRecord(const char* payload, size_t length, std::string& name, bool& online);
// "Json": a target text of a request without properties (MQTT 3.1.1 form) or with properties
// (MQTT 5 form); false when it names no address (or port 0).
bool JsonParseTarget(const std::string& text, bool mqtt5, const AmsNetId_& own, AmsAddr_& out);
// "Json": the answer payload of a ReadWrite response (header and data as received).
bool JsonAnswerPayload(const AmsCmd* frame, std::string& payload);
// "EtherCAT": the SoE IDN text ("S-0-0001").
std::string IntToSoeIdn(uint32_t idn);
// "EtherCAT": the topic of an ADS Read (command 2) or Write (3), empty when unmapped.
std::string EtherCatTopic(const std::string& gw, uint16_t port, uint16_t command, uint32_t group,
                          uint32_t offset, uint32_t length);
// "EtherCAT": a gateway info payload; false when malformed.
bool EtherCatParseInfo(const char* payload, size_t length, std::string& name, bool& online,
                       AmsNetId_& netId);

// The MQTT section of an add-route record.
struct MqttAddRemoteSection {
  uint32_t keepAlive = 60;
  bool cleanSession = false, noRetain = false, wildcardWorkaround = false;
  uint16_t port = 1883;
  uint32_t qos = 0;
  std::string clientId, topic, user, password;
};
// Reads the section's bytes; false when a length reaches beyond them or a text is not
// terminated where its length says.
bool MqttParseAddRemoteSection(const std::vector<uint8_t>& bytes, MqttAddRemoteSection& out);

// The client id of a route element without one: the name, or name + "_" + 4 hex digits of the
// SHA-256 digest of the base topic.
std::string MqttDeriveClientId(const std::string& name, const std::string& topic);

class CAmsMqttSocket : public CAmsTcpSocket, public CMqttClientBase {
 public:
  CAmsMqttSocket(IAmsSocketOwner* owner, bool tls, const AmsNetId_& netId, const char* address);
  ~CAmsMqttSocket() override;

  // Starts the receive and the send thread once the route is configured; the send thread makes
  // its first connection attempt at once.
  bool Start();

  // ---- configuration ----
  virtual void InitMqtt(const std::string& name, const std::string& topic,
                        const std::string& clientId, bool cleanSession, bool unidirectional,
                        bool noRetain, bool wildcardWorkaround, uint16_t port, uint32_t keepAlive,
                        uint32_t qos, const std::string& user, const std::string& password,
                        CAmsMqttSocket_EMqttModes mode);
  virtual void InitMqtt5(pugi::xml_node node);
  virtual void InitSdo(pugi::xml_node node);
  // Applies the MQTT section of an add-route record (mode "Mqtt", the host name as name); false
  // when the record has none or it is malformed.
  virtual bool ParseAdsSysAddRemoteMqtt(const AddRemoteRecord& record);
  void SetBrokerAddress(const std::string& address) { m_brokerAddress = address; }
  // Verifies the broker of a route that has not started yet: dials it once with a TLS handshake
  // and leaves that connection open for the caller to read the broker's certificate and close.
  // 0 when the route would use this broker (see HandshakeTls); a started route answers whether
  // its broker connection stands.
  int VerifyConnected() override;

  // ---- client core ----
  void MqttConnected() override;
  void MqttDisconnected() override {}
  HRESULT SendMqttEntry(_MqttSendEntry* entry) override;
  HRESULT RespondMqttEntry(_MqttSendEntry* entry) override;
  HRESULT MqttMessageReceived(MqttMessage* message) override;
  HRESULT MqttAutenticationReceived(MqttAuthProperties* properties) override;
  HRESULT MqttSendInternal(char* data, uint32_t length, _MqttSendEntry* entry, int flags) override;
  void OnInvalidMessageSizeReceived(uint32_t, uint32_t) override {}
  void OnInvalidPublishMessageReceived(uint32_t, uint32_t) override {}
  void RemoveFromPendingMap(uint16_t packetId, bool fromPubRec) override;

  // ---- route connection ----
  const char* GetDeviceName() override { return "CAmsMqttSocket"; }
  uint32_t Send(AmsCmd* frame) override;
  using CTlsSocket::Send;
  std::string GetTopicString() override { return m_topic; }
  bool CloseConnection() override;
  AmsNetId_ GetRemoteAmsNetId() override;
  bool TlsConnect(bool server) override { return CTlsSocket::TlsConnect(server); }
  const int* TlsGetDefaultCipherSuite() override { return CTlsSocket::TlsGetDefaultCipherSuite(); }
  int CloseSocket() override;
  bool AcceptSocketEnabled() override { return false; }
  bool OnSocketClosed() override { return true; }
  void ShutdownCommunication();

  // ---- state for the owner and tests ----
  CAmsMqttSocket_EMqttModes GetMode() const { return m_mode; }
  const std::string& GetName() const { return m_name; }
  const std::string& GetBrokerAddress() const { return m_brokerAddress; }
  uint16_t GetBrokerPort() const { return m_brokerPort; }
  uint32_t GetQos() const { return m_qos; }
  uint16_t GetKeepAlive() const { return m_keepAlive; }
  const std::string& GetClientId() const { return m_clientId; }
  const std::string& GetUserName() const { return m_userName; }
  bool IsCleanSession() const { return m_cleanSession; }
  bool IsNoRetain() const { return m_noRetain; }
  bool IsWildcardWorkaround() const { return m_wildcardWorkaround; }
  uint8_t GetProtocolLevel() const { return m_protocolLevel; }
  int32_t GetConnectionState() const { return static_cast<int32_t>(m_state.load()); }
  // Waiting periods that ended before a new connection attempt, over the connection's life.
  uint32_t GetFailureCount() const { return m_failures.load(); }
  bool IsBrokerConnected() { return CMqttClientBase::m_connected.load(); }
  size_t PendingCount();
  // The route's AMS address at the router.
  AmsAddr_ OwnAddress() { return AmsGetAddr(); }

 protected:
  // Mode parts.
  void MqttConnectedMqtt();
  void MqttConnectedJson();
  void MqttConnectedEtherCat();
  uint32_t SendMqtt(AmsCmd* frame);
  uint32_t SendJson(AmsCmd* frame);
  uint32_t SendEtherCat(AmsCmd* frame);
  void ReceivedMqtt(MqttMessage* message, const char* rest);
  void ReceivedJson(MqttMessage* message, const char* rest);
  void ReceivedEtherCat(MqttMessage* message, const char* rest);
  // "Mqtt": the peer through which this route reaches netId (the NetId itself, its system's
  // x.x.x.x.1.1 node, or the default transport NetId); false when none is announced.
  bool FindMqttPeer(const AmsNetId_& netId, std::string* peerNetId);
  void PrepareLastWill();
  void PublishInfo(bool retained);
  uint8_t SubscribeQos() const { return uint8_t(m_qos > 1 ? m_qos : 1); }
  // Registers or removes a peer or gateway announced on the broker.
  void AnnouncePeer(const AmsNetId_& id, const std::string& name, bool online,
                    const std::string& gw, AMSPORT_TYPE type, bool republish);
  void Log(uint16_t type, const std::string& text1, const char* text2 = nullptr,
           const char* text3 = nullptr);

 private:
  void SendThread();
  void ReceiveThread();
  bool MqttOpenSocket();
  int ConnectSocket(int fd, const sockaddr* address, socklen_t length);
  HRESULT SendMqttMessage(_MqttSendEntry* entry);
  // One cycle of the state machine in a state: the state that follows.
  MqttLinkState NextLinkState(MqttLinkState state);
  MqttLinkState CountDownReconnectDelay();
  MqttLinkState WaitToReconnect();
  MqttLinkState OpenConnection();
  MqttLinkState CloseForReconnect();
  MqttLinkState HandshakeTls();
  MqttLinkState SendConnect();
  MqttLinkState AwaitConnAck();
  bool SendConnected();  // one cycle while connected; false when a send failed
  // How long from the tick `now` the send thread may wait in this state before its next cycle:
  // 0 none, -1 until woken.
  int CycleWaitMs(MqttLinkState state, uint32_t now);
  void SetState(MqttLinkState state);
  void WakeSendThread();
  // Wakes every thread that waits for the receive thread, the state or the closing of the
  // connection, after what it waits for has changed.
  void NotifyStateWaiters();
  void NotifyRoom();
  void DropQueues(bool requestsOnly);
  void ConnectionLost(uint32_t reason);
  void SetRxIdle(bool idle);
  void WaitRxIdle();

  static constexpr uint32_t kQueueSize = 128;
  struct Queue {
    _MqttSendEntry* slots[kQueueSize] = {};
    std::atomic<uint32_t> read{0};
    std::atomic<uint32_t> write{0};
  };
  HRESULT Enqueue(Queue& q, _MqttSendEntry* entry);

  std::string m_name;
  char m_ownNetId[24] = {};
  std::string m_brokerAddress;
  uint16_t m_brokerPort = 1883;
  uint32_t m_qos = 0;
  CAmsMqttSocket_EMqttModes m_mode = MqttModeMqtt;
  bool m_noRetain = false;
  bool m_wildcardWorkaround = false;
  AmsNetId_ m_defaultTransportNetId;
  uint8_t m_invokeCounter = 0;
  std::map<uint32_t, std::string> m_requests;
  std::map<uint32_t, SJsonResponse> m_responses;
  // Guards the JSON request and response tables above and the EtherCAT headers below.
  std::mutex m_tableLock;
  // "EtherCAT": the AMS headers of requests sent and when (answers must match one).
  std::map<std::string, uint32_t> m_outstanding;

  std::thread m_receiveThread;
  std::thread m_sendThread;
  std::atomic<std::thread::id> m_sendThreadId{};
  std::mutex m_wakeLock;  // guards m_wake, the send thread's wake-up
  std::condition_variable m_wakeCv;
  bool m_wake = false;
  std::condition_variable m_roomCv;  // with m_wakeLock: a queue slot came free, or the state moved
  // Receive-idle state: true while the receive thread does not use the descriptor.
  std::mutex m_rxLock;  // guards m_rxIdle
  std::condition_variable m_rxCv;
  bool m_rxIdle = true;
  std::atomic<bool> m_rxEnded{true};
  // Connections the send thread has closed (CloseSocket from another thread waits for one).
  std::atomic<uint32_t> m_closes{0};
  // Wakes the receive thread's wait on the socket and a connect in progress when the connection
  // shuts down (-1: none could be made; those waits then look at the flags every second).
  int m_threadWake = -1;

  std::atomic<int32_t> m_stopReceiving{0};
  std::atomic<int32_t> m_stopSending{0};
  std::atomic<MqttLinkState> m_state{MqttLinkState::Idle};
  std::atomic<int32_t> m_reopenReceive{0};
  std::atomic<bool> m_socketConnected{false};  // the route's connected flag
  std::atomic<uint32_t> m_closeReason{kMqttCloseSocket};
  Queue m_requestQueue;
  Queue m_ackQueue;
  std::map<uint16_t, _MqttPublishQosInfo> m_pending;
  std::mutex m_pendingLock;  // guards m_pending, the publishes awaiting acknowledgement
  std::atomic<bool> m_connectingEnabled{true};
  std::atomic<bool> m_reconnectRequest{false};
  std::atomic<bool> m_receiveError{false};
  std::atomic<bool> m_abortConnect{false};
  uint32_t m_deadline = 0;
  uint16_t m_nextPacketId = 1;
  std::atomic<uint32_t> m_failures{0};
  // The reconnect delay in milliseconds, and when the waiting period that it began ends.
  uint32_t m_delayMs = 0;
  uint32_t m_reconnectAt = 0;
};

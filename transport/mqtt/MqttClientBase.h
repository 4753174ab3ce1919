// CMqttClientBase: the system's own MQTT 3.1.1 and MQTT 5 client engine. It owns no socket and no
// thread: it builds every outgoing packet, keeps the connection and session state, the stored
// subscriptions and both topic-alias tables, and parses the incoming byte stream incrementally.
// Its transport is the owner, a class that derives from it: the owner writes packets to its
// connection (MqttSendInternal, SendMqttEntry, RespondMqttEntry), feeds every chunk it reads to
// OnReceive on one thread, assigns packet identifiers and keeps what waits for acknowledgement.
// The send side is in MqttClientBase.cpp, the receive side in MqttClientReceive.cpp.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <unordered_map>

#include "transport/mqtt/MqttCodec.h"
#include "transport/mqtt/MqttSubscription.h"

class CMqttClientBase {
 public:
  CMqttClientBase();
  virtual ~CMqttClientBase();
  CMqttClientBase(const CMqttClientBase&) = delete;
  CMqttClientBase& operator=(const CMqttClientBase&) = delete;

  // --- What the owner provides ---
  // Takes over the client's reference of a PUBLISH, SUBSCRIBE or UNSUBSCRIBE entry, writes its
  // packet identifier (where the packet has one) and sends it; >= 0 when the owner holds it now.
  virtual HRESULT SendMqttEntry(_MqttSendEntry* entry) = 0;
  // The same for PUBACK, PUBREC, PUBREL and PUBCOMP (identifier already in the packet).
  virtual HRESULT RespondMqttEntry(_MqttSendEntry* entry) = 0;
  // A complete PUBLISH; with >= 0 the owner owns the record (MqttFreeBlock) and the client
  // acknowledges it; with < 0 the client frees it and sends no acknowledgement.
  virtual HRESULT MqttMessageReceived(MqttMessage* message) = 0;
  // An AUTH packet (MQTT 5); ownership as for MqttMessageReceived.
  virtual HRESULT MqttAutenticationReceived(MqttAuthProperties* properties) = 0;
  // After every CONNACK, accepted or not (IsMqttConnected tells which).
  virtual void MqttConnected() {}
  // After a DISCONNECT from the broker.
  virtual void MqttDisconnected() {}
  // Asked when a packet header is complete; true stops the current OnReceive call.
  virtual bool ShutdownConnection() { return false; }
  // Writes these bytes to the connection now; the client keeps ownership of them.
  virtual HRESULT MqttSendInternal(char* data, uint32_t length, _MqttSendEntry* entry,
                                   int flags) = 0;

  // --- Operations the owner calls ---
  // Re-sends every stored subscription once the broker accepted the connection; the owner calls
  // it after CONNACK (from MqttConnected). Stops at the first refusal and tries all again later.
  virtual void MqttExecuteInternal();
  // Sends CONNECT: 0 when sent, the MqttSendInternal failure, MQTT_E_FAIL when the packet cannot
  // be built (out of memory, a text over 65535 bytes).
  virtual HRESULT MqttConnectInternal();
  virtual bool MqttFreeTopicAlias(const char* topic);
  virtual HRESULT MqttDisconnectInternal(SMqttDisconnectProperties* properties);
  virtual HRESULT MqttPublishInternal(const char* topic, const void* data, uint32_t length,
                                      uint8_t qos, bool retain, bool noQueueCheck,
                                      const MqttPublishProperties* publishProperties,
                                      const MqttRequestProperties* requestProperties,
                                      bool absoluteTopic);
  virtual HRESULT MqttSubscribeInternal(const char* filter, uint8_t options,
                                        const MqttSubscribeProperties* properties, bool remember);
  virtual HRESULT MqttUnsubscribeInternal(const char* filter,
                                          const MqttUnsubscribeProperties* properties);
  virtual HRESULT MqttAuthenticationInternal(MqttAuthProperties* properties);
  virtual void MqttInitReceive();
  virtual HRESULT OnReceive(char* data, uint32_t length, uint64_t spare);
  virtual void SendLastWill();
  virtual int EvaluateMqttMessage(_MqttHeader* packet);
  virtual int OnMqttConnAckReceived(_MqttHeader* packet);
  virtual int OnMqttDisconnectReceived(_MqttHeader* packet);
  virtual int OnMqttPubRelReceived(_MqttHeader* packet);
  virtual int OnMqttPubRecReceived(_MqttHeader* packet);
  virtual bool IsMqtt5() { return m_protocolLevel > 4; }
  virtual bool IsSendQueueFull() { return false; }
  virtual bool IsMqttConnected() { return m_connected; }
  virtual void OnInvalidMessageSizeReceived(uint32_t size, uint32_t limit) = 0;
  virtual void OnInvalidPublishMessageReceived(uint32_t remainingLength, uint32_t topicLength) = 0;
  virtual void RemoveFromPendingMap(uint16_t packetId, bool fromPubRec) = 0;
  virtual void* GetOwner() const { return nullptr; }

  // How many more bytes must be stored before the header of the packet at `header` is complete
  // (0 when it is); `stored` bytes are in the buffer and `peeked` more were copied ahead of them.
  // Sets `malformed` for a remaining length or PUBLISH header that can never be valid.
  uint32_t MqttVarHeaderReceived(_MqttHeader* header, uint32_t stored, uint32_t peeked, bool mqtt5,
                                 bool& malformed);

  static constexpr uint32_t kReceiveBufferSize = 65536;

 protected:
  // Builds a packet with `build(writer)` (called twice: sizing, then writing) behind the fixed
  // header byte `type`; into a send entry when `entry` is set, else into a plain byte array.
  template <class F>
  HRESULT BuildPacket(uint8_t type, F&& build, _MqttSendEntry** entry, uint8_t** bytes,
                      uint32_t* size);
  void SendAcknowledgement(uint8_t type, uint16_t packetId);
  HRESULT ReceivePublishHeader();
  HRESULT ReceiveAuth();
  void DeliverMessage();
  bool GrowReceiveBuffer(uint64_t required);
  void ResetReceiveBuffer();

  // Session and connection state (the owner configures and reads these directly).
  uint8_t m_protocolLevel = 4;
  bool m_cleanSession = true;
  SMqttConnectProperties m_connectProps;
  SMqttConnAckProperties m_connAckProps;
  SMqttDisconnectProperties m_disconnectProps;
  uint16_t m_lastTopicAlias = 0;
  std::set<uint16_t> m_freeTopicAliases;
  std::unordered_map<std::string, uint16_t> m_outTopicAliases;
  std::unordered_map<uint16_t, std::string> m_inTopicAliases;
  std::unordered_map<std::string, _MqttSubscription> m_subscriptions;

  uint32_t m_rxCapacity = 0;
  uint8_t* m_rx = nullptr;
  uint32_t m_rxStored = 0;
  uint32_t m_peeked = 0;
  bool m_rxHeaderDone = false;
  MqttMessage* m_message = nullptr;
  uint32_t m_payloadReceived = 0;

  uint8_t m_connAckReasonCode = 0;
  uint8_t m_disconnectReasonCode = 0;
  std::string m_clientId;
  std::string m_userName;
  std::string m_password;
  std::string m_willTopic;
  std::string m_topic;  // base topic in front of every topic and filter sent
  uint16_t m_keepAlive = 20;
  std::string m_willMessage;
  uint8_t m_willQos = 0;
  bool m_willRetain = false;
  std::atomic<bool> m_connected{false};
  bool m_sessionPresent = false;
  bool m_subscriptionsRestored = false;
  bool m_clearRetainedWill = false;
  bool m_publishWill = true;
  std::atomic<uint32_t> m_unansweredPings{0};
  uint32_t m_maxMessageSize = 262144;
};

// An owner of the MQTT client core for in-process tests and the fuzzer: records every packet the
// client hands over and every callback, and can refuse entries or records on demand.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "transport/mqtt/MqttClientBase.h"

// Feeds bytes to the MQTT client core and keeps what the core does with them in vectors that a
// test can inspect. Feed and FeedBytewise pass input to OnReceive, and the overridden callbacks
// copy packets, messages and error reports out before the core's blocks are released. Outgoing
// packets are sorted by the callback they came through: entries, responses or direct. There is no
// locking, so feeding and inspecting belong on one thread.
class CMqttRecordingClient : public CMqttClientBase {
 public:
  using Bytes = std::vector<uint8_t>;

  // A copy of one message that outlives its block. The strings hold the text behind the property
  // pointers, and payloadTerminated tells whether a zero byte follows the payload.
  struct Received {
    uint16_t packetId;
    uint8_t qos;
    std::string topic;
    std::string payload;
    bool payloadTerminated;
    bool hasPublishProps, hasRequestProps;
    MqttPublishProperties pub;  // pointers are not kept; counts and scalars only
    std::string contentType, responseTopic, correlation;
    std::vector<std::pair<std::string, std::string>> userProps;
    std::vector<uint32_t> subIds;
  };

  // Gives back the references that SendMqttEntry kept.
  ~CMqttRecordingClient() override {
    for (auto* e : held) MqttReleaseEntry(e);
  }

  // An accepted entry is kept in held and released only at destruction, so tests may still look at
  // it. A refused one is neither recorded nor released here.
  HRESULT SendMqttEntry(_MqttSendEntry* e) override {
    if (refuseEntries) return MQTT_E_NO_MORE_HANDLES;
    entries.push_back(Packet(e));
    held.push_back(e);
    return 0;
  }
  // Unlike sent entries, a response is released at once; only the copied bytes remain.
  HRESULT RespondMqttEntry(_MqttSendEntry* e) override {
    if (refuseEntries) return MQTT_E_NO_MORE_HANDLES;
    responses.push_back(Packet(e));
    MqttReleaseEntry(e);
    return 0;
  }
  HRESULT MqttMessageReceived(MqttMessage* m) override {
    // Value initialisation leaves both property flags false and the counts at zero when the
    // message carries no properties.
    Received r{};
    r.packetId = m->packetId;
    r.qos = MqttMessageQos(m);
    r.topic = MqttMessageTopic(m);
    const uint32_t n = MqttMessagePayloadLength(m);
    r.payload.assign(reinterpret_cast<char*>(MqttMessagePayload(m)), n);
    // Reads the byte at index n, one past the payload, so the block must extend at least that far.
    // An empty payload is checked at index 0.
    r.payloadTerminated = MqttMessagePayload(m)[n] == 0;
    if (MqttPublishProperties* pp = MqttMessagePublishProperties(m)) {
      r.hasPublishProps = true;
      // A shallow copy: its pointers lead into the block and dangle once that is freed, so the
      // texts and lists are copied separately below.
      r.pub = *pp;
      if (pp->contentType) r.contentType = pp->contentType;
      for (uint16_t i = 0; i < pp->userPropertyCount; i++)
        r.userProps.emplace_back(pp->userProperties[i].name, pp->userProperties[i].value);
      for (uint16_t i = 0; i < pp->subscriptionIdCount; i++)
        r.subIds.push_back(pp->subscriptionIds[i]);
    }
    if (MqttRequestProperties* rp = MqttMessageRequestProperties(m)) {
      r.hasRequestProps = true;
      if (rp->responseTopic) r.responseTopic = rp->responseTopic;
      // Correlation data is binary and is copied by length, so zero bytes inside it survive.
      if (rp->correlationData)
        r.correlation.assign(static_cast<const char*>(rp->correlationData),
                             rp->correlationDataLength);
    }
    // Recorded before the refusal is considered, so a test also sees the messages it refused. On a
    // refusal the block is not freed here.
    messages.push_back(r);
    if (refuseMessages) return MQTT_E_FAIL;
    MqttFreeBlock(m);
    return 0;
  }
  HRESULT MqttAutenticationReceived(MqttAuthProperties* a) override {
    authReasons.push_back(a->reasonCode);
    if (a->authenticationMethod) authMethods.push_back(a->authenticationMethod);
    for (uint16_t i = 0; i < a->userPropertyCount; i++)
      authUserProps.emplace_back(a->userProperties[i].name, a->userProperties[i].value);
    return MQTT_E_NOTIMPL;  // as the route connection does: read and dropped
  }
  void MqttConnected() override { connectedCalls++; }
  void MqttDisconnected() override { disconnectedCalls++; }
  // The bytes are kept even when sendResult is set to an error, so a test can see what a failing
  // send tried to transmit.
  HRESULT MqttSendInternal(char* data, uint32_t length, _MqttSendEntry*, int) override {
    direct.emplace_back(data, data + length);
    return sendResult;
  }
  void OnInvalidMessageSizeReceived(uint32_t size, uint32_t limit) override {
    invalidSizes.emplace_back(size, limit);
  }
  void OnInvalidPublishMessageReceived(uint32_t rl, uint32_t tl) override {
    invalidPublishes.emplace_back(rl, tl);
  }
  void RemoveFromPendingMap(uint16_t id, bool fromPubRec) override {
    removed.emplace_back(id, fromPubRec);
  }

  // Hands over the whole buffer in one call. The cast only satisfies the parameter type of
  // OnReceive.
  HRESULT Feed(const Bytes& b) {
    return OnReceive(reinterpret_cast<char*>(const_cast<uint8_t*>(b.data())), uint32_t(b.size()),
                     0);
  }
  // Each byte arrives in a call of its own, so packets must be put together across many receives.
  // It stops at the first negative result; otherwise it returns 0, even if a call gave a positive
  // code.
  HRESULT FeedBytewise(const Bytes& b) {
    for (uint8_t c : b) {
      char ch = char(c);
      HRESULT hr = OnReceive(&ch, 1, 0);
      if (hr < 0) return hr;
    }
    return 0;
  }

  // Copies the bytes, because the entry may be released while the record is still in use.
  static Bytes Packet(_MqttSendEntry* e) {
    const uint8_t* p = MqttEntryPacket(e);
    return Bytes(p, p + MqttEntryPacketSize(e));
  }

  // Test access to the client's state.
  using CMqttClientBase::m_cleanSession;
  using CMqttClientBase::m_clearRetainedWill;
  using CMqttClientBase::m_clientId;
  using CMqttClientBase::m_connAckProps;
  using CMqttClientBase::m_connAckReasonCode;
  using CMqttClientBase::m_connected;
  using CMqttClientBase::m_connectProps;
  using CMqttClientBase::m_disconnectProps;
  using CMqttClientBase::m_disconnectReasonCode;
  using CMqttClientBase::m_keepAlive;
  using CMqttClientBase::m_lastTopicAlias;
  using CMqttClientBase::m_maxMessageSize;
  using CMqttClientBase::m_password;
  using CMqttClientBase::m_protocolLevel;
  using CMqttClientBase::m_publishWill;
  using CMqttClientBase::m_sessionPresent;
  using CMqttClientBase::m_subscriptions;
  using CMqttClientBase::m_subscriptionsRestored;
  using CMqttClientBase::m_topic;
  using CMqttClientBase::m_unansweredPings;
  using CMqttClientBase::m_userName;
  using CMqttClientBase::m_willMessage;
  using CMqttClientBase::m_willQos;
  using CMqttClientBase::m_willRetain;
  using CMqttClientBase::m_willTopic;

  std::vector<Bytes> entries, responses, direct;
  std::vector<_MqttSendEntry*> held;
  std::vector<Received> messages;
  std::vector<uint8_t> authReasons;
  std::vector<std::string> authMethods;
  std::vector<std::pair<std::string, std::string>> authUserProps;
  std::vector<std::pair<uint32_t, uint32_t>> invalidSizes, invalidPublishes;
  std::vector<std::pair<uint16_t, bool>> removed;
  int connectedCalls = 0, disconnectedCalls = 0;
  // Switches that tests set to make the callbacks refuse. refuseEntries covers both sent entries
  // and responses.
  bool refuseEntries = false, refuseMessages = false;
  HRESULT sendResult = 0;
};

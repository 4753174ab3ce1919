// Send side of the MQTT client core: CONNECT, PUBLISH with topic aliases, SUBSCRIBE with the
// stored subscriptions and their restoration, UNSUBSCRIBE, DISCONNECT and the will publication.
// Every packet is sized completely first, allocated once at its exact size and written front to
// back (CMqttPacketWriter).
#include "transport/mqtt/MqttClientBase.h"

#include <cstring>

#include "transport/mqtt/MqttPacketWriter.h"

// Turns client operations into finished MQTT packets and passes them to the owner's connection.
// Each operation describes its packet as a body callback, which BuildPacket sizes and writes.
// CONNECT, DISCONNECT and the will go out as temporary byte arrays through MqttSendInternal;
// PUBLISH, SUBSCRIBE and UNSUBSCRIBE go out as entries through SendMqttEntry, which keeps them
// when it succeeds. Alias tables and, while connected, stored subscriptions follow a packet only
// once the owner has accepted it. After a connection is accepted, MqttExecuteInternal must run
// before newly remembered subscriptions are sent directly.
CMqttClientBase::CMqttClientBase() {
  m_rx = new (std::nothrow) uint8_t[kReceiveBufferSize];
  // A failed allocation does not throw; it shows as a capacity of 0 with a null buffer.
  m_rxCapacity = m_rx ? kReceiveBufferSize : 0;
}

CMqttClientBase::~CMqttClientBase() {
  // A record still held here was never handed to the owner, so the client frees it.
  if (m_message) MqttFreeBlock(m_message);
  delete[] m_rx;
}

// The callback runs once to count and once to write, so it must give the same bytes both times and
// change nothing it reads. A body of 200 bytes needs two length bytes after the type byte, so the
// packet takes 1 + 2 + 200 = 203 bytes. On success the caller owns the entry or the array.
template <class F>
HRESULT CMqttClientBase::BuildPacket(uint8_t type, F&& build, _MqttSendEntry** entry,
                                     uint8_t** bytes, uint32_t* size) {
  bool ok = true;
  uint64_t length = MqttCountBytes(build, &ok);
  // Checked before anything is allocated, so a text that does not fit its field or an oversized
  // packet leaves nothing to free.
  if (!ok || length > MQTT_MAX_REMAINING_LENGTH) return MQTT_E_INVALID_PARAM;
  uint32_t total = GetMqttHeadLength(uint32_t(length)) + uint32_t(length);
  uint8_t* p;
  if (entry) {
    *entry = MqttAllocEntry(total);
    if (!*entry) return MQTT_E_OUT_OF_MEMORY;
    p = MqttEntryPacket(*entry);
  } else {
    p = new (std::nothrow) uint8_t[total];
    if (!p) return MQTT_E_OUT_OF_MEMORY;
    memset(p, 0, total);
    *bytes = p;
  }
  p[0] = type;
  uint32_t head = 1 + SetMqttSizeLength(uint32_t(length), p + 1);
  CMqttPacketWriter w(p + head);
  build(w);
  *size = total;
  return 0;
}

// Hands a built byte array to the owner's MqttSendInternal and frees it.
static HRESULT SendBytes(CMqttClientBase* client, uint8_t* bytes, uint32_t size) {
  HRESULT hr = client->MqttSendInternal(reinterpret_cast<char*>(bytes), size, nullptr, 0);
  // Freed after success and failure alike, because MqttSendInternal leaves the ownership of the
  // bytes here.
  delete[] bytes;
  return hr;
}

HRESULT CMqttClientBase::MqttConnectInternal() {
  // Aliases live for one connection; the broker of the new connection announces its own maximum,
  // so the numbering starts again and nothing the old broker allowed is reused.
  m_outTopicAliases.clear();
  m_inTopicAliases.clear();
  m_lastTopicAlias = 0;
  m_freeTopicAliases.clear();
  m_connAckProps = SMqttConnAckProperties();
  m_disconnectProps = SMqttDisconnectProperties();

  const bool v5 = IsMqtt5();
  const bool will = !m_willTopic.empty();
  const bool user = !m_userName.empty();
  // MQTT 3.1.1 forbids a password without a user name, so it is dropped there; MQTT 5 allows it
  // alone.
  const bool pass = !m_password.empty() && (user || v5);
  const SMqttConnectProperties& cp = m_connectProps;
  // These bits must match the fields that the body writes, since the broker reads the payload by
  // them. A clean session with a retained QoS 1 will, user name and password gives 0x02 + 0x04 +
  // 0x08 + 0x20 + 0x40 + 0x80 = 0xEE.
  uint8_t flags = 0;
  if (m_cleanSession) flags |= 0x02;
  if (will) flags |= 0x04 | uint8_t((m_willQos & 3) << 3) | (m_willRetain ? 0x20 : 0);
  if (pass) flags |= 0x40;
  if (user) flags |= 0x80;

  // A zero or empty setting is left out, and the protocol's default then applies.
  auto props = [&](CMqttPacketWriter& w) {
    if (cp.sessionExpiryInterval) w.PropDword(MQTT_PROP_SESSION_EXPIRY, cp.sessionExpiryInterval);
    if (cp.receiveMaximum) w.PropWord(MQTT_PROP_RECEIVE_MAXIMUM, cp.receiveMaximum);
    if (cp.maximumPacketSize) w.PropDword(MQTT_PROP_MAXIMUM_PACKET_SIZE, cp.maximumPacketSize);
    if (cp.topicAliasMaximum) w.PropWord(MQTT_PROP_TOPIC_ALIAS_MAXIMUM, cp.topicAliasMaximum);
    if (cp.requestResponseInformation)
      w.PropByte(MQTT_PROP_REQUEST_RESPONSE_INFO, cp.requestResponseInformation);
    // The property says whether problem information is wanted and defaults to 1, so only the
    // suppressing 0 has to be sent.
    if (cp.suppressProblemInformation) w.PropByte(MQTT_PROP_REQUEST_PROBLEM_INFO, 0);
    for (const auto& up : cp.userProperties) w.PropPair(MQTT_PROP_USER_PROPERTY, up);
    if (!cp.authenticationMethod.empty())
      w.PropText(MQTT_PROP_AUTH_METHOD, cp.authenticationMethod);
    if (!cp.authenticationData.empty()) w.PropText(MQTT_PROP_AUTH_DATA, cp.authenticationData);
  };
  auto willProps = [&](CMqttPacketWriter& w) {
    if (cp.willDelayInterval) w.PropDword(MQTT_PROP_WILL_DELAY, cp.willDelayInterval);
    if (cp.willPayloadFormatIndicator)
      w.PropByte(MQTT_PROP_PAYLOAD_FORMAT, cp.willPayloadFormatIndicator);
    if (cp.willMessageExpiryInterval)
      w.PropDword(MQTT_PROP_MESSAGE_EXPIRY, cp.willMessageExpiryInterval);
    if (!cp.willContentType.empty()) w.PropText(MQTT_PROP_CONTENT_TYPE, cp.willContentType);
    if (!cp.willResponseTopic.empty()) w.PropText(MQTT_PROP_RESPONSE_TOPIC, cp.willResponseTopic);
    if (!cp.willCorrelationData.empty())
      w.PropText(MQTT_PROP_CORRELATION_DATA, cp.willCorrelationData);
    for (const auto& up : cp.willUserProperties) w.PropPair(MQTT_PROP_USER_PROPERTY, up);
  };
  // The protocol fixes this order: client identifier, will properties, will topic, will message,
  // user name, password. The optional ones have no marker of their own, only their flag bit.
  auto body = [&](CMqttPacketWriter& w) {
    w.Text("MQTT", 4);
    w.Byte(m_protocolLevel);
    w.Byte(flags);
    w.Word(m_keepAlive);
    if (v5) {
      // The property length stands in front of the properties, so they are counted first. With
      // MQTT 5 the callback therefore runs twice in each of the two passes over the body.
      w.Varint(uint32_t(MqttCountBytes(props)));
      props(w);
    }
    w.Text(m_clientId);
    if (will) {
      if (v5) {
        w.Varint(uint32_t(MqttCountBytes(willProps)));
        willProps(w);
      }
      w.Text2(m_topic.data(), m_topic.size(), m_willTopic.data(), m_willTopic.size());
      w.Text(m_willMessage);
    }
    if (user) w.Text(m_userName);
    if (pass) w.Text(m_password);
  };
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  if (BuildPacket(uint8_t(MQTT_CONNECT << 4), body, nullptr, &bytes, &size) < 0) return MQTT_E_FAIL;
  HRESULT hr = SendBytes(this, bytes, size);
  // A positive result of the owner is folded into 0.
  return hr < 0 ? hr : 0;
}

// Checks the arguments and the queue, picks a topic alias, builds the entry and offers it to the
// owner. The alias tables change last. A result >= 0 is the owner's own.
HRESULT CMqttClientBase::MqttPublishInternal(const char* topic, const void* data, uint32_t length,
                                             uint8_t qos, bool retain, bool noQueueCheck,
                                             const MqttPublishProperties* pp,
                                             const MqttRequestProperties* rp, bool absoluteTopic) {
  // Null data is accepted with a length of 0, which makes an empty payload.
  if (!topic || (!data && length)) return MQTT_E_POINTER;
  if (qos > 2) return MQTT_E_INVALID_PARAM;
  // Only QoS 1 and 2 can skip the queue check; a QoS 0 message is refused on a full queue even
  // with noQueueCheck.
  if (!(qos > 0 && noQueueCheck) && IsSendQueueFull()) return MQTT_E_NO_MORE_HANDLES;
  const bool v5 = IsMqtt5();
  // The conditional yields a temporary string, whose life the reference extends to the end of the
  // method, so the body callback can still read it.
  const std::string& base = absoluteTopic ? std::string() : m_topic;
  const size_t topicLen = strlen(topic);

  // Topic alias: an existing one sends an empty topic, a new one is only recorded once the owner
  // has taken the packet (a refused packet must not leave an alias the broker never learned).
  uint16_t alias = 0;
  bool newAlias = false, fromFreeSet = false;
  // An alias the topic already has comes first, then the lowest freed number, then the next unused
  // one. With a broker maximum of 2 and both numbers taken, a third topic keeps alias 0 and goes
  // out with its full name.
  if (v5 && pp && pp->topicAlias) {
    auto it = m_outTopicAliases.find(topic);
    if (it != m_outTopicAliases.end()) {
      alias = it->second;
    } else if (!m_freeTopicAliases.empty()) {
      alias = *m_freeTopicAliases.begin();
      newAlias = fromFreeSet = true;
    } else if (m_lastTopicAlias < m_connAckProps.topicAliasMaximum) {
      alias = uint16_t(m_lastTopicAlias + 1);
      newAlias = true;
    }
  }
  // A new alias travels together with the full topic, which teaches the broker the pair; only
  // later messages may leave the topic out.
  const bool emptyTopic = alias && !newAlias;

  auto props = [&](CMqttPacketWriter& w) {
    if (pp) {
      if (pp->payloadFormatIndicator) w.PropByte(MQTT_PROP_PAYLOAD_FORMAT, 1);
      if (pp->messageExpiryInterval)
        w.PropDword(MQTT_PROP_MESSAGE_EXPIRY, pp->messageExpiryInterval);
      if (alias) w.PropWord(MQTT_PROP_TOPIC_ALIAS, alias);
    }
    if (rp) {
      if (rp->responseTopic && *rp->responseTopic && !absoluteTopic)
        w.PropText(MQTT_PROP_RESPONSE_TOPIC, rp->responseTopic);
      if (rp->correlationData && rp->correlationDataLength)
        w.PropBinary(MQTT_PROP_CORRELATION_DATA, rp->correlationData, rp->correlationDataLength);
    }
    if (pp) {
      if (pp->userProperties)
        for (uint16_t i = 0; i < pp->userPropertyCount; i++)
          w.PropPair(MQTT_PROP_USER_PROPERTY, pp->userProperties[i]);
      if (pp->contentType && *pp->contentType) w.PropText(MQTT_PROP_CONTENT_TYPE, pp->contentType);
    }
  };
  auto body = [&](CMqttPacketWriter& w) {
    if (emptyTopic)
      w.Word(0);
    else
      w.Text2(base.data(), base.size(), topic, topicLen);
    if (qos > 0) w.Word(0);  // packet identifier, written by the owner
    // MQTT 5 requires the property length even without properties; it is then a single zero byte.
    if (v5) {
      w.Varint(uint32_t(MqttCountBytes(props)));
      props(w);
    }
    w.Bytes(data, length);
  };
  _MqttSendEntry* entry = nullptr;
  uint32_t size = 0;
  // The low bits hold QoS and retain: a retained QoS 1 message gives 0x30 + 0x02 + 0x01 = 0x33.
  uint8_t type = uint8_t(MQTT_PUBLISH << 4 | qos << 1 | (retain ? 1 : 0));
  HRESULT hr = BuildPacket(type, body, &entry, nullptr, &size);
  if (hr < 0) return hr;
  // Set before the send, because after a success the entry belongs to the owner and must not be
  // touched.
  if (qos > 0 && noQueueCheck) entry->flags = MQTT_ENTRY_FLAG_TRACKED;
  hr = SendMqttEntry(entry);
  // A refused entry still carries the client's reference, which is given back here.
  if (hr < 0) {
    MqttReleaseEntry(entry);
    return hr;
  }
  if (newAlias) {
    // A reused number must leave the free set, or the next new topic would get it too. The counter
    // moves only for a number never used on this connection.
    if (fromFreeSet)
      m_freeTopicAliases.erase(alias);
    else
      m_lastTopicAlias = alias;
    m_outTopicAliases[topic] = alias;
  }
  return hr;
}

// Returns 1 when nothing was sent, otherwise the owner's result or a failure.
HRESULT CMqttClientBase::MqttSubscribeInternal(const char* filter, uint8_t options,
                                               const MqttSubscribeProperties* properties,
                                               bool remember) {
  const bool v5 = IsMqtt5();
  // The options byte as it goes on the wire, and as it is stored for a later re-subscription
  // (the stored properties copy does not keep the retain handling).
  uint8_t sent = options;
  // QoS 1 with noLocal and retain handling 2 gives 0x01 + 0x04 + 0x20 = 0x25. On a re-subscription
  // the stored byte comes in as `options`; setting the same bits again does not change it.
  if (v5 && properties)
    sent = uint8_t(options | (properties->noLocal ? 0x04 : 0) |
                   (properties->retainAsPublished ? 0x08 : 0) |
                   ((properties->retainHandling & 3) << 4));
  // Subscribing again to the same filter text overwrites its record, so each filter is restored
  // once.
  auto store = [&] {
    _MqttSubscription& sub = m_subscriptions[filter];
    sub.options = sent;
    sub.spare = 0;
    sub.CopyProperties(properties);
  };
  // While the restoration is outstanding, a remembered subscription is only stored, and
  // MqttExecuteInternal sends it with the others. Its own calls pass remember = false and so get
  // past this check.
  if (!m_connected || (remember && !m_subscriptionsRestored)) {
    if (remember) store();
    return 1;
  }
  auto props = [&](CMqttPacketWriter& w) {
    if (!properties) return;
    if (properties->subscriptionId)
      w.PropVarint(MQTT_PROP_SUBSCRIPTION_ID, properties->subscriptionId);
    if (properties->userProperties)
      for (uint16_t i = 0; i < properties->userPropertyCount; i++)
        w.PropPair(MQTT_PROP_USER_PROPERTY, properties->userProperties[i]);
  };
  auto body = [&](CMqttPacketWriter& w) {
    w.Word(0);  // packet identifier, written by the owner
    if (v5) {
      w.Varint(uint32_t(MqttCountBytes(props)));
      props(w);
    }
    w.Text2(m_topic.data(), m_topic.size(), filter, strlen(filter));
    w.Byte(sent);
  };
  _MqttSendEntry* entry = nullptr;
  uint32_t size = 0;
  // The protocol demands the low bits 0010 for SUBSCRIBE, so the first byte is 0x82.
  HRESULT hr = BuildPacket(uint8_t(MQTT_SUBSCRIBE << 4 | 2), body, &entry, nullptr, &size);
  if (hr < 0) return hr == MQTT_E_OUT_OF_MEMORY ? MQTT_E_FAIL : hr;
  entry->flags = MQTT_ENTRY_FLAG_TRACKED;
  hr = SendMqttEntry(entry);
  if (hr < 0) {
    MqttReleaseEntry(entry);
    return hr;
  }
  // Stored only after the owner took the packet, so a refused subscription does not come back at
  // the next restoration.
  if (remember) store();
  return hr;
}

// Without a connection it only forgets the stored filter and returns 1, which is enough to keep
// the filter from being restored.
HRESULT CMqttClientBase::MqttUnsubscribeInternal(const char* filter,
                                                 const MqttUnsubscribeProperties* properties) {
  if (!m_connected) {
    m_subscriptions.erase(filter);
    return 1;
  }
  const bool v5 = IsMqtt5();
  auto props = [&](CMqttPacketWriter& w) {
    if (properties && properties->userProperties)
      for (uint16_t i = 0; i < properties->userPropertyCount; i++)
        w.PropPair(MQTT_PROP_USER_PROPERTY, properties->userProperties[i]);
  };
  auto body = [&](CMqttPacketWriter& w) {
    w.Word(0);  // packet identifier, written by the owner
    if (v5) {
      w.Varint(uint32_t(MqttCountBytes(props)));
      props(w);
    }
    w.Text2(m_topic.data(), m_topic.size(), filter, strlen(filter));
  };
  _MqttSendEntry* entry = nullptr;
  uint32_t size = 0;
  HRESULT hr = BuildPacket(uint8_t(MQTT_UNSUBSCRIBE << 4 | 2), body, &entry, nullptr, &size);
  if (hr < 0) return hr == MQTT_E_OUT_OF_MEMORY ? MQTT_E_FAIL : hr;
  hr = SendMqttEntry(entry);
  if (hr < 0) {
    MqttReleaseEntry(entry);
    return hr;
  }
  // Until the owner takes the packet the record stays, so after a failure the filter is still
  // restored later.
  m_subscriptions.erase(filter);
  return hr;
}

void CMqttClientBase::MqttExecuteInternal() {
  if (!m_connected || m_subscriptionsRestored) return;
  for (auto& [filter, sub] : m_subscriptions) {
    // Passing remember = false keeps the call from storing a record's properties onto themselves
    // during this walk. After a failure the next run starts from the first filter; the broker
    // replaces a subscription that it gets twice.
    if (MqttSubscribeInternal(filter.c_str(), sub.options, sub.properties, false) < 0) return;
  }
  // Also reached with no stored subscriptions, which opens the way for direct sending.
  m_subscriptionsRestored = true;
}

HRESULT CMqttClientBase::MqttDisconnectInternal(SMqttDisconnectProperties* properties) {
  // The short form is 0xE0 0x00. In MQTT 5 a missing reason code means 0, a normal disconnection,
  // so nothing is lost by leaving it out.
  if (!IsMqtt5() || (!properties && m_disconnectReasonCode == 0)) {
    char bytes[2] = {char(MQTT_DISCONNECT << 4), 0};
    return MqttSendInternal(bytes, 2, nullptr, 0);
  }
  auto props = [&](CMqttPacketWriter& w) {
    if (!properties) return;
    if (properties->sessionExpiryInterval)
      w.PropDword(MQTT_PROP_SESSION_EXPIRY, properties->sessionExpiryInterval);
    if (!properties->reasonString.empty())
      w.PropText(MQTT_PROP_REASON_STRING, properties->reasonString);
    for (const auto& up : properties->userProperties) w.PropPair(MQTT_PROP_USER_PROPERTY, up);
    if (!properties->serverReference.empty())
      w.PropText(MQTT_PROP_SERVER_REFERENCE, properties->serverReference);
  };
  auto body = [&](CMqttPacketWriter& w) {
    // Reason code 4 without properties gives 0xE0 0x02 0x04 0x00.
    w.Byte(m_disconnectReasonCode);
    w.Varint(uint32_t(MqttCountBytes(props)));
    props(w);
  };
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  HRESULT hr = BuildPacket(uint8_t(MQTT_DISCONNECT << 4), body, nullptr, &bytes, &size);
  if (hr < 0) return hr == MQTT_E_OUT_OF_MEMORY ? MQTT_E_FAIL : hr;
  return SendBytes(this, bytes, size);
}

// Publishes the will as an ordinary message from the client itself, unless no will topic is set or
// m_publishWill is off.
void CMqttClientBase::SendLastWill() {
  if (m_willTopic.empty() || !m_publishWill) return;
  const bool v5 = IsMqtt5();
  const SMqttConnectProperties& cp = m_connectProps;
  // The will delay is missing here because it belongs to CONNECT only and is not allowed in a
  // PUBLISH.
  auto props = [&](CMqttPacketWriter& w) {
    if (cp.willPayloadFormatIndicator)
      w.PropByte(MQTT_PROP_PAYLOAD_FORMAT, cp.willPayloadFormatIndicator);
    if (cp.willMessageExpiryInterval)
      w.PropDword(MQTT_PROP_MESSAGE_EXPIRY, cp.willMessageExpiryInterval);
    if (!cp.willContentType.empty()) w.PropText(MQTT_PROP_CONTENT_TYPE, cp.willContentType);
    if (!cp.willResponseTopic.empty()) w.PropText(MQTT_PROP_RESPONSE_TOPIC, cp.willResponseTopic);
    if (!cp.willCorrelationData.empty())
      w.PropText(MQTT_PROP_CORRELATION_DATA, cp.willCorrelationData);
    for (const auto& up : cp.willUserProperties) w.PropPair(MQTT_PROP_USER_PROPERTY, up);
  };
  // Without the message, the packet has the same topic, an empty payload and the retain bit, which
  // makes the broker delete its retained message.
  auto publish = [&](bool withMessage) {
    auto body = [&](CMqttPacketWriter& w) {
      w.Text2(m_topic.data(), m_topic.size(), m_willTopic.data(), m_willTopic.size());
      if (v5) {
        if (withMessage) {
          w.Varint(uint32_t(MqttCountBytes(props)));
          props(w);
        } else {
          w.Varint(0);
        }
      }
      if (withMessage) w.Bytes(m_willMessage.data(), m_willMessage.size());
    };
    // Only the retain bit is added to the type, so the will goes out with QoS 0 whatever m_willQos
    // says, and the body needs no packet identifier.
    uint8_t retain = withMessage ? (m_willRetain ? 1 : 0) : 1;
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (BuildPacket(uint8_t(MQTT_PUBLISH << 4 | retain), body, nullptr, &bytes, &size) >= 0)
      SendBytes(this, bytes, size);
  };
  publish(true);
  // Must follow the will itself; in the reverse order the broker would keep the will as its
  // retained message.
  if (m_clearRetainedWill && m_willRetain) publish(false);
}

// Makes the alias number available to another topic. That topic's first message carries its full
// name with the number, which rebinds it at the broker. Returns false when the topic has no alias.
bool CMqttClientBase::MqttFreeTopicAlias(const char* topic) {
  auto it = m_outTopicAliases.find(topic);
  if (it == m_outTopicAliases.end()) return false;
  m_freeTopicAliases.insert(it->second);
  m_outTopicAliases.erase(it);
  return true;
}

HRESULT CMqttClientBase::MqttAuthenticationInternal(MqttAuthProperties*) { return MQTT_E_NOTIMPL; }

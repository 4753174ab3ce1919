// Receive side of the MQTT client core: the incremental parser that turns the broker's byte
// stream, handed over in chunks of any size, into complete packets. Only headers pass through the
// receive buffer; a PUBLISH payload is copied once, straight into its MqttMessage record. Also the
// handling of CONNACK, DISCONNECT, AUTH and the acknowledgement packets.
#include <cstring>

#include "transport/mqtt/MqttClientBase.h"

// Number of bytes of the variable-byte integer at p (1-4), or 0 when it continues past
// `available`.
static uint32_t CodedLengthBytes(const uint8_t* p, uint32_t available) {
  for (uint32_t i = 0; i < 4; i++) {
    // Running out of bytes gives 0, which tells the caller to fetch one more byte and ask again.
    if (i >= available) return 0;
    if (!(p[i] & 0x80)) return i + 1;
  }
  // A fourth byte that still has its continuation bit set also counts as 4. CodedLengthWellFormed
  // rejects that case, so the two are used together.
  return 4;
}

// True when the variable-byte integer of `used` bytes at p is minimal and has no fifth byte.
static bool CodedLengthWellFormed(const uint8_t* p, uint32_t used) {
  if (p[used - 1] & 0x80) return false;
  // Decoding and measuring again exposes padded encodings: 0x80 0x00 uses two bytes but decodes to
  // 0, which needs only one, so 1 == 2 fails.
  return GetMqttSizeLength(GetMqttCodedLength(p)) == used;
}

// A property block at p of at most `available` bytes, introduced by its length: true with the
// block when the length is well formed, the block fills exactly `available` bytes and validates.
static bool PropertyBlock(const uint8_t* p, uint32_t available, const uint8_t*& block,
                          uint32_t& length) {
  uint32_t used = CodedLengthBytes(p, available);
  if (!used || !CodedLengthWellFormed(p, used)) return false;
  length = GetMqttCodedLength(p);
  // The sum is formed in 64 bits so that it cannot wrap. With 6 bytes available and a length byte
  // of 5, 1 + 5 fills them exactly; a length of 4 or 6 is refused.
  if (uint64_t(used) + length != available) return false;
  block = p + used;
  return ValidateMqttProperties(block, length);
}

// Returns how many more bytes must be stored before the packet's header can be handled, or 0 when
// gathering can stop. `stored` bytes are consumed input, while `peeked` bytes lie behind them in
// the buffer but still belong to the input. The caller asks again after every store, because each
// new part reveals the size of the next.
uint32_t CMqttClientBase::MqttVarHeaderReceived(_MqttHeader* header, uint32_t stored,
                                                uint32_t peeked, bool mqtt5, bool& malformed) {
  const uint8_t* p = &header->bType;
  uint32_t avail = stored + peeked;
  if (avail < 2) return 2 - stored;
  // Peeked bytes count here so that a whole fixed header can be requested in one step. The result
  // is always larger than `avail` while the length still continues, so an incomplete header never
  // passes the next test.
  uint32_t head = SizeofMqttHeader(p, avail);
  if (stored < head) return head - stored;
  // The fixed header is complete: its length must be minimal and at most four bytes long.
  if (!CodedLengthWellFormed(p + 1, head - 1)) {
    malformed = true;
    return 0;
  }
  const uint64_t total = head + uint64_t(GetMqttCodedLength(p + 1));
  const uint8_t type = p[0] >> 4;
  // An MQTT 5 AUTH packet is gathered whole because ReceiveAuth parses it in one go. Without MQTT
  // 5 it stops at the fixed header and ReceiveAuth refuses it.
  if (type == MQTT_AUTH && mqtt5) return total > stored ? uint32_t(total - stored) : 0;
  // The other control packets are completed by the last part of the OnReceive loop, so nothing
  // more is requested here.
  if (type != MQTT_PUBLISH) return 0;

  // PUBLISH: topic, identifier and (MQTT 5) the property block. Where the packet is too short for
  // what it announces, gathering stops and the header checks report it.
  const uint8_t qos = (p[0] >> 1) & 3;
  if (qos == 3) {
    malformed = true;
    return 0;
  }
  // `need` is the offset from the packet start up to which bytes must be stored. It first covers
  // the two topic length bytes, which have to be present before they can be read.
  uint64_t need = head + 2;
  if (need > total) return 0;
  if (stored < need) return uint32_t(need - stored);
  // Example: a two-byte fixed header, QoS 1 and the topic "a/b" give 2 + 2 + 3 + 2 = 9 bytes up to
  // the end of the identifier.
  need += MqttGetWord(p + head) + (qos ? 2 : 0);
  if (need > total) return 0;
  if (mqtt5) {
    // MQTT 5 requires at least one property length byte here. A packet that ends before it is
    // reported by ReceivePublishHeader.
    if (need >= total) return 0;
    if (stored <= need) return uint32_t(need + 1 - stored);
    uint32_t used = CodedLengthBytes(p + need, uint32_t(stored - need));
    // The property length is fetched byte by byte, since only its last byte shows that it is
    // complete. Once the packet itself is used up, 0 ends the gathering and the header checks
    // reject it.
    if (!used) return stored < total ? 1 : 0;
    if (!CodedLengthWellFormed(p + need, used)) {
      malformed = true;
      return 0;
    }
    need += used + uint64_t(GetMqttCodedLength(p + need));
    if (need > total) return 0;
  }
  // The count ends exactly where the payload begins, so no payload byte is drawn into the receive
  // buffer.
  return need > stored ? uint32_t(need - stored) : 0;
}

// Makes the buffer ready for the next packet but keeps its memory and any message under
// construction. OnReceive relies on this after a PUBLISH header, when m_message is already waiting
// for its payload.
void CMqttClientBase::ResetReceiveBuffer() {
  m_rxStored = 0;
  m_peeked = 0;
  m_rxHeaderDone = false;
}

// Abandons whatever is half received, including a message whose payload is incomplete, and brings
// a grown buffer back to its standard size. The error paths for bad data use it so that no remains
// of the failed packet are parsed later.
void CMqttClientBase::MqttInitReceive() {
  if (m_message) {
    MqttFreeBlock(m_message);
    m_message = nullptr;
  }
  m_payloadReceived = 0;
  ResetReceiveBuffer();
  if (m_rxCapacity != kReceiveBufferSize) {
    uint8_t* buf = new (std::nothrow) uint8_t[kReceiveBufferSize];
    // If the allocation fails the old buffer stays in use, and m_rxCapacity still describes it
    // correctly.
    if (buf) {
      delete[] m_rx;
      m_rx = buf;
      m_rxCapacity = kReceiveBufferSize;
    }
  }
}

// Ensures room for `required` bytes and keeps the stored ones; on failure the buffer is unchanged.
// From a capacity of 4096, a need of 5000 gives 6144 and a need of 10000 gives exactly 10000.
bool CMqttClientBase::GrowReceiveBuffer(uint64_t required) {
  if (required <= m_rxCapacity) return true;
  // Grows by what has arrived (never by a length the peer only announced), at least by half.
  uint64_t cap = m_rxCapacity + uint64_t(m_rxCapacity) / 2;
  if (cap < required) cap = required;
  if (cap > UINT32_MAX) return false;
  uint8_t* buf = new (std::nothrow) uint8_t[cap];
  if (!buf) return false;
  // Only stored bytes are moved, so peeked ones would be lost. The test also keeps memcpy away
  // from a null buffer when nothing has been stored yet.
  if (m_rxStored) memcpy(buf, m_rx, m_rxStored);
  delete[] m_rx;
  m_rx = buf;
  m_rxCapacity = uint32_t(cap);
  return true;
}

// Each turn of the loop does one step: fill the payload of the current message, complete a header,
// or complete a control packet. State between calls lives in the members, so a packet may be split
// at any byte and one chunk may hold several packets.
HRESULT CMqttClientBase::OnReceive(char* data, uint32_t length, uint64_t) {
  if (!data || !length) return 0;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(data);
  // Moves bytes from the input to the buffer and advances both. Callers limit `take` to `length`;
  // if the buffer cannot grow, nothing is consumed.
  auto store = [&](uint32_t take) {
    if (!GrowReceiveBuffer(uint64_t(m_rxStored) + take)) return false;
    memcpy(m_rx + m_rxStored, in, take);
    m_rxStored += take;
    in += take;
    length -= take;
    return true;
  };
  // Runs until the input is used up and no packet can advance without more bytes.
  for (;;) {
    if (m_message) {
      uint32_t want = MqttMessagePayloadLength(m_message) - m_payloadReceived;
      // Waiting is only right while bytes are missing. An empty payload passes with want == 0 and
      // is delivered at once, even when the header used up the last input byte.
      if (want && !length) break;
      uint32_t take = want < length ? want : length;
      if (take) memcpy(MqttMessagePayload(m_message) + m_payloadReceived, in, take);
      m_payloadReceived += take;
      in += take;
      length -= take;
      // Delivery clears m_message, so the next turn starts on the header of the following packet.
      if (m_payloadReceived == MqttMessagePayloadLength(m_message)) DeliverMessage();
      continue;
    }

    // Header phase: look ahead so that the remaining length can be seen, then gather what the
    // header still needs.
    m_peeked = 0;
    // A fixed header has at most five bytes, so peeking is pointless once five are stored. When
    // the buffer lacks room for four more, the peek is skipped and the header is gathered in
    // smaller steps.
    if (m_rxStored < 5 && m_rxStored + 4 <= m_rxCapacity) {
      m_peeked = length < 4 ? length : 4;
      // The bytes are copied without advancing the input. A later store writes the same bytes to
      // the same place and only then consumes them.
      if (m_peeked) memcpy(m_rx + m_rxStored, in, m_peeked);
    }
    bool malformed = false;
    uint32_t needed = MqttVarHeaderReceived(reinterpret_cast<_MqttHeader*>(m_rx), m_rxStored,
                                            m_peeked, IsMqtt5(), malformed);
    m_peeked = 0;
    if (malformed) {
      MqttInitReceive();
      return MQTT_E_INVALID_DATA;
    }
    // With fewer than two bytes stored the size is unknown, and 5 makes the test below treat the
    // header as incomplete.
    const uint32_t head = m_rxStored >= 2 ? SizeofMqttHeader(m_rx, m_rxStored) : 5;
    // `needed` is above zero whenever this holds, so each turn with input left makes progress.
    if (m_rxStored < head) {
      if (!length) break;
      if (!store(needed < length ? needed : length)) return MQTT_E_OUT_OF_MEMORY;
      continue;
    }
    const uint64_t total = head + uint64_t(GetMqttCodedLength(m_rx + 1));
    if (!m_rxHeaderDone) {
      // The fixed header is in: refuse an oversized packet before any more of it is read.
      m_rxHeaderDone = true;
      // A limit of 0 switches the check off. m_rxHeaderDone makes it run once per packet, although
      // the loop passes here again for every further piece.
      if (m_maxMessageSize && total > m_maxMessageSize) {
        OnInvalidMessageSizeReceived(uint32_t(total), m_maxMessageSize);
        MqttInitReceive();
        return MQTT_E_INVALID_DATA;
      }
    }
    if (needed > 0) {
      if (!length) break;
      if (!store(needed < length ? needed : length)) return MQTT_E_OUT_OF_MEMORY;
      continue;
    }
    const uint8_t type = m_rx[0] >> 4;
    // Both types are processed before the control packet part below, so they need their own
    // shutdown test. A shutdown ends the call with 0 and leaves the rest of the chunk unread.
    if ((type == MQTT_AUTH || type == MQTT_PUBLISH) && ShutdownConnection()) return 0;
    if (type == MQTT_AUTH) {
      HRESULT hr = ReceiveAuth();
      // The failing paths of ReceiveAuth and ReceivePublishHeader have already called
      // MqttInitReceive, so the result is just passed on.
      if (hr < 0) return hr;
      ResetReceiveBuffer();
      continue;
    }
    if (type == MQTT_PUBLISH) {
      HRESULT hr = ReceivePublishHeader();
      if (hr < 0) return hr;
      ResetReceiveBuffer();
      continue;
    }
    // Control packet: gather the whole packet, growing the buffer as its bytes arrive.
    if (m_rxStored < total) {
      if (!length) break;
      uint64_t want = total - m_rxStored;
      if (!store(want < length ? uint32_t(want) : length)) return MQTT_E_OUT_OF_MEMORY;
      if (m_rxStored < total) continue;
    }
    if (ShutdownConnection()) return 0;
    // The handlers read the packet in place, so the buffer may be reset only after they return.
    EvaluateMqttMessage(reinterpret_cast<_MqttHeader*>(m_rx));
    ResetReceiveBuffer();
  }
  return 0;
}

// Turns the gathered PUBLISH header into one zeroed block that holds the message record, payload
// space, topic and properties. The properties are walked twice: first to count what they need,
// then to copy them. On success m_message is set and OnReceive fills in the payload; each failure
// resets the receive state.
HRESULT CMqttClientBase::ReceivePublishHeader() {
  const uint8_t* p = m_rx;
  const uint32_t head = SizeofMqttHeader(p, m_rxStored);
  const uint32_t rl = GetMqttCodedLength(p + 1);
  const uint8_t qos = (p[0] >> 1) & 3;
  const bool v5 = IsMqtt5();
  // Used where the packet's lengths contradict each other; it also notifies the client. The
  // `malformed` helper below resets in the same way but without that notification.
  auto invalid = [&](uint32_t topicLength) {
    OnInvalidPublishMessageReceived(rl, topicLength);
    MqttInitReceive();
    return MQTT_E_INVALID_DATA;
  };
  auto malformed = [&] {
    MqttInitReceive();
    return MQTT_E_INVALID_DATA;
  };

  if (rl < 2) return invalid(0);
  const uint32_t topicLength = MqttGetWord(p + head);
  // This must come before `off` is used: it guarantees off <= end, so the unsigned differences
  // `end - off` cannot wrap.
  if (topicLength + 2u > rl) return invalid(topicLength);
  uint32_t off = head + 2 + topicLength;
  const uint32_t end = head + rl;
  uint16_t packetId = 0;
  if (qos > 0) {
    if (end - off < 2) return invalid(topicLength);
    packetId = MqttGetWord(p + off);
    off += 2;
  }
  const uint8_t* block = nullptr;
  uint32_t blockLength = 0;
  if (v5) {
    uint32_t used = off < m_rxStored ? CodedLengthBytes(p + off, m_rxStored - off) : 0;
    if (!used || off + used > end) return invalid(topicLength);
    blockLength = GetMqttCodedLength(p + off);
    // The block has to fit both the packet and the bytes actually stored. The second test catches
    // headers for which gathering stopped early.
    if (uint64_t(off) + used + blockLength > end || off + used + blockLength > m_rxStored)
      return invalid(topicLength);
    block = p + off + used;
    // The readers used below do no bounds checks, so the block must pass validation before either
    // walk.
    if (!ValidateMqttProperties(block, blockLength)) return malformed();
    off += used + blockLength;
  }
  // Example for MQTT 5 with QoS 1, topic "a/b", no properties and a remaining length of 12: end is
  // 14, off is 7, then 9, then 10, which leaves 4 payload bytes.
  const uint32_t payloadLength = end - off;

  // Count what the properties need; the first identifier a PUBLISH does not use ends the walk.
  bool hasPublish = false, hasRequest = false;
  uint32_t storage = 0, pairs = 0, subIds = 0;
  uint16_t alias = 0;
  // Under MQTT 3.1.1 `block` stays null and the walk is skipped.
  for (const uint8_t *q = block, *qe = block + blockLength; q && q < qe;) {
    const uint8_t id = *q;
    if (id == MQTT_PROP_PAYLOAD_FORMAT || id == MQTT_PROP_MESSAGE_EXPIRY) {
      hasPublish = true;
      q += id == MQTT_PROP_PAYLOAD_FORMAT ? 2 : 5;
    } else if (id == MQTT_PROP_CONTENT_TYPE) {
      hasPublish = true;
      q++;
      // Adds the value's length plus one for the NUL that the copying walk appends. The cursor
      // must already be past the identifier.
      EvaluatePropValueSize(q, qe, storage);
    } else if (id == MQTT_PROP_RESPONSE_TOPIC || id == MQTT_PROP_CORRELATION_DATA) {
      hasRequest = true;
      q++;
      EvaluatePropValueSize(q, qe, storage);
    } else if (id == MQTT_PROP_SUBSCRIPTION_ID) {
      hasPublish = true;
      uint32_t v;
      EvaluateCodedLengthProp(q, v);
      subIds++;
    } else if (id == MQTT_PROP_TOPIC_ALIAS) {
      hasPublish = true;
      EvaluateWordProp(q, alias);
    } else if (id == MQTT_PROP_USER_PROPERTY) {
      hasPublish = true;
      q++;
      EvaluatePropValueSize(q, qe, storage);
      EvaluatePropValueSize(q, qe, storage);
      pairs++;
    } else {
      // The second walk stops at the same identifier through its default case. Both must know the
      // same set, or the counts would no longer match what is copied.
      break;
    }
  }
  if (pairs > 0xFFFF || subIds > 0xFFFF) return malformed();

  // Topic alias: above what this client allowed, or unknown with an empty topic, is malformed.
  const char* topic = reinterpret_cast<const char*>(p + head + 2);
  size_t topicSize = topicLength;
  if (alias) {
    if (alias > m_connectProps.topicAliasMaximum) return malformed();
    if (topicLength == 0) {
      auto it = m_inTopicAliases.find(alias);
      if (it == m_inTopicAliases.end()) return malformed();
      // The pointer refers to the string inside the map, so the entry must stay untouched until
      // the topic is copied below.
      topic = it->second.data();
      topicSize = it->second.size();
    } else {
      // A topic sent together with an alias sets or replaces the mapping for later packets that
      // carry the alias alone.
      m_inTopicAliases[alias] = std::string(topic, topicLength);
    }
  }
  // A topic too long for the record's length field is known by its NUL; a NUL inside it (which
  // no valid topic holds) ends it there.
  if (topicSize >= MQTT_MSG_LONG_TOPIC) topicSize = strnlen(topic, topicSize);

  // The two extra bytes leave room for a NUL after the payload and after the topic.
  size_t size = sizeof(MqttMessage) + payloadLength + 1 + topicSize + 1;
  size = MqttAlign8(size);
  if (hasPublish) size += MqttAlign8(sizeof(MqttPublishProperties));
  if (hasRequest) size += MqttAlign8(sizeof(MqttRequestProperties));
  size += pairs * sizeof(MqttUserProperty) + subIds * sizeof(uint32_t) + storage;
  uint8_t* raw = new (std::nothrow) uint8_t[size];
  if (!raw) {
    MqttInitReceive();
    return MQTT_E_OUT_OF_MEMORY;
  }
  // The zeroing supplies the terminators that the plain copies of topic and payload do not write.
  memset(raw, 0, size);
  auto* m = new (raw) MqttMessage{};
  m->packetId = packetId;
  const uint32_t topicField =
      topicSize < MQTT_MSG_LONG_TOPIC ? uint32_t(topicSize) : MQTT_MSG_LONG_TOPIC;
  // QoS takes the top two bits; QoS 2 becomes 0x8000.
  m->topicInfo = uint16_t(topicField | (hasPublish ? MQTT_MSG_HAS_PUBLISH_PROPS : 0) | qos << 14);
  // The length shares its field with a flag, so the payload size is read through
  // MqttMessagePayloadLength and not from the field directly.
  m->payloadLength = payloadLength | (hasRequest ? MQTT_MSG_HAS_REQUEST_PROPS : 0);
  memcpy(MqttMessageTopic(m), topic, topicSize);
  // Both lookups depend on the flags stored just above, so they must come after them.
  MqttPublishProperties* pp = MqttMessagePublishProperties(m);
  MqttRequestProperties* rp = MqttMessageRequestProperties(m);
  if (hasPublish || hasRequest) {
    size_t off2 = MqttMessagePropsOffset(m);
    if (hasPublish) off2 += MqttAlign8(sizeof(MqttPublishProperties));
    if (hasRequest) off2 += MqttAlign8(sizeof(MqttRequestProperties));
    // Pairs, then identifiers, then text: the order runs from the strictest alignment to none, so
    // no padding is needed between the arrays.
    auto* pairArray = reinterpret_cast<MqttUserProperty*>(raw + off2);
    auto* subIdArray = reinterpret_cast<uint32_t*>(pairArray + pairs);
    uint8_t* arena = reinterpret_cast<uint8_t*>(subIdArray + subIds);
    MqttPublishProperties scratch{};
    // With only request properties present there is no publish record, yet the counters are still
    // read after the walk. The scratch record stands in for it.
    if (!pp) pp = &scratch;
    for (const uint8_t *q = block, *qe = block + blockLength; q < qe;) {
      switch (*q) {
        case MQTT_PROP_PAYLOAD_FORMAT: EvaluateBoolProp(q, pp->payloadFormatIndicator); break;
        case MQTT_PROP_MESSAGE_EXPIRY: EvaluateDwordProp(q, pp->messageExpiryInterval); break;
        case MQTT_PROP_CONTENT_TYPE: EvaluateStringProp(q, pp->contentType, arena); break;
        case MQTT_PROP_RESPONSE_TOPIC: EvaluateStringProp(q, rp->responseTopic, arena); break;
        case MQTT_PROP_CORRELATION_DATA:
          EvaluateByteVectorProp(q, rp->correlationData, rp->correlationDataLength, arena, true);
          break;
        case MQTT_PROP_SUBSCRIPTION_ID:
          // The index cannot leave the array, because the first walk counted these entries over
          // the same bytes.
          EvaluateCodedLengthProp(q, subIdArray[pp->subscriptionIdCount++]);
          break;
        case MQTT_PROP_TOPIC_ALIAS: {
          uint16_t v;
          EvaluateWordProp(q, v);
          // The alias has already been resolved to a topic, so the record notes only that one was
          // used.
          pp->topicAlias = true;
          break;
        }
        case MQTT_PROP_USER_PROPERTY:
          EvaluateStringPairProp(q, pairArray[pp->userPropertyCount++], arena);
          break;
        default: q = qe; break;
      }
    }
    if (pp->userPropertyCount) pp->userProperties = pairArray;
    if (pp->subscriptionIdCount) pp->subscriptionIds = subIdArray;
  }
  m_message = m;
  m_payloadReceived = 0;
  return 0;
}

// Sends a four-byte packet holding just the identifier, high byte first: 0x1234 goes out as 0x12,
// 0x34. RespondMqttEntry takes over the entry unless it returns a negative value, in which case it
// is released here. Without memory for an entry no acknowledgement is sent.
void CMqttClientBase::SendAcknowledgement(uint8_t type, uint16_t packetId) {
  _MqttSendEntry* e = MqttAllocEntry(4);
  if (!e) return;
  uint8_t* p = MqttEntryPacket(e);
  p[0] = type;
  p[1] = 2;
  p[2] = uint8_t(packetId >> 8);
  p[3] = uint8_t(packetId);
  if (RespondMqttEntry(e) < 0) MqttReleaseEntry(e);
}

void CMqttClientBase::DeliverMessage() {
  MqttMessage* m = m_message;
  // Ownership leaves the member before the callback runs, so a MqttInitReceive during it cannot
  // free the message.
  m_message = nullptr;
  m_payloadReceived = 0;
  // QoS and identifier are saved first, since the record belongs to the receiver after a
  // successful callback and may be gone by then.
  const uint8_t qos = MqttMessageQos(m);
  const uint16_t id = m->packetId;
  // A negative result leaves the message with this method, which frees it and sends no
  // acknowledgement.
  if (MqttMessageReceived(m) < 0) {
    MqttFreeBlock(m);
    return;
  }
  if (qos == 1) SendAcknowledgement(uint8_t(MQTT_PUBACK << 4), id);
  if (qos == 2) SendAcknowledgement(uint8_t(MQTT_PUBREC << 4), id);
}

// Works like ReceivePublishHeader with two walks and one block, but the packet is complete and an
// unexpected property identifier fails it. The caller resets the buffer after success.
HRESULT CMqttClientBase::ReceiveAuth() {
  if (!IsMqtt5()) {
    MqttInitReceive();
    return MQTT_E_INVALID_DATA;
  }
  auto* h = reinterpret_cast<_MqttHeader*>(m_rx);
  const uint32_t rl = GetMqttLength(h);
  const uint8_t* v = GetMqttVHeader(h);
  const uint8_t reason = rl ? v[0] : 0;
  const uint8_t* block = nullptr;
  uint32_t blockLength = 0;
  // PropertyBlock may have set the length before it failed, so it is put back to 0 to keep both
  // walks empty.
  if (rl < 2 || !PropertyBlock(v + 1, rl - 1, block, blockLength)) blockLength = 0;

  uint32_t storage = 0, pairs = 0;
  for (const uint8_t *q = block, *qe = block + blockLength; q && q < qe;) {
    const uint8_t id = *q++;
    if (id == MQTT_PROP_AUTH_METHOD || id == MQTT_PROP_AUTH_DATA || id == MQTT_PROP_REASON_STRING) {
      EvaluatePropValueSize(q, qe, storage);
    } else if (id == MQTT_PROP_USER_PROPERTY) {
      EvaluatePropValueSize(q, qe, storage);
      EvaluatePropValueSize(q, qe, storage);
      pairs++;
    } else {
      MqttInitReceive();
      return MQTT_E_INVALID_DATA;
    }
  }
  if (pairs > 0xFFFF) {
    MqttInitReceive();
    return MQTT_E_INVALID_DATA;
  }
  size_t size = MqttAlign8(sizeof(MqttAuthProperties)) + pairs * sizeof(MqttUserProperty) + storage;
  uint8_t* raw = new (std::nothrow) uint8_t[size];
  if (!raw) {
    MqttInitReceive();
    return MQTT_E_OUT_OF_MEMORY;
  }
  memset(raw, 0, size);
  auto* a = new (raw) MqttAuthProperties{};
  a->reasonCode = reason;
  auto* pairArray = reinterpret_cast<MqttUserProperty*>(raw + MqttAlign8(sizeof(*a)));
  uint8_t* arena = reinterpret_cast<uint8_t*>(pairArray + pairs);
  for (const uint8_t *q = block, *qe = block + blockLength; q && q < qe;) {
    switch (*q) {
      case MQTT_PROP_AUTH_METHOD: EvaluateStringProp(q, a->authenticationMethod, arena); break;
      case MQTT_PROP_AUTH_DATA:
        // Authentication data is copied without a NUL. The sizing counted one anyway, which only
        // leaves a spare byte.
        EvaluateByteVectorProp(q, a->authenticationData, a->authenticationDataLength, arena, false);
        break;
      case MQTT_PROP_REASON_STRING: EvaluateStringProp(q, a->reasonString, arena); break;
      // The first walk refused all other identifiers, so only user properties can arrive here.
      default: EvaluateStringPairProp(q, pairArray[a->userPropertyCount++], arena); break;
    }
  }
  if (a->userPropertyCount) a->userProperties = pairArray;
  if (MqttAutenticationReceived(a) < 0) MqttFreeBlock(a);
  return 0;
}

int CMqttClientBase::EvaluateMqttMessage(_MqttHeader* packet) {
  int result = 1;
  const uint8_t* raw = &packet->bType;
  switch (raw[0] >> 4) {
    case MQTT_CONNACK: result = OnMqttConnAckReceived(packet); break;
    case MQTT_PUBACK:
    case MQTT_PUBCOMP:
    case MQTT_SUBACK:
    case MQTT_UNSUBACK:
      // Tests the first length byte only. That is enough for the two identifier bytes: a length of
      // 2 to 127 is stored as itself, and a longer one has the top bit set.
      if (raw[1] > 1) RemoveFromPendingMap(MqttGetWord(GetMqttVHeader(packet)), false);
      break;
    case MQTT_PUBREC: result = OnMqttPubRecReceived(packet); break;
    case MQTT_PUBREL: result = OnMqttPubRelReceived(packet); break;
    case MQTT_DISCONNECT: result = OnMqttDisconnectReceived(packet); break;
    default: break;
  }
  // Any control packet handled here, including types without a case of their own, counts as a sign
  // of life from the broker.
  m_unansweredPings = 0;
  return result;
}

int CMqttClientBase::OnMqttPubRecReceived(_MqttHeader* packet) {
  const uint32_t rl = GetMqttLength(packet);
  if (rl < 2) return 0;  // no identifier to answer
  const uint16_t id = MqttGetWord(GetMqttVHeader(packet));
  if (rl == 2) RemoveFromPendingMap(id, true);
  _MqttSendEntry* e = MqttAllocEntry(4);
  if (!e) return 0;
  uint8_t* p = MqttEntryPacket(e);
  // The protocol fixes the low four bits of PUBREL at 0010, unlike the zero flags of the other
  // acknowledgements.
  p[0] = uint8_t(MQTT_PUBREL << 4 | 2);
  p[1] = 2;
  p[2] = uint8_t(id >> 8);
  p[3] = uint8_t(id);
  if (RespondMqttEntry(e) < 0) {
    MqttReleaseEntry(e);
    return 0;
  }
  return 1;
}

// Answers with PUBCOMP for whatever identifier arrives and consults no stored state, so a repeated
// PUBREL gets the same answer again.
int CMqttClientBase::OnMqttPubRelReceived(_MqttHeader* packet) {
  if (GetMqttLength(packet) < 2) return 0;  // no identifier to answer
  const uint16_t id = MqttGetWord(GetMqttVHeader(packet));
  _MqttSendEntry* e = MqttAllocEntry(4);
  if (!e) return 0;
  uint8_t* p = MqttEntryPacket(e);
  p[0] = uint8_t(MQTT_PUBCOMP << 4);
  p[1] = 2;
  p[2] = uint8_t(id >> 8);
  p[3] = uint8_t(id);
  if (RespondMqttEntry(e) < 0) {
    MqttReleaseEntry(e);
    return 0;
  }
  return 1;
}

int CMqttClientBase::OnMqttConnAckReceived(_MqttHeader* packet) {
  const uint32_t rl = GetMqttLength(packet);
  if (rl < 2) return 0;
  const uint8_t* v = GetMqttVHeader(packet);
  m_sessionPresent = (v[0] & 1) != 0;
  m_connAckReasonCode = v[1];
  m_subscriptionsRestored = false;
  // Only reason code 0 counts as connected, but MqttConnected runs at the end for refusals too, so
  // it has to look at this state.
  m_connected = v[1] == 0;
  const uint8_t* block = nullptr;
  uint32_t blockLength = 0;
  if (IsMqtt5() && rl > 2 && PropertyBlock(v + 2, rl - 2, block, blockLength)) {
    SMqttConnAckProperties& c = m_connAckProps;
    for (const uint8_t *q = block, *qe = block + blockLength; q < qe;) {
      switch (*q) {
        case MQTT_PROP_SESSION_EXPIRY: EvaluateDwordProp(q, c.sessionExpiryInterval); break;
        case MQTT_PROP_ASSIGNED_CLIENT_ID: EvaluateStringProp(q, c.assignedClientIdentifier); break;
        case MQTT_PROP_AUTH_METHOD: EvaluateStringProp(q, c.authenticationMethod); break;
        // The bytes are assigned by length, so binary data with embedded zeros survives in the
        // string.
        case MQTT_PROP_AUTH_DATA: EvaluateStringProp(q, c.authenticationData); break;
        case MQTT_PROP_RESPONSE_INFO: EvaluateStringProp(q, c.responseInformation); break;
        case MQTT_PROP_SERVER_REFERENCE: EvaluateStringProp(q, c.serverReference); break;
        case MQTT_PROP_REASON_STRING: EvaluateStringProp(q, c.reasonString); break;
        case MQTT_PROP_RECEIVE_MAXIMUM: EvaluateWordProp(q, c.receiveMaximum); break;
        case MQTT_PROP_TOPIC_ALIAS_MAXIMUM: EvaluateWordProp(q, c.topicAliasMaximum); break;
        case MQTT_PROP_MAXIMUM_QOS: EvaluateByteProp(q, c.maximumQos); break;
        case MQTT_PROP_MAXIMUM_PACKET_SIZE: EvaluateDwordProp(q, c.maximumPacketSize); break;
        case MQTT_PROP_RETAIN_AVAILABLE: EvaluateBoolProp(q, c.retainAvailable); break;
        case MQTT_PROP_WILDCARD_SUB_AVAILABLE:
          EvaluateBoolProp(q, c.wildcardSubscriptionAvailable);
          break;
        case MQTT_PROP_SUB_ID_AVAILABLE:
          EvaluateBoolProp(q, c.subscriptionIdentifiersAvailable);
          break;
        case MQTT_PROP_SHARED_SUB_AVAILABLE:
          EvaluateBoolProp(q, c.sharedSubscriptionAvailable);
          break;
        case MQTT_PROP_USER_PROPERTY: EvaluateStringPairProp(q, c.userProperties); break;
        case MQTT_PROP_SERVER_KEEP_ALIVE:
          // The server's keep-alive replaces the client's own value directly; the flag records
          // that this happened.
          EvaluateWordProp(q, m_keepAlive);
          c.serverKeepAliveReceived = true;
          break;
        default: q = qe; break;
      }
    }
  }
  // Called last so that the hook sees the reason code, the properties and the final keep-alive.
  MqttConnected();
  return 1;
}

int CMqttClientBase::OnMqttDisconnectReceived(_MqttHeader* packet) {
  m_connected = false;
  m_subscriptionsRestored = false;
  const uint32_t rl = GetMqttLength(packet);
  const uint8_t* v = GetMqttVHeader(packet);
  SMqttDisconnectProperties& d = m_disconnectProps;
  // An empty DISCONNECT body is valid and stands for reason code 0.
  d.reasonCode = rl ? v[0] : 0;
  const uint8_t* block = nullptr;
  uint32_t blockLength = 0;
  if (IsMqtt5() && rl > 1 && PropertyBlock(v + 1, rl - 1, block, blockLength)) {
    for (const uint8_t *q = block, *qe = block + blockLength; q < qe;) {
      switch (*q) {
        case MQTT_PROP_SESSION_EXPIRY: EvaluateDwordProp(q, d.sessionExpiryInterval); break;
        case MQTT_PROP_SERVER_REFERENCE: EvaluateStringProp(q, d.serverReference); break;
        case MQTT_PROP_REASON_STRING: EvaluateStringProp(q, d.reasonString); break;
        case MQTT_PROP_USER_PROPERTY: EvaluateStringPairProp(q, d.userProperties); break;
        default: q = qe; break;
      }
    }
  }
  MqttDisconnected();
  return 1;
}

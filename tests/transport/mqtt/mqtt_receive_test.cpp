// Tests of the MQTT client core's receive parser: packets in chunks of any size, malformed and
// oversized input, topic aliases, acknowledgements, CONNACK, DISCONNECT, AUTH and the received
// message record.
#include <gtest/gtest.h>

#include "tests/transport/MqttRecordingClient.h"

using Bytes = std::vector<uint8_t>;

// Joins packets into one byte stream, so that a single Feed call can cross packet boundaries.
static Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A PUBLISH as a broker sends it; `props` is the MQTT 5 property block (null: MQTT 3.1.1).
static Bytes Publish(const std::string& topic, const std::string& payload, uint8_t qos = 0,
                     uint16_t id = 0, const Bytes* props = nullptr) {
  // MQTT strings start with a two-byte length, high byte first, so a topic can have at most 65535
  // bytes here. Beyond that the casts would drop the upper bits.
  Bytes body = {uint8_t(topic.size() >> 8), uint8_t(topic.size())};
  body.insert(body.end(), topic.begin(), topic.end());
  // The identifier exists on the wire only for QoS 1 and 2. For QoS 0 the `id` argument has no
  // effect.
  if (qos) body.insert(body.end(), {uint8_t(id >> 8), uint8_t(id)});
  // An empty block still writes its length byte 0, while null writes nothing. A client at protocol
  // level 5 needs a block, even an empty one, or it would take the first payload byte as the
  // property length.
  if (props) {
    uint8_t len[4];
    uint32_t n = SetMqttSizeLength(uint32_t(props->size()), len);
    body.insert(body.end(), len, len + n);
    body.insert(body.end(), props->begin(), props->end());
  }
  body.insert(body.end(), payload.begin(), payload.end());
  // The shift binds before the OR, so QoS 1 gives 0x32 and QoS 2 gives 0x34, with the DUP and
  // RETAIN bits clear. The remaining length can be encoded only now, when the body is complete.
  Bytes packet = {uint8_t(0x30 | qos << 1)};
  uint8_t len[4];
  uint32_t n = SetMqttSizeLength(uint32_t(body.size()), len);
  packet.insert(packet.end(), len, len + n);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// The protocol level decides whether the parser expects a property block in PUBLISH and accepts
// AUTH, so it is set before the first byte is fed. The plain recording client covers the MQTT
// 3.1.1 form.
struct Mqtt5Client : CMqttRecordingClient {
  Mqtt5Client() { m_protocolLevel = 5; }
};

// One Feed of the whole stream gives the reference, and every chunk size must then deliver the
// same. Size 1 stops inside each header, length and property. Size 64 cuts the 70-byte stream
// once, inside the property block of the last message.
TEST(MqttReceive, ChunkingDoesNotChangeWhatIsDelivered) {
  const Bytes props = {0x03, 0, 2, 'c', 't', 0x26, 0, 1, 'k', 0, 1, 'v'};
  const Bytes stream = Cat({Publish("a/b", "hello", 1, 7, &props),
                            {0xD0, 0x00},
                            Publish("c", "", 0, 0, &props),
                            Publish("d", "xyz", 2, 9, &props)});
  Mqtt5Client whole;
  ASSERT_EQ(whole.Feed(stream), 0);
  ASSERT_EQ(whole.messages.size(), 3u);
  for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(7), size_t(64)}) {
    SCOPED_TRACE(chunk);
    Mqtt5Client c;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      // The minimum shortens the last chunk. Without it the end iterator would run past the stream
      // whenever its size is not a multiple of `chunk`.
      Bytes part(stream.begin() + i, stream.begin() + std::min(stream.size(), i + chunk));
      ASSERT_EQ(c.Feed(part), 0);
    }
    ASSERT_EQ(c.messages.size(), 3u);
    for (size_t m = 0; m < 3; m++) {
      EXPECT_EQ(c.messages[m].topic, whole.messages[m].topic);
      EXPECT_EQ(c.messages[m].payload, whole.messages[m].payload);
      EXPECT_EQ(c.messages[m].packetId, whole.messages[m].packetId);
      EXPECT_EQ(c.messages[m].userProps, whole.messages[m].userProps);
      EXPECT_TRUE(c.messages[m].payloadTerminated);
    }
    EXPECT_EQ(c.responses, whole.responses);
  }
  EXPECT_EQ(whole.messages[0].topic, "a/b");
  EXPECT_EQ(whole.messages[0].payload, "hello");
  EXPECT_EQ(whole.messages[0].qos, 1);
  EXPECT_EQ(whole.messages[0].contentType, "ct");
  EXPECT_EQ(whole.messages[1].payload, "");
  // QoS 1 is answered by PUBACK (0x40) and QoS 2 by PUBREC (0x50), each with the identifier of its
  // message. The QoS 0 message between them adds no entry.
  EXPECT_EQ(whole.responses, std::vector<Bytes>({{0x40, 0x02, 0, 7}, {0x50, 0x02, 0, 9}}));
}

TEST(MqttReceive, Mqtt311PublishRecord) {
  CMqttRecordingClient c;
  // The second packet's remaining length is 2 + 1 + 2 + 70000 = 70005, which needs three length
  // bytes. Fed one at a time, both the length and the payload have to survive many calls.
  ASSERT_EQ(c.FeedBytewise(Cat({Publish("t", "p"), Publish("q", std::string(70000, 'x'), 1, 1)})),
            0);
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0].topic, "t");
  EXPECT_EQ(c.messages[0].packetId, 0);
  EXPECT_FALSE(c.messages[0].hasPublishProps);
  EXPECT_FALSE(c.messages[0].hasRequestProps);
  EXPECT_EQ(c.messages[1].payload.size(), 70000u);
}

TEST(MqttReceive, Mqtt5PublishPropertiesInTheRecord) {
  Mqtt5Client c;
  const Bytes props = {0x01, 1,   0x02, 0, 0, 0, 60,   0x03, 0,    1,    'j',  0x08, 0, 2, 'r', '/',
                       0x09, 0,   3,    1, 2, 3, 0x0B, 0x05, 0x0B, 0x80, 0x01, 0x26, 0, 1, 'a', 0,
                       1,    'b', 0x26, 0, 0, 0, 0,    0x11, 0,    0,    0,    9};  // 17 is not a
                                                                                    // PUBLISH
                                                                                    // property: it
                                                                                    // ends the walk
  ASSERT_EQ(c.Feed(Publish("t", "p", 0, 0, &props)), 0);
  ASSERT_EQ(c.messages.size(), 1u);
  const auto& m = c.messages[0];
  ASSERT_TRUE(m.hasPublishProps);
  ASSERT_TRUE(m.hasRequestProps);
  EXPECT_TRUE(m.pub.payloadFormatIndicator);
  EXPECT_EQ(m.pub.messageExpiryInterval, 60u);
  EXPECT_EQ(m.contentType, "j");
  EXPECT_EQ(m.responseTopic, "r/");
  EXPECT_EQ(m.correlation, std::string("\x01\x02\x03", 3));
  // Identifier 11 may occur more than once in a PUBLISH and each value is kept in order: 0x05 is
  // 5, and 0x80 0x01 is 128.
  EXPECT_EQ(m.subIds, std::vector<uint32_t>({5, 128}));
  EXPECT_EQ(m.userProps, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"", ""}}));
  EXPECT_FALSE(m.pub.topicAlias);

  // Only request properties: no publish block.
  const Bytes rt = {0x08, 0, 1, 'x'};
  ASSERT_EQ(c.Feed(Publish("t", "p", 0, 0, &rt)), 0);
  EXPECT_FALSE(c.messages[1].hasPublishProps);
  EXPECT_TRUE(c.messages[1].hasRequestProps);
  EXPECT_EQ(c.messages[1].responseTopic, "x");
}

// "Not minimal" means that the last length byte adds nothing: 0x80 0x00 spends two bytes on 0. The
// parser has to reject a continuation bit in the fourth byte itself, because GetMqttCodedLength
// ignores it. QoS 3 is 0x30 | 3 << 1 = 0x36, a value that MQTT forbids.
TEST(MqttReceive, MalformedRemainingLengthResetsTheParser) {
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"not minimal", {0x30, 0x80, 0x00}},
      {"fifth length byte", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"control packet not minimal", {0xD0, 0x80, 0x00}},
      {"QoS 3", {0x36, 0x02, 0x00, 0x00}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Fed whole, the bad byte arrives together with what surrounds it. Fed bytewise, the parser
    // has to keep its state between calls and must still end with the same error.
    for (bool bytewise : {false, true}) {
      CMqttRecordingClient c;
      EXPECT_EQ(bytewise ? c.FeedBytewise(k.bytes) : c.Feed(k.bytes), MQTT_E_INVALID_DATA);
      // A new connection's stream is read from a clean state.
      c.MqttInitReceive();
      EXPECT_EQ(c.Feed(Publish("t", "ok")), 0);
      ASSERT_EQ(c.messages.size(), 1u);
      EXPECT_EQ(c.messages[0].payload, "ok");
    }
  }
}

// The first rows fail on plain arithmetic: a remaining length of 4 less the two length bytes
// leaves 2 for a topic that claims 5. For QoS 1 with topic "a" only one byte is left for the
// two-byte identifier. These also reach the invalid-publish callback. The last two rows fail
// inside the property data and return the same error without that callback.
TEST(MqttReceive, InconsistentPublishHeaders) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool mqtt5;
    bool reported;  // OnInvalidPublishMessageReceived
  } cases[] = {
      {"remaining length below 2", {0x30, 0x01, 0x00}, false, true},
      {"topic longer than the packet", {0x30, 0x04, 0x00, 0x05, 'a', 'b'}, false, true},
      {"no room for the identifier", {0x32, 0x04, 0x00, 0x01, 'a', 0x00}, false, true},
      {"no property length", {0x30, 0x03, 0x00, 0x01, 'a'}, true, true},
      {"property block longer than the packet",
       {0x30, 0x05, 0x00, 0x01, 'a', 0x05, 0x01},
       true,
       true},
      {"property block invalid", {0x30, 0x06, 0x00, 0x01, 'a', 0x02, 0x03, 0x00}, true, false},
      {"property length not minimal", {0x30, 0x06, 0x00, 0x01, 'a', 0x80, 0x00, 'x'}, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    CMqttRecordingClient c;
    c.m_protocolLevel = k.mqtt5 ? 5 : 4;
    // Followed by a valid packet that must not be swallowed as part of the broken one.
    EXPECT_EQ(c.Feed(Cat({k.bytes, {0xD0, 0x00}})), MQTT_E_INVALID_DATA);
    // The count is checked as well as the error, so a second report for the same packet would fail
    // too.
    EXPECT_EQ(c.invalidPublishes.size(), k.reported ? 1u : 0u);
    EXPECT_TRUE(c.messages.empty());
  }
}

TEST(MqttReceive, OversizedPacketRefusedBeforeItsPayload) {
  CMqttRecordingClient c;  // default maximum 262144
  Bytes big = Publish("t", std::string(300000, 'x'));
  // The remaining length is 2 + 1 + 300000 = 300003 and takes three bytes, so these four bytes are
  // the whole fixed header. The size check therefore has to act before a byte of topic or payload
  // arrives.
  Bytes head(big.begin(), big.begin() + 4);
  EXPECT_EQ(c.Feed(head), MQTT_E_INVALID_DATA);
  ASSERT_EQ(c.invalidSizes.size(), 1u);
  // The reported size covers the complete packet with its fixed header, 300003 + 4 = 300007,
  // followed by the limit it was compared with.
  EXPECT_EQ(c.invalidSizes[0], std::make_pair(uint32_t(big.size()), 262144u));

  CMqttRecordingClient unlimited;
  // A maximum of 0 switches the size check off.
  unlimited.m_maxMessageSize = 0;
  EXPECT_EQ(unlimited.Feed(big), 0);
  ASSERT_EQ(unlimited.messages.size(), 1u);
  EXPECT_EQ(unlimited.messages[0].payload.size(), 300000u);
}

// Control packets larger than the receive buffer are gathered whole, not written past its end.
TEST(MqttReceive, LargeControlPacketGrowsTheBuffer) {
  Mqtt5Client c;
  c.m_maxMessageSize = 0;
  std::string value(70000, 'v');
  Bytes props = {0x26, 0x00, 0x01, 'k', uint8_t(value.size() >> 8), uint8_t(value.size())};
  props.insert(props.end(), value.begin(), value.end());
  props.resize(props.size() - (70000 - 65535));  // the value's two-byte length is 65535
  // Offsets 4 and 5 hold the value's length, behind the identifier, the key's two length bytes and
  // 'k'. They are written again because the value has been cut to 65535 bytes, the most a two-byte
  // length can state.
  props[4] = 0xFF;
  props[5] = 0xFF;
  // The server keep-alive of 0x001E = 30 stands behind the long value, so it is found only if the
  // whole value was gathered and skipped correctly.
  props.insert(props.end(), {0x13, 0x00, 0x1E});
  uint8_t len[4];
  uint32_t n = SetMqttSizeLength(uint32_t(props.size()), len);
  // These are the CONNACK flags and the reason code, both 0 for an accepted connection. With the
  // three-byte property length and 65544 bytes of properties the packet comes to 65553 bytes.
  Bytes body = {0x00, 0x00};
  body.insert(body.end(), len, len + n);
  body.insert(body.end(), props.begin(), props.end());
  Bytes connack = {0x20};
  n = SetMqttSizeLength(uint32_t(body.size()), len);
  connack.insert(connack.end(), len, len + n);
  connack.insert(connack.end(), body.begin(), body.end());
  ASSERT_GT(connack.size(), 65536u);
  // The PINGRESP in the same read checks that the parser finds the next packet boundary after the
  // buffer has grown.
  EXPECT_EQ(c.Feed(Cat({connack, {0xD0, 0x00}})), 0);
  EXPECT_TRUE(c.IsMqttConnected());
  ASSERT_EQ(c.m_connAckProps.userProperties.size(), 1u);
  EXPECT_EQ(c.m_connAckProps.userProperties[0].value.size(), 65535u);
  EXPECT_EQ(c.m_keepAlive, 30);
}

TEST(MqttReceive, TopicAliases) {
  const Bytes alias3 = {0x23, 0x00, 0x03};
  {
    Mqtt5Client c;
    c.m_connectProps.topicAliasMaximum = 5;
    // A PUBLISH with both a topic and an alias stores the mapping, and one with an empty topic
    // looks it up. The receiver must still see the full topic, so the second message also reports
    // "a/b".
    ASSERT_EQ(c.Feed(Cat({Publish("a/b", "1", 0, 0, &alias3), Publish("", "2", 0, 0, &alias3)})),
              0);
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[0].topic, "a/b");
    EXPECT_EQ(c.messages[1].topic, "a/b");
    EXPECT_TRUE(c.messages[1].pub.topicAlias);
    // Remapped to a new topic.
    ASSERT_EQ(c.Feed(Cat({Publish("c", "3", 0, 0, &alias3), Publish("", "4", 0, 0, &alias3)})), 0);
    // Index 3 is the fourth message of this client, the one sent without a topic after alias 3 was
    // mapped again.
    EXPECT_EQ(c.messages[3].topic, "c");
  }
  {
    // Alias 3 is within the announced maximum of 5, but mappings belong to one client object and
    // this new one has none.
    Mqtt5Client c;  // unknown alias with an empty topic
    c.m_connectProps.topicAliasMaximum = 5;
    EXPECT_EQ(c.Feed(Publish("", "x", 0, 0, &alias3)), MQTT_E_INVALID_DATA);
  }
  {
    // The limit is checked even though the packet names its topic and would not need the alias.
    Mqtt5Client c;  // this client allowed no aliases
    EXPECT_EQ(c.Feed(Publish("a", "x", 0, 0, &alias3)), MQTT_E_INVALID_DATA);
  }
  {
    Mqtt5Client c;  // above the announced maximum
    c.m_connectProps.topicAliasMaximum = 2;
    EXPECT_EQ(c.Feed(Publish("a", "x", 0, 0, &alias3)), MQTT_E_INVALID_DATA);
  }
}

TEST(MqttReceive, TopicsLongerThanTheRecordsLengthFieldKeepTheirPropertiesAndTheConnection) {
  // The record's topic length has 13 bits. A longer topic is valid MQTT: refusing it would end
  // the connection for a message anyone may publish. Its properties must still be found behind
  // it; a NUL inside a long topic (no valid topic holds one) ends the topic there.
  const Bytes props = {0x08, 0, 2, 'r', '/', 0x09, 0, 2, 7, 8, 0x26, 0, 1, 'k', 0, 1, 'v'};
  // 8500 lies above 8191, the largest value of 13 bits, so the NUL falls in the part of the topic
  // that the length field cannot count.
  std::string nul(9000, 'n');
  nul[8500] = '\0';
  // The sizes step across that limit, 8190, 8191 and 8192, and end at 65535, the longest topic the
  // wire format allows.
  const struct {
    std::string topic, expected;
  } cases[] = {{std::string(8190, 'a'), std::string(8190, 'a')},
               {std::string(8191, 'b'), std::string(8191, 'b')},
               {std::string(8192, 'c'), std::string(8192, 'c')},
               {std::string(65535, 'd'), std::string(65535, 'd')},
               {nul, std::string(8500, 'n')}};
  // One client serves all rows, so a long topic that left the parser in a bad state would show up
  // in the row after it.
  Mqtt5Client c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.topic.size());
    // Clearing the list makes index 0 the message of this row.
    c.messages.clear();
    ASSERT_EQ(c.Feed(Publish(k.topic, "x", 1, 3, &props)), 0);
    ASSERT_EQ(c.messages.size(), 1u);
    const auto& m = c.messages[0];
    EXPECT_EQ(m.topic, k.expected);
    EXPECT_EQ(m.payload, "x");
    EXPECT_EQ(m.responseTopic, "r/");
    EXPECT_EQ(m.correlation, std::string("\x07\x08", 2));
    EXPECT_EQ(m.userProps, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
  }
  CMqttRecordingClient v311;
  ASSERT_EQ(v311.Feed(Publish(std::string(9000, 't'), "x")), 0);
  ASSERT_EQ(v311.messages.size(), 1u);
  EXPECT_EQ(v311.messages[0].topic.size(), 9000u);
}

TEST(MqttReceive, AcknowledgementsOfReceivedMessages) {
  CMqttRecordingClient c;
  // The acknowledgement depends on the owner accepting the message, so a refusal must leave both
  // QoS levels unanswered.
  c.refuseMessages = true;  // refused: no acknowledgement
  ASSERT_EQ(c.Feed(Cat({Publish("t", "a", 1, 3), Publish("t", "b", 2, 4)})), 0);
  EXPECT_TRUE(c.responses.empty());
  c.refuseMessages = false;
  ASSERT_EQ(c.Feed(Cat({Publish("t", "a", 1, 3), Publish("t", "b", 2, 0x1234)})), 0);
  // This completes the QoS 2 exchange: PUBREC went out when the message was accepted, and the
  // PUBREL is answered by PUBCOMP (0x70) with the same identifier. The two different bytes of
  // 0x1234 would reveal a swapped byte order.
  ASSERT_EQ(c.Feed({0x62, 0x02, 0x12, 0x34}), 0);  // PUBREL
  EXPECT_EQ(c.responses,
            std::vector<Bytes>(
                {{0x40, 0x02, 0x00, 0x03}, {0x50, 0x02, 0x12, 0x34}, {0x70, 0x02, 0x12, 0x34}}));
  // A refused acknowledgement entry is dropped (and freed: the sanitizer build checks).
  c.refuseEntries = true;
  ASSERT_EQ(c.Feed(Publish("t", "c", 1, 5)), 0);
  // The count stays at the three earlier answers, although the message itself was accepted this
  // time.
  EXPECT_EQ(c.responses.size(), 3u);
}

TEST(MqttReceive, AcknowledgementsOfSentPackets) {
  CMqttRecordingClient c;
  // All packets go through one Feed, so an acknowledgement that is too short must be skipped by
  // its own length without disturbing the ones after it or ending the read with an error.
  ASSERT_EQ(c.Feed({0x40, 0x02, 0x00, 0x01,              // PUBACK
                    0x70, 0x02, 0x00, 0x02,              // PUBCOMP
                    0x90, 0x03, 0x00, 0x03, 0x00,        // SUBACK
                    0xB0, 0x02, 0x00, 0x04,              // UNSUBACK
                    0x50, 0x02, 0x00, 0x05,              // PUBREC
                    0x50, 0x04, 0x00, 0x06, 0x10, 0x00,  // PUBREC with a reason code
                    0x50, 0x01, 0x00,                    // PUBREC without identifier: ignored
                    0x60, 0x00,                          // PUBREL without identifier: ignored
                    0x40, 0x00}),                        // PUBACK without identifier
            0);
  // The flag is false for PUBACK, PUBCOMP, SUBACK and UNSUBACK, which end an exchange. It is true
  // for the PUBREC of identifier 5, where a PUBREL still has to follow.
  EXPECT_EQ(c.removed, (std::vector<std::pair<uint16_t, bool>>{
                           {1, false}, {2, false}, {3, false}, {4, false}, {5, true}}));
  EXPECT_EQ(c.responses, std::vector<Bytes>({{0x62, 0x02, 0x00, 0x05}, {0x62, 0x02, 0x00, 0x06}}));
}

TEST(MqttReceive, ConnAck) {
  {
    CMqttRecordingClient c;
    ASSERT_EQ(c.Feed({0x20, 0x02, 0x01, 0x05}), 0);  // refused
    EXPECT_FALSE(c.IsMqttConnected());
    // The connect callback also runs for a refusal, so an owner has to look at the reason code or
    // at IsMqttConnected and cannot take the call itself as success.
    EXPECT_EQ(c.connectedCalls, 1);
    EXPECT_EQ(c.m_connAckReasonCode, 5);
    EXPECT_TRUE(c.m_sessionPresent);
    ASSERT_EQ(c.Feed({0x20, 0x01, 0x00}), 0);  // too short: ignored
    EXPECT_EQ(c.connectedCalls, 1);
    ASSERT_EQ(c.Feed({0x20, 0x02, 0x00, 0x00}), 0);
    EXPECT_TRUE(c.IsMqttConnected());
    // The later CONNACK replaces the state of the earlier one, including the session flag that the
    // refusal had set.
    EXPECT_FALSE(c.m_sessionPresent);
  }
  {
    Mqtt5Client c;
    const Bytes props = {
        0x11, 0,   0,    0,    9, 0x12, 0,    1,    'c', 0x13, 0, 30, 0x1A, 0, 1,    'r', 0x1C, 0,
        1,    's', 0x1F, 0,    1, 'x',  0x21, 0,    10,  0x22, 0, 4,  0x24, 1, 0x25, 0,   0x27, 0,
        0,    1,   0,    0x28, 0, 0x29, 0,    0x2A, 0,   0x26, 0, 1,  'k',  0, 1,    'v'};
    // The 3 stands for the flags, the reason code and the property length byte. Both lengths are
    // written as one byte, which holds only while they stay below 128. The block has 52 bytes now,
    // so the remaining length is 55.
    Bytes connack =
        Cat({{0x20, uint8_t(3 + props.size()), 0x00, 0x00, uint8_t(props.size())}, props});
    ASSERT_EQ(c.Feed(connack), 0);
    const auto& a = c.m_connAckProps;
    EXPECT_TRUE(c.IsMqttConnected());
    EXPECT_EQ(a.sessionExpiryInterval, 9u);
    EXPECT_EQ(a.assignedClientIdentifier, "c");
    // The server's keep-alive takes the place of the client's own value in `m_keepAlive`.
    EXPECT_EQ(c.m_keepAlive, 30);
    EXPECT_TRUE(a.serverKeepAliveReceived);
    EXPECT_EQ(a.responseInformation, "r");
    EXPECT_EQ(a.serverReference, "s");
    EXPECT_EQ(a.reasonString, "x");
    EXPECT_EQ(a.receiveMaximum, 10);
    EXPECT_EQ(a.topicAliasMaximum, 4);
    EXPECT_EQ(a.maximumQos, 1);
    EXPECT_FALSE(a.retainAvailable);
    // The four bytes 0, 0, 1, 0 are read high byte first: 1 * 256.
    EXPECT_EQ(a.maximumPacketSize, 256u);
    EXPECT_FALSE(a.wildcardSubscriptionAvailable);
    EXPECT_FALSE(a.subscriptionIdentifiersAvailable);
    EXPECT_FALSE(a.sharedSubscriptionAvailable);
    ASSERT_EQ(a.userProperties.size(), 1u);
    // A block that does not add up is ignored; the CONNACK still takes effect.
    Mqtt5Client d;
    // The block claims 5 bytes, but a remaining length of 6 leaves only 3 behind the flags, reason
    // code and property length. The alias maximum of 4 in those bytes must not be taken over. In a
    // PUBLISH the same mismatch ends the read with an error.
    ASSERT_EQ(d.Feed({0x20, 0x06, 0x00, 0x87, 0x05, 0x22, 0x00, 0x04}), 0);
    EXPECT_EQ(d.m_connAckReasonCode, 0x87);
    EXPECT_EQ(d.m_connAckProps.topicAliasMaximum, 0);
    EXPECT_EQ(d.connectedCalls, 1);
  }
}

TEST(MqttReceive, DisconnectFromTheBroker) {
  CMqttRecordingClient c;
  // The connection has to be up first, or the later check that it is down would prove nothing.
  c.Feed({0x20, 0x02, 0x00, 0x00});
  ASSERT_TRUE(c.IsMqttConnected());
  ASSERT_EQ(c.Feed({0xE0, 0x00}), 0);
  EXPECT_FALSE(c.IsMqttConnected());
  EXPECT_EQ(c.disconnectedCalls, 1);

  Mqtt5Client d;
  // The remaining length 0x0B is the reason code, the property length byte and 9 bytes of
  // properties, 4 for the reason string and 5 for the server reference. This client never received
  // a CONNACK, yet the disconnect callback still runs.
  ASSERT_EQ(d.Feed({0xE0, 0x0B, 0x8E, 0x09, 0x1F, 0, 1, 'r', 0x1C, 0, 2, 's', 't'}), 0);
  EXPECT_EQ(d.m_disconnectProps.reasonCode, 0x8E);
  EXPECT_EQ(d.m_disconnectProps.reasonString, "r");
  EXPECT_EQ(d.m_disconnectProps.serverReference, "st");
  EXPECT_EQ(d.disconnectedCalls, 1);
}

TEST(MqttReceive, PingCountResetByControlPacketsOnly) {
  CMqttRecordingClient c;
  // The counter is set by hand so that a reset can be told from a value that was 0 all along.
  c.m_unansweredPings = 3;
  ASSERT_EQ(c.Feed(Publish("t", "x")), 0);
  EXPECT_EQ(c.m_unansweredPings, 3u);
  // Only the first half of the PINGRESP is fed here. Resetting on the type byte alone would count
  // a packet that has not fully arrived.
  ASSERT_EQ(c.Feed({0xD0}), 0);
  EXPECT_EQ(c.m_unansweredPings, 3u);
  ASSERT_EQ(c.Feed({0x00}), 0);  // the PINGRESP completes with its last byte
  EXPECT_EQ(c.m_unansweredPings, 0u);
}

TEST(MqttReceive, Auth) {
  CMqttRecordingClient v4;
  // AUTH exists only in MQTT 5, so a client at the older level treats it as malformed input.
  EXPECT_EQ(v4.Feed({0xF0, 0x00}), MQTT_E_INVALID_DATA);

  Mqtt5Client c;
  const Bytes props = {0x15, 0, 1,   'm',  0x16, 0, 2,   1, 2, 0x1F,
                       0,    1, 'r', 0x26, 0,    1, 'k', 0, 1, 'v'};
  ASSERT_EQ(
      c.Feed(Cat(
          {{0xF0, uint8_t(2 + props.size()), 0x18, uint8_t(props.size())}, props, {0xF0, 0x00}})),
      0);
  // The second AUTH has no body: its reason code is taken as 0 and no method is recorded, which
  // leaves one method for two packets.
  EXPECT_EQ(c.authReasons, Bytes({0x18, 0x00}));
  EXPECT_EQ(c.authMethods, std::vector<std::string>({"m"}));
  ASSERT_EQ(c.authUserProps.size(), 1u);
  // Any other property makes the packet malformed.
  EXPECT_EQ(c.Feed({0xF0, 0x04, 0x18, 0x02, 0x01, 0x01}), MQTT_E_INVALID_DATA);
}

// A message whose payload is still arriving is dropped by MqttInitReceive (a new connection) and
// by the destructor, and the next stream is read from its first byte.
TEST(MqttReceive, ResetDropsAMessageInAssembly) {
  CMqttRecordingClient c;
  Bytes partial = Publish("t", "0123456789");
  // Six of the ten payload bytes remain, so the header and topic are complete and the message is
  // already being assembled. Without the reset, the first four bytes of the next packet would be
  // taken as the missing payload.
  partial.resize(partial.size() - 4);
  ASSERT_EQ(c.Feed(partial), 0);
  c.MqttInitReceive();
  ASSERT_EQ(c.Feed(Publish("u", "whole")), 0);
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].topic, "u");
  // No expectation follows, because the release happens when `c` goes out of scope. Only a leak
  // checker can show a failure here.
  ASSERT_EQ(c.Feed(partial), 0);  // left in assembly for the destructor
}

// The owner may stop a read at a packet boundary; the packet is handled with the next call.
TEST(MqttReceive, ShutdownConnectionStopsTheCurrentRead) {
  // Overriding ShutdownConnection lets the test switch the stop on and off between two reads.
  struct Stopping : CMqttRecordingClient {
    bool stop = true;
    bool ShutdownConnection() override { return stop; }
  } c;
  // Stopping is not an error: Feed returns 0 and the complete CONNACK stays in the parser, so the
  // callback has not run yet.
  ASSERT_EQ(c.Feed({0x20, 0x02, 0x00, 0x00}), 0);
  EXPECT_EQ(c.connectedCalls, 0);
  c.stop = false;
  // The new bytes hold only a PINGRESP, so the one connect call must come from the CONNACK kept
  // from the earlier read.
  ASSERT_EQ(c.Feed({0xD0, 0x00}), 0);
  EXPECT_EQ(c.connectedCalls, 1);
}

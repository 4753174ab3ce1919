// Tests of what the MQTT client core sends: CONNECT in both protocol versions, PUBLISH with topic
// aliases, SUBSCRIBE with stored subscriptions and their restoration, UNSUBSCRIBE, DISCONNECT and
// the will publication, checked against golden bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/transport/MqttRecordingClient.h"

using Bytes = std::vector<uint8_t>;

// Joins the pieces of an expected packet in order, so that a test can take a length byte from the
// size of the finished part instead of counting it by hand. A length written as uint8_t(size) is
// right up to 127, as MQTT lengths go on into a second byte from 128.
static Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Makes the client count itself connected, as after a CONNACK with reason code 0.
static void Accept(CMqttRecordingClient& c, Bytes connack = {0x20, 0x02, 0x00, 0x00}) {
  // A failed ASSERT leaves just this helper and not the calling test, which then goes on with a
  // client that is not connected. The default packet has no property length, and tests at protocol
  // level 5 feed it too: the client has to take it as a CONNACK without properties.
  ASSERT_EQ(c.Feed(connack), 0);
}

TEST(MqttClientConnect, GoldenBytesInBothVersions) {
  CMqttRecordingClient c;
  c.m_clientId = "ab";
  EXPECT_EQ(c.MqttConnectInternal(), 0);
  ASSERT_EQ(c.direct.size(), 1u);
  // Remaining length 0x0E = 14: a 10-byte variable header, then the 2-byte length and "ab". Flags
  // 0x02 ask for a clean session, and 0x0014 is the client's default keep alive of 20 seconds.
  EXPECT_EQ(c.direct[0], Bytes({0x10, 0x0E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x14,
                                0x00, 0x02, 'a', 'b'}));
  c.m_protocolLevel = 5;
  EXPECT_EQ(c.MqttConnectInternal(), 0);
  // MQTT 5 puts a property length, here 0, between keep alive and payload, so the remaining length
  // grows by one to 15.
  EXPECT_EQ(c.direct[1], Bytes({0x10, 0x0F, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x14,
                                0x00, 0x00, 0x02, 'a', 'b'}));
}

TEST(MqttClientConnect, UserNameAndPasswordFlags) {
  // The connect flags add up from 0x80 for a user name, 0x40 for a password and 0x02 for a clean
  // session, so both texts give 0xC2. An empty text counts as not set: its flag stays clear and
  // its field is left out of the payload, without even a zero length.
  struct Case {
    uint8_t level;
    const char *user, *password;
    uint8_t flags;
    Bytes tail;
  } cases[] = {
      {4, "", "pw", 0x02, {}},  // 3.1.1: no password without a user name
      {5, "", "pw", 0x42, {0x00, 0x02, 'p', 'w'}},
      {4, "u", "pw", 0xC2, {0x00, 0x01, 'u', 0x00, 0x02, 'p', 'w'}},
      {5, "u", "", 0x82, {0x00, 0x01, 'u'}},
  };
  for (const auto& k : cases) {
    CMqttRecordingClient c;
    c.m_protocolLevel = k.level;
    c.m_clientId = "c";
    c.m_userName = k.user;
    c.m_password = k.password;
    c.MqttConnectInternal();
    const Bytes& p = c.direct.at(0);
    // The flags sit at index 9: packet type, one length byte, six bytes of protocol name and one
    // of protocol level come before them.
    EXPECT_EQ(p[9], k.flags) << int(k.level) << k.user;
    size_t payload = k.level == 5 ? 13 : 12;  // after the client identifier's length
    // The client identifier's field starts at index 12, or at 13 behind the property length of
    // MQTT 5. The 3 skips its two length bytes and the "c", so that what remains is user name and
    // password.
    EXPECT_EQ(Bytes(p.begin() + payload + 3, p.end()), k.tail);
  }
}

// Sets connection and will properties together to show that they end up in two separate blocks:
// the will's own go into the payload after the client identifier. The comparison is byte for byte,
// so it also fixes the order in which the client writes the properties.
TEST(MqttClientConnect, Mqtt5PropertiesAndWill) {
  CMqttRecordingClient c;
  c.m_protocolLevel = 5;
  c.m_clientId = "id";
  c.m_keepAlive = 60;
  c.m_cleanSession = false;
  c.m_topic = "b/";
  c.m_willTopic = "w";
  c.m_willMessage = "bye";
  c.m_willQos = 1;
  c.m_willRetain = true;
  auto& cp = c.m_connectProps;
  cp.sessionExpiryInterval = 300;
  cp.receiveMaximum = 10;
  cp.maximumPacketSize = 1000;
  cp.topicAliasMaximum = 5;
  cp.requestResponseInformation = 1;
  cp.suppressProblemInformation = true;
  cp.userProperties.push_back({"k", "v"});
  cp.authenticationMethod = "m";
  cp.authenticationData = "d";
  cp.willDelayInterval = 2;
  cp.willPayloadFormatIndicator = 1;
  cp.willContentType = "t";
  ASSERT_EQ(c.MqttConnectInternal(), 0);
  // Numbers are big-endian: 300 is 0x012C and 1000 is 0x03E8. The suppress setting is inverted on
  // the wire, where property 0x17 with value 0 asks for no problem information.
  const Bytes props = {0x11, 0,    0,   0x01, 0x2C, 0x21, 0,    10,   0x27, 0, 0,  0x03,
                       0xE8, 0x22, 0,   5,    0x19, 1,    0x17, 0,    0x26, 0, 1,  'k',
                       0,    1,    'v', 0x15, 0,    1,    'm',  0x16, 0,    1, 'd'};
  const Bytes willProps = {0x18, 0, 0, 0, 2, 0x01, 1, 0x03, 0, 1, 't'};
  // Flags 0x2C are will retain 0x20, will QoS 1 as 0x08 and will present 0x04; the clean session
  // bit is clear. The will topic gets the base topic in front, "b/" + "w", hence length 3.
  const Bytes body = Cat({{0, 4, 'M', 'Q', 'T', 'T', 5, 0x2C, 0, 60, uint8_t(props.size())},
                          props,
                          {0, 2, 'i', 'd', uint8_t(willProps.size())},
                          willProps,
                          {0, 3, 'b', '/', 'w', 0, 3, 'b', 'y', 'e'}});
  EXPECT_EQ(c.direct.at(0), Cat({{0x10, uint8_t(body.size())}, body}));
}

TEST(MqttClientConnect, OverlongTextIsRefusedNotCut) {
  CMqttRecordingClient c;
  // MQTT text has a 2-byte length, so 65535 bytes is the longest that fits. One more must fail
  // before anything is written, as a cut identifier would be a different client.
  c.m_clientId = std::string(65536, 'x');
  EXPECT_EQ(c.MqttConnectInternal(), MQTT_E_FAIL);
  EXPECT_TRUE(c.direct.empty());
  c.m_clientId = std::string(65535, 'x');
  EXPECT_EQ(c.MqttConnectInternal(), 0);
  ASSERT_EQ(c.direct.size(), 1u);
  // The 4 is the packet type and three length bytes: the remaining length 10 + 2 + 65535 = 65547
  // is above 16383, the most that two bytes can hold.
  EXPECT_EQ(c.direct[0].size(), 4u + 10 + 2 + 65535);
  c.sendResult = MQTT_E_FAIL;  // a failed write is reported
  EXPECT_EQ(c.MqttConnectInternal(), MQTT_E_FAIL);
}

TEST(MqttClientPublish, GoldenBytesAndResults) {
  CMqttRecordingClient c;
  c.m_topic = "base/";
  EXPECT_EQ(c.MqttPublishInternal("t", "hi", 2, 0, false, false, nullptr, nullptr, false), 0);
  EXPECT_EQ(c.MqttPublishInternal("t", "hi", 2, 1, true, true, nullptr, nullptr, true), 0);
  EXPECT_EQ(c.MqttPublishInternal("t", nullptr, 0, 2, false, false, nullptr, nullptr, false), 0);
  ASSERT_EQ(c.entries.size(), 3u);
  // QoS 0 has no packet identifier, so the payload follows the topic directly: 2 + 6 + 2 = 10
  // bytes.
  EXPECT_EQ(c.entries[0], Bytes({0x30, 0x0A, 0, 6, 'b', 'a', 's', 'e', '/', 't', 'h', 'i'}));
  // QoS 1: a zero identifier placeholder; absolute topic without the base.
  EXPECT_EQ(c.entries[1], Bytes({0x33, 0x07, 0, 1, 't', 0, 0, 'h', 'i'}));
  // First byte 0x34 is PUBLISH with QoS 2 in bits 1 and 2. A null payload of length 0 is valid and
  // ends the packet after the identifier.
  EXPECT_EQ(c.entries[2], Bytes({0x34, 0x0A, 0, 6, 'b', 'a', 's', 'e', '/', 't', 0, 0}));
  EXPECT_EQ(c.held[1]->flags, MQTT_ENTRY_FLAG_TRACKED);
  EXPECT_EQ(c.held[0]->flags, 0);

  EXPECT_EQ(c.MqttPublishInternal(nullptr, "x", 1, 0, false, false, nullptr, nullptr, false),
            MQTT_E_POINTER);
  c.refuseEntries = true;
  EXPECT_EQ(c.MqttPublishInternal("t", "x", 1, 0, false, false, nullptr, nullptr, false),
            MQTT_E_NO_MORE_HANDLES);
  c.refuseEntries = false;
  // The base has 5 bytes, so the topic alone (65531) would fit and the joined one (65536) is one
  // too long: the check has to come after joining.
  std::string longTopic(65536 - 5, 't');  // base + topic over 65535
  EXPECT_EQ(
      c.MqttPublishInternal(longTopic.c_str(), "x", 1, 0, false, false, nullptr, nullptr, false),
      MQTT_E_INVALID_PARAM);
  EXPECT_EQ(c.entries.size(), 3u);
}

TEST(MqttClientPublish, Mqtt5PropertiesInOrder) {
  CMqttRecordingClient c;
  c.m_protocolLevel = 5;
  MqttUserProperty up[] = {{"a", "b"}};
  MqttPublishProperties pp{"ct", up, nullptr, 9, 1, 0, true, false};
  const uint8_t corr[] = {7, 8};
  MqttRequestProperties rp{"rt", corr, 2};
  ASSERT_EQ(c.MqttPublishInternal("t", "P", 1, 1, false, false, &pp, &rp, false), 0);
  // The block is 29 bytes, and the two sources are mixed in it: response topic 0x08 and
  // correlation data 0x09 come from the request properties, between the expiry and the user
  // property of the publish properties.
  const Bytes props = {0x01, 1, 0x02, 0, 0, 0,   9, 0x08, 0,   2,    'r', 't', 0x09, 0,  2,
                       7,    8, 0x26, 0, 1, 'a', 0, 1,    'b', 0x03, 0,   2,   'c',  't'};
  const Bytes body = Cat({{0, 1, 't', 0, 0, uint8_t(props.size())}, props, {'P'}});
  EXPECT_EQ(c.entries.at(0), Cat({{0x32, uint8_t(body.size())}, body}));
  // With an absolute topic the response topic is left out; request properties alone.
  ASSERT_EQ(c.MqttPublishInternal("t", "", 0, 0, false, false, nullptr, &rp, true), 0);
  EXPECT_EQ(c.entries.at(1), Bytes({0x30, 0x09, 0, 1, 't', 5, 0x09, 0, 2, 7, 8}));
}

TEST(MqttClientPublish, TopicAliases) {
  CMqttRecordingClient c;
  c.m_protocolLevel = 5;
  Accept(c, {0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x00, 0x02});  // Topic Alias Maximum 2
  ASSERT_EQ(c.m_connAckProps.topicAliasMaximum, 2);
  MqttPublishProperties pp{};
  pp.topicAlias = true;
  // Clears the recorded entries first, so that at(0) is the packet of this call. The alias table
  // in the client lives on between calls, so the order of the steps below matters.
  auto pub = [&](const char* t) {
    c.entries.clear();
    EXPECT_EQ(c.MqttPublishInternal(t, "", 0, 0, false, false, &pp, nullptr, false), 0);
    return c.entries.at(0);
  };
  EXPECT_EQ(pub("t1"), Bytes({0x30, 0x08, 0, 2, 't', '1', 3, 0x23, 0, 1}));
  EXPECT_EQ(pub("t2"), Bytes({0x30, 0x08, 0, 2, 't', '2', 3, 0x23, 0, 2}));
  EXPECT_EQ(pub("t3"), Bytes({0x30, 0x05, 0, 2, 't', '3', 0}));    // no alias left
  EXPECT_EQ(pub("t1"), Bytes({0x30, 0x06, 0, 0, 3, 0x23, 0, 1}));  // repeated: empty topic
  EXPECT_TRUE(c.MqttFreeTopicAlias("t1"));
  EXPECT_FALSE(c.MqttFreeTopicAlias("t1"));
  // The freed number 1 is given out again, now to "t3". The full topic goes with it, since the
  // broker has to learn the new meaning of the alias.
  EXPECT_EQ(pub("t3"), Bytes({0x30, 0x08, 0, 2, 't', '3', 3, 0x23, 0, 1}));

  // A refused packet does not keep the alias it would have introduced.
  c.MqttFreeTopicAlias("t3");
  c.refuseEntries = true;
  EXPECT_LT(c.MqttPublishInternal("t4", "", 0, 0, false, false, &pp, nullptr, false), 0);
  c.refuseEntries = false;
  // Had the refused packet kept its alias, this one would go out with an empty topic and an alias
  // that the broker still takes for "t3".
  EXPECT_EQ(pub("t4"), Bytes({0x30, 0x08, 0, 2, 't', '4', 3, 0x23, 0, 1}));

  // After a reconnect to a broker that allows no aliases, none is sent.
  c.MqttConnectInternal();
  Accept(c);
  // Aliases hold for one network connection. "t4" and "t2" had numbers 1 and 2 before, yet both
  // must go out with their full topic now.
  EXPECT_EQ(pub("t4"), Bytes({0x30, 0x05, 0, 2, 't', '4', 0}));
  EXPECT_EQ(pub("t2"), Bytes({0x30, 0x05, 0, 2, 't', '2', 0}));
  // And to one that allows one again, numbering starts at 1.
  c.MqttConnectInternal();
  Accept(c, {0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x00, 0x01});
  EXPECT_EQ(pub("t2"), Bytes({0x30, 0x08, 0, 2, 't', '2', 3, 0x23, 0, 1}));
}

TEST(MqttClientSubscribe, GoldenBytesAndStoredSubscriptions) {
  CMqttRecordingClient c;
  c.m_topic = "b/";
  // Not connected: nothing sent; remembered for later.
  EXPECT_EQ(c.MqttSubscribeInternal("x/#", 1, nullptr, true), 1);
  EXPECT_EQ(c.MqttSubscribeInternal("y", 0, nullptr, false), 1);
  EXPECT_TRUE(c.entries.empty());
  Accept(c);
  // Connected but not restored: a remembered subscription still waits.
  EXPECT_EQ(c.MqttSubscribeInternal("z", 2, nullptr, true), 1);
  EXPECT_TRUE(c.entries.empty());
  // "x/#" and "z" are stored; "y" asked not to be remembered, so it is lost rather than sent
  // later.
  EXPECT_EQ(c.m_subscriptions.size(), 2u);
  c.MqttExecuteInternal();
  EXPECT_TRUE(c.m_subscriptionsRestored);
  ASSERT_EQ(c.entries.size(), 2u);
  std::vector<Bytes> expected = {{0x82, 0x08, 0, 0, 0, 3, 'b', '/', 'z', 2},
                                 {0x82, 0x0A, 0, 0, 0, 5, 'b', '/', 'x', '/', '#', 1}};
  // Both sides are sorted, so the test does not depend on the order in which stored subscriptions
  // are sent.
  std::sort(c.entries.begin(), c.entries.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(c.entries, expected);
  EXPECT_EQ(c.held[0]->flags, MQTT_ENTRY_FLAG_TRACKED);
  // Restored: a new subscription goes out at once.
  c.entries.clear();
  EXPECT_EQ(c.MqttSubscribeInternal("n", 0, nullptr, false), 0);
  EXPECT_EQ(c.entries.size(), 1u);
  // A refused SUBSCRIBE is not stored.
  c.refuseEntries = true;
  EXPECT_EQ(c.MqttSubscribeInternal("r", 0, nullptr, true), MQTT_E_NO_MORE_HANDLES);
  EXPECT_EQ(c.m_subscriptions.count("r"), 0u);
  c.refuseEntries = false;

  // A new CONNACK asks for restoration again; a refusal leaves it unrestored.
  Accept(c);
  c.refuseEntries = true;
  c.MqttExecuteInternal();
  EXPECT_FALSE(c.m_subscriptionsRestored);
  c.refuseEntries = false;
  c.entries.clear();
  c.MqttExecuteInternal();
  // Again "x/#" and "z": "n" was sent without being remembered and "r" was refused, so neither is
  // restored.
  EXPECT_EQ(c.entries.size(), 2u);
}

TEST(MqttClientSubscribe, Mqtt5OptionsAndPropertiesSurviveRestoration) {
  CMqttRecordingClient c;
  c.m_protocolLevel = 5;
  MqttUserProperty up[] = {{"k", "v"}};
  MqttSubscribeProperties sp{up, 300, 1, true, true, 2};
  EXPECT_EQ(c.MqttSubscribeInternal("f", 1, &sp, true), 1);  // not connected yet
  // The subscription identifier 300 is a variable byte integer: 300 = 2 * 128 + 44, giving 0xAC
  // (44 with the continuation bit) and 0x02. The options byte 0x2D is QoS 1, no local 0x04, retain
  // as published 0x08 and retain handling 2 as 0x20.
  const Bytes expected = {0x82, 0x11, 0, 0, 10,  0x0B, 0xAC, 0x02, 0x26, 0,
                          1,    'k',  0, 1, 'v', 0,    1,    'f',  0x2D};
  Accept(c);
  c.MqttExecuteInternal();
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0], expected);
  // Sent directly with the same properties: the same packet.
  c.entries.clear();
  c.MqttSubscribeInternal("f", 1, &sp, false);
  EXPECT_EQ(c.entries.at(0), expected);
}

TEST(MqttClientUnsubscribe, RemovesStoredSubscription) {
  CMqttRecordingClient c;
  c.m_protocolLevel = 5;
  c.MqttSubscribeInternal("a", 0, nullptr, true);
  c.MqttSubscribeInternal("b", 0, nullptr, true);
  EXPECT_EQ(c.MqttUnsubscribeInternal("a", nullptr), 1);  // not connected
  EXPECT_EQ(c.m_subscriptions.count("a"), 0u);
  Accept(c);
  c.refuseEntries = true;
  EXPECT_EQ(c.MqttUnsubscribeInternal("b", nullptr), MQTT_E_NO_MORE_HANDLES);
  // The stored subscription goes only once the UNSUBSCRIBE was accepted; otherwise the client
  // would forget a subscription that the broker may still hold.
  EXPECT_EQ(c.m_subscriptions.count("b"), 1u);
  c.refuseEntries = false;
  MqttUserProperty up[] = {{"k", "v"}};
  MqttUnsubscribeProperties unp{up, 1};
  // Sent although the subscriptions were not restored yet, unlike a remembered SUBSCRIBE, which
  // would wait. So this is the first entry recorded.
  EXPECT_EQ(c.MqttUnsubscribeInternal("b", &unp), 0);
  EXPECT_EQ(c.m_subscriptions.count("b"), 0u);
  EXPECT_EQ(c.entries.at(0), Bytes({0xA2, 0x0D, 0, 0, 7, 0x26, 0, 1, 'k', 0, 1, 'v', 0, 1, 'b'}));
}

TEST(MqttClientDisconnect, GoldenBytes) {
  CMqttRecordingClient c;
  EXPECT_EQ(c.MqttDisconnectInternal(nullptr), 0);
  c.m_protocolLevel = 5;
  EXPECT_EQ(c.MqttDisconnectInternal(nullptr), 0);
  c.m_disconnectReasonCode = 4;
  EXPECT_EQ(c.MqttDisconnectInternal(nullptr), 0);
  SMqttDisconnectProperties d;
  d.sessionExpiryInterval = 1;
  d.reasonString = "r";
  d.userProperties.push_back({"k", "v"});
  d.serverReference = "s";
  EXPECT_EQ(c.MqttDisconnectInternal(&d), 0);
  c.sendResult = MQTT_E_FAIL;
  EXPECT_EQ(c.MqttDisconnectInternal(nullptr), MQTT_E_FAIL);
  // Five, as the recorder also keeps the packet whose write it reports as failed.
  ASSERT_EQ(c.direct.size(), 5u);
  EXPECT_EQ(c.direct[0], Bytes({0xE0, 0x00}));
  // With reason code 0 and no properties MQTT 5 allows the short form, the same two bytes as in
  // 3.1.1. Any other code needs the longer form below.
  EXPECT_EQ(c.direct[1], Bytes({0xE0, 0x00}));
  EXPECT_EQ(c.direct[2], Bytes({0xE0, 0x02, 0x04, 0x00}));
  // The remaining length 0x16 = 22 is reason code, property length and 20 bytes of properties.
  // Reason code 4 is still the one set on the client, as the properties carry none.
  EXPECT_EQ(c.direct[3], Bytes({0xE0, 0x16, 0x04, 0x14, 0x11, 0, 0, 0,   1,    0x1F, 0, 1,
                                'r',  0x26, 0,    1,    'k',  0, 1, 'v', 0x1C, 0,    1, 's'}));
}

TEST(MqttClientWill, SendLastWillAndClearRetained) {
  CMqttRecordingClient c;
  c.SendLastWill();  // no will topic: nothing
  c.m_protocolLevel = 5;
  c.m_topic = "b/";
  c.m_willTopic = "w";
  c.m_willMessage = "x";
  c.m_willRetain = true;
  c.m_clearRetainedWill = true;
  c.m_connectProps.willDelayInterval = 5;  // not a PUBLISH property
  c.m_connectProps.willMessageExpiryInterval = 7;
  c.SendLastWill();
  ASSERT_EQ(c.direct.size(), 2u);
  EXPECT_EQ(c.direct[0], Bytes({0x31, 0x0C, 0, 3, 'b', '/', 'w', 5, 0x02, 0, 0, 0, 7, 'x'}));
  // A retained message with an empty payload makes the broker delete the one it retains for the
  // topic. It has to follow the will: sent before it, the will would stay retained.
  EXPECT_EQ(c.direct[1], Bytes({0x31, 0x06, 0, 3, 'b', '/', 'w', 0}));
  c.m_publishWill = false;
  c.SendLastWill();
  EXPECT_EQ(c.direct.size(), 2u);
}

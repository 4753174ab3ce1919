// The MQTT client core against a real mosquitto broker started by the test, in MQTT 3.1.1 and 5,
// with mosquitto_pub and mosquitto_sub as independent peers: connect and refused connections,
// publish QoS 0/1/2 both ways, subscribe and unsubscribe, topic aliases, keep alive over a quiet
// period, and a broker restart with reconnection.
#include <gtest/gtest.h>

#include "tests/transport/MosquittoBroker.h"
#include "tests/transport/MqttTcpTestClient.h"

class MqttBroker : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_TRUE(broker.Start()) << "mosquitto did not start"; }

  uint8_t Level() const { return uint8_t(GetParam()); }
  std::string VersionArg() const { return Level() == 5 ? "mqttv5" : "mqttv311"; }
  std::string Id(const char* name) const {
    return std::string(name) + "-v" + std::to_string(Level());
  }

  // mosquitto_sub subscribed to `filter`, printing "topic payload" lines; returns when the broker
  // has acknowledged the subscription.
  void StartSub(CChildProcess& sub, const std::string& filter, int count) {
    ASSERT_TRUE(
        sub.Start({"stdbuf", "-oL", "mosquitto_sub", "-d", "-v", "-p", broker.PortText(), "-V",
                   VersionArg(), "-q", "2", "-t", filter, "-C", std::to_string(count), "-W", "30"},
                  true, broker.Log()));
    ASSERT_TRUE(sub.WaitForLineContaining("received SUBACK", 10000));
  }
  int Pub(const std::string& topic, const std::string& message, int qos) {
    CChildProcess pub;
    if (!pub.Start({"mosquitto_pub", "-p", broker.PortText(), "-V", VersionArg(), "-q",
                    std::to_string(qos), "-t", topic, "-m", message},
                   false, broker.Log()))
      return -1;
    return pub.Wait(10000);
  }

  CMosquittoBroker broker;
};

INSTANTIATE_TEST_SUITE_P(Versions, MqttBroker, ::testing::Values(4, 5),
                         [](const auto& info) { return "Mqtt" + std::to_string(info.param); });

// What MQTT 5 alone has runs for MQTT 5 alone.
class MqttBroker5 : public MqttBroker {};
INSTANTIATE_TEST_SUITE_P(Version5, MqttBroker5, ::testing::Values(5),
                         [](const auto& info) { return "Mqtt" + std::to_string(info.param); });

TEST_P(MqttBroker, ConnectAndDisconnect) {
  CMqttTcpTestClient c(Level(), Id("connect"));
  ASSERT_EQ(c.Connect(broker.Port()), 0);
  EXPECT_TRUE(c.IsMqttConnected());
  if (Level() == 5) {
    // mosquitto announces its own topic alias maximum (10 by default).
    EXPECT_GT(c.ConnAckProperties().topicAliasMaximum, 0);
  }
  c.Disconnect();
  EXPECT_FALSE(c.IsMqttConnected());
}

TEST_P(MqttBroker, PublishToMosquittoSub) {
  CChildProcess sub;
  StartSub(sub, "out/#", 3);
  CMqttTcpTestClient c(Level(), Id("pub"));
  c.SetBaseTopic("out/");
  ASSERT_EQ(c.Connect(broker.Port()), 0);
  for (int qos = 0; qos <= 2; qos++)
    ASSERT_GE(c.Publish("q" + std::to_string(qos), "m" + std::to_string(qos), uint8_t(qos)), 0);
  EXPECT_TRUE(sub.WaitForLine("out/q0 m0", 10000));
  EXPECT_TRUE(sub.WaitForLine("out/q1 m1", 10000));
  EXPECT_TRUE(sub.WaitForLine("out/q2 m2", 10000));
  EXPECT_TRUE(c.WaitAcknowledged(5000));
  EXPECT_EQ(sub.Wait(10000), 0);
}

TEST_P(MqttBroker, ReceiveFromMosquittoPub) {
  CMqttTcpTestClient c(Level(), Id("sub"));
  ASSERT_EQ(c.Connect(broker.Port()), 0);
  ASSERT_GE(c.Subscribe("in/#", 2, true), 0);
  ASSERT_TRUE(c.WaitAcknowledged(5000));  // SUBACK
  for (int qos = 0; qos <= 2; qos++)
    ASSERT_EQ(Pub("in/q" + std::to_string(qos), "payload " + std::to_string(qos), qos), 0);
  ASSERT_TRUE(c.WaitMessages(3, 10000));
  auto m = c.Messages();
  ASSERT_EQ(m.size(), 3u);
  for (int qos = 0; qos <= 2; qos++) {
    EXPECT_EQ(m[qos].topic, "in/q" + std::to_string(qos));
    EXPECT_EQ(m[qos].payload, "payload " + std::to_string(qos));
    EXPECT_EQ(m[qos].qos, qos);
  }
  EXPECT_EQ(c.receiveErrors, 0);
}

TEST_P(MqttBroker, UnsubscribeStopsDelivery) {
  CMqttTcpTestClient c(Level(), Id("unsub"));
  ASSERT_EQ(c.Connect(broker.Port()), 0);
  ASSERT_GE(c.Subscribe("a", 1, true), 0);
  ASSERT_GE(c.Subscribe("b", 1, true), 0);
  ASSERT_TRUE(c.WaitAcknowledged(5000));
  ASSERT_GE(c.Unsubscribe("a"), 0);
  ASSERT_TRUE(c.WaitAcknowledged(5000));  // UNSUBACK
  ASSERT_EQ(Pub("a", "not wanted", 1), 0);
  ASSERT_EQ(Pub("b", "wanted", 1), 0);
  // "wanted" went out after the broker had acknowledged "not wanted", so it comes second.
  ASSERT_TRUE(c.WaitMessages(1, 10000));
  auto m = c.Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].topic, "b");
}

TEST_P(MqttBroker, LargeMessagesBothWays) {
  CMqttTcpTestClient c(Level(), Id("large"));
  ASSERT_EQ(c.Connect(broker.Port()), 0);
  ASSERT_GE(c.Subscribe("big", 1, true), 0);
  ASSERT_TRUE(c.WaitAcknowledged(5000));
  std::string payload(200000, 'x');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = char('a' + i % 26);
  ASSERT_GE(c.Publish("big", payload, 1), 0);
  ASSERT_TRUE(c.WaitMessages(1, 10000));
  EXPECT_EQ(c.Messages()[0].payload, payload);
}

TEST_P(MqttBroker5, TopicAliasesAcceptedByTheBroker) {
  CChildProcess sub;
  StartSub(sub, "alias/#", 4);
  CMqttTcpTestClient c(Level(), Id("alias"));
  ASSERT_EQ(c.Connect(broker.Port()), 0);
  MqttPublishProperties pp{};
  pp.topicAlias = true;
  // The second and fourth go with an empty topic and the alias alone.
  for (const char* t : {"alias/one", "alias/one", "alias/two", "alias/one"})
    ASSERT_GE(c.Publish(t, t, 1, &pp), 0);
  EXPECT_TRUE(sub.WaitForLine("alias/one alias/one", 10000));
  EXPECT_TRUE(sub.WaitForLine("alias/one alias/one", 10000));
  EXPECT_TRUE(sub.WaitForLine("alias/two alias/two", 10000));
  EXPECT_TRUE(sub.WaitForLine("alias/one alias/one", 10000));
  EXPECT_TRUE(c.WaitAcknowledged(5000));
  EXPECT_FALSE(c.Lost());
}

// Keep alive over a quiet period (shortened: 2 s keep alive, 8 s of silence): PINGREQs keep the
// connection, every PINGRESP clears the count of unanswered pings. Without pings the broker drops
// the client after one and a half keep-alive periods.
TEST_P(MqttBroker, KeepAliveOverAQuietPeriod) {
  CMqttTcpTestClient c(Level(), Id("keepalive"));
  c.SetKeepAlive(2);
  ASSERT_EQ(c.Connect(broker.Port()), 0);
  c.StartKeepAlive(1000);
  EXPECT_FALSE(c.WaitLost(8000));
  EXPECT_FALSE(c.Lost());
  EXPECT_TRUE(c.IsMqttConnected());
  EXPECT_GE(c.pingResponses, 5);
  EXPECT_LE(c.UnansweredPings(), 1u);
  c.StopKeepAlive();

  CMqttTcpTestClient silent(Level(), Id("silent"));
  silent.SetKeepAlive(1);
  ASSERT_EQ(silent.Connect(broker.Port()), 0);
  EXPECT_TRUE(silent.WaitLost(5000));
}

TEST_P(MqttBroker5, ServerKeepAliveReplacesOurs) {
  broker.Stop();
  broker.AddConfig("max_keepalive 10");
  ASSERT_TRUE(broker.Start());
  CMqttTcpTestClient c(Level(), Id("serverka"));
  c.SetKeepAlive(60);
  ASSERT_EQ(c.Connect(broker.Port()), 0);
  EXPECT_TRUE(c.ConnAckProperties().serverKeepAliveReceived);
  EXPECT_EQ(c.KeepAlive(), 10);
}

TEST_P(MqttBroker, RefusedConnectionsAreFailures) {
  broker.Stop();
  ASSERT_TRUE(broker.AddUser("user", "secret"));
  ASSERT_TRUE(broker.Start());
  const int notAuthorised = Level() == 5 ? 0x87 : 5;
  CMqttTcpTestClient anon(Level(), Id("anon"));
  EXPECT_EQ(anon.Connect(broker.Port()), notAuthorised);
  EXPECT_FALSE(anon.IsMqttConnected());
  CMqttTcpTestClient wrong(Level(), Id("wrong"));
  wrong.SetCredentials("user", "wrong");
  EXPECT_EQ(wrong.Connect(broker.Port()), notAuthorised);
  EXPECT_FALSE(wrong.IsMqttConnected());
  CMqttTcpTestClient right(Level(), Id("right"));
  right.SetCredentials("user", "secret");
  EXPECT_EQ(right.Connect(broker.Port()), 0);
  EXPECT_TRUE(right.IsMqttConnected());

  // Nothing listening: the TCP connect itself is refused.
  CMqttTcpTestClient none(Level(), Id("none"));
  EXPECT_EQ(none.Connect(MqttFreeLoopbackPort()), -1);
  EXPECT_FALSE(none.IsMqttConnected());
}

// The broker goes away and comes back on the same port: the client notices, reconnects,
// restores its remembered subscription, and a QoS 1 message published while the broker was down
// stays pending and is delivered after the reconnect.
TEST_P(MqttBroker, BrokerRestartAndReconnect) {
  CMqttTcpTestClient receiver(Level(), Id("receiver"));
  CMqttTcpTestClient sender(Level(), Id("sender"));
  ASSERT_GE(receiver.Subscribe("r/#", 1, true), 0);  // stored while not connected
  ASSERT_EQ(receiver.Connect(broker.Port()), 0);
  ASSERT_TRUE(receiver.WaitAcknowledged(5000));
  ASSERT_EQ(sender.Connect(broker.Port()), 0);
  ASSERT_GE(sender.Publish("r/before", "1", 1), 0);
  ASSERT_TRUE(receiver.WaitMessages(1, 10000));

  broker.Stop();
  EXPECT_TRUE(receiver.WaitLost(5000));
  EXPECT_TRUE(sender.WaitLost(5000));
  EXPECT_FALSE(receiver.IsMqttConnected());
  EXPECT_GE(sender.Publish("r/during", "2", 1), 0);
  EXPECT_EQ(sender.PendingCount(), 1u);
  EXPECT_EQ(receiver.Connect(broker.Port(), 1000), -1);  // broker still down

  ASSERT_TRUE(broker.Start());
  ASSERT_EQ(receiver.Connect(broker.Port()), 0);
  ASSERT_TRUE(receiver.WaitAcknowledged(5000));  // the restored subscription's SUBACK
  ASSERT_EQ(sender.Connect(broker.Port()), 0);
  EXPECT_TRUE(sender.WaitAcknowledged(5000));
  ASSERT_EQ(Pub("r/after", "3", 1), 0);
  ASSERT_TRUE(receiver.WaitMessages(3, 10000));
  auto m = receiver.Messages();
  EXPECT_EQ(m[1].topic, "r/during");
  EXPECT_EQ(m[2].topic, "r/after");
}

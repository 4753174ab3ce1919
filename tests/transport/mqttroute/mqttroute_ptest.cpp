// MQTT routes against a mosquitto broker of the test's own: the route file's element builds a
// route connection on the native router; mosquitto's clients and an in-process MQTT client play
// the other nodes, the JSON requesters and an EtherCAT gateway; ADS frames come from a recording
// port of the router.
#include <fstream>
#include <memory>

#include "MosquittoBroker.h"
#include "MqttTcpTestClient.h"
#include "RouteTestSupport.h"
#include "TlsTestPeer.h"
#include "platform/OsUserClock.h"
#include "transport/TcpIpConnection.h"
#include "transport/mqttroute/AmsMqttSocket.h"
#include "transport/routes/AdsSysAddRemote.h"

using namespace routetest;
using porttest::RecordingPort;

namespace {

AmsNetId_ Id(const char* text) {
  AmsNetId_ id;
  id = text;
  return id;
}

// The event of a route whose broker accepted its CONNECT.
bool MqttConnectSucceeded(const std::string& event) {
  return event.find("CAmsMqttSocket::MqttConnect('") != std::string::npos &&
         event.find("); succeeded") != std::string::npos;
}

template <class F>
bool WaitUntil(F&& f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// An in-process MQTT client that also keeps the MQTT 5 properties of what it receives and can
// publish with request properties (the answers of a gateway).
class CPeerClient : public CMqttTcpTestClient {
 public:
  struct Props {
    std::string topic, responseTopic, correlation;
    std::vector<std::pair<std::string, std::string>> user;
  };
  using CMqttTcpTestClient::CMqttTcpTestClient;

  HRESULT PublishRequest(const std::string& topic, const std::string& payload,
                         const std::string& correlation,
                         const MqttPublishProperties* pp = nullptr) {
    MqttRequestProperties rp{nullptr, correlation.data(), uint16_t(correlation.size())};
    return MqttPublishInternal(topic.c_str(), payload.data(), uint32_t(payload.size()), 1, false,
                               false, pp, &rp, false);
  }
  std::vector<Props> Received() {
    std::lock_guard<std::mutex> l(m_propsLock);
    return m_props;
  }

 protected:
  HRESULT MqttMessageReceived(MqttMessage* m) override {
    Props p;
    p.topic = MqttMessageTopic(m);
    if (MqttRequestProperties* rp = MqttMessageRequestProperties(m)) {
      if (rp->responseTopic) p.responseTopic = rp->responseTopic;
      if (rp->correlationData)
        p.correlation.assign(static_cast<const char*>(rp->correlationData),
                             rp->correlationDataLength);
    }
    if (MqttPublishProperties* pp = MqttMessagePublishProperties(m))
      for (uint16_t i = 0; i < pp->userPropertyCount; i++)
        p.user.emplace_back(pp->userProperties[i].name, pp->userProperties[i].value);
    {
      std::lock_guard<std::mutex> l(m_propsLock);
      m_props.push_back(p);
    }
    return CMqttTcpTestClient::MqttMessageReceived(m);
  }

 private:
  std::mutex m_propsLock;
  std::vector<Props> m_props;
};

class MqttRoutePeerTest : public RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    SetDword("EnableTcpErrorLogging", 1);
    // The broker's log shows every packet it receives and acknowledges.
    broker.AddConfig("log_dest stderr\nlog_type all");
    ASSERT_TRUE(broker.Start());
    rec = std::make_unique<RecordingPort>();
    ASSERT_EQ(rec->AmsConnect(0, 4096, 80), 1);
  }
  void TearDown() override {
    if (owner) {
      owner->RemoveClientSockets();
      owner->RemoveServerSockets();
      owner.reset();
    }
    rec.reset();
    broker.Stop();
    RouteFixture::TearDown();
  }
  std::string Address() {
    return "<Address Port=\"" + broker.PortText() + "\">127.0.0.1</Address>";
  }
  // Lines of the broker's log that contain every one of `parts`, in order.
  std::vector<std::string> BrokerLog(const std::vector<std::string>& parts) {
    std::ifstream in(broker.Log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) lines.push_back(line);
    }
    return lines;
  }
  // Loads the routes and waits until the route named `name` is connected to the broker and the
  // broker has acknowledged its `subscriptions` subscriptions.
  std::shared_ptr<CAmsMqttSocket> Load(const std::string& routes, const char* name,
                                       size_t subscriptions = 2) {
    WriteRoutes(routes);
    owner = std::make_unique<CTcpIpConnection>(&service);
    EXPECT_TRUE(owner->LoadTcpIpConnections());
    CAmsTcpSocket* c = owner->FindRoute(name);
    auto route =
        std::shared_ptr<CAmsMqttSocket>(dynamic_cast<CAmsMqttSocket*>(c), [c](CAmsMqttSocket*) {
          if (c) c->SocketRelease();
        });
    EXPECT_NE(route, nullptr);
    if (route) {
      EXPECT_TRUE(WaitUntil([&] { return route->GetConnectionState() == 6; }));
      EXPECT_TRUE(WaitUntil([&] {
        return BrokerLog({"Sending SUBACK to " + route->GetClientId()}).size() >= subscriptions;
      }));
    }
    return route;
  }
  std::vector<uint8_t> Request(const AmsAddr_& target, uint16_t cmd, uint32_t group, uint32_t io,
                               uint32_t length, const std::string& write = "",
                               uint32_t invoke = 77) {
    std::vector<uint8_t> f = porttest::MakeFrame(target, rec->AmsGetAddr(), cmd, AMSCMDSF_ADSCMD,
                                                 uint32_t(12 + write.size()), 0, invoke);
    uint32_t fields[3] = {group, io, length};
    memcpy(reinterpret_cast<AmsCmd*>(f.data())->Data(), fields, 12);
    memcpy(reinterpret_cast<AmsCmd*>(f.data())->Data() + 12, write.data(), write.size());
    return f;
  }
  // Answers the read-write request `f` that the recording port took with the 4 bytes "ab".
  void AnswerAb(AmsCmd* f) {
    std::vector<uint8_t> a =
        porttest::MakeFrame(f->head.source, f->head.target, 9, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE,
                            12, 0, f->head.invokeId);
    uint32_t head[2] = {0, 4};
    memcpy(reinterpret_cast<AmsCmd*>(a.data())->Data(), head, 8);
    memcpy(reinterpret_cast<AmsCmd*>(a.data())->Data() + 8, "ab\0\0", 4);
    rec->Send(a);
  }
  // Starts mosquitto_sub and waits until the broker has acknowledged its subscription.
  std::string Sub(CChildProcess& p, const std::vector<std::string>& extra) {
    int subacks = broker.CountInLog(kSuback);
    std::vector<std::string> argv = {"mosquitto_sub", "-p", broker.PortText(), "-v"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_TRUE(p.Start(argv, true, broker.Dir() + "/sub.log"));
    EXPECT_TRUE(broker.WaitForLog(kSuback, subacks + 1));
    return "";
  }
  static constexpr const char* kSuback = "Sending SUBACK to ";
  // Connects `peer` to the broker under `topic` and announces its node 7.7.7.7.1.1 ("south")
  // online.
  void AnnounceSouth(CPeerClient& peer, const char* topic) {
    peer.SetBaseTopic(topic);
    ASSERT_EQ(peer.Connect(broker.Port()), 0);
    ASSERT_GE(
        peer.Publish("/7.7.7.7.1.1/info", "<info><online name=\"south\">true</online></info>", 1),
        0);
  }
  bool Pub(const std::vector<std::string>& extra) {
    CChildProcess p;
    std::vector<std::string> argv = {"mosquitto_pub", "-p", broker.PortText(), "-q", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return p.Start(argv, false, broker.Dir() + "/pub.log") && p.Wait(10000) == 0;
  }

  CMosquittoBroker broker;
  std::unique_ptr<CTcpIpConnection> owner;
  std::unique_ptr<RecordingPort> rec;
};

TEST_F(MqttRoutePeerTest, MqttModeExchangesFramesWithAnnouncedNodes) {
  auto route = Load(
      "<Mqtt ComputerName=\"north\"><Name>M</Name>" + Address() + "<Topic>plant</Topic></Mqtt>",
      "M", 2);
  ASSERT_NE(route, nullptr);
  // The retained online record of this node.
  CChildProcess sub;
  Sub(sub, {"-t", "plant/+/info"});
  EXPECT_TRUE(
      sub.WaitForLineContaining("plant/5.1.2.3.1.1/info <info><online name=\"north\"", 5000));
  // The record went out with QoS 1; its acknowledgement cleared it from the pending table.
  EXPECT_TRUE(WaitUntil([&] { return route->PendingCount() == 0; }, 3000));

  CPeerClient peer(4, "south-node");
  peer.SetBaseTopic("plant");
  ASSERT_EQ(peer.Connect(broker.Port()), 0);
  ASSERT_GE(peer.Subscribe("/7.7.7.7.1.1/ams/#", 1, false), 0);
  ASSERT_GE(
      peer.Publish("/7.7.7.7.1.1/info", "<info><online name=\"south\">true</online></info>", 1), 0);
  ASSERT_TRUE(WaitUntil([&] { return owner->ConnectionExists(Id("7.7.7.7.1.1")); }));

  // A request of a local port to the peer goes out on the peer's /ams topic, unchanged.
  auto req = Request(AmsAddr_(Id("7.7.7.7.1.1"), 851), 2, 0x4020, 0, 4);
  ASSERT_TRUE(rec->Send(req));
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& m : peer.Messages())
      if (m.topic == "plant/7.7.7.7.1.1/ams") return true;
    return false;
  }));
  std::string sent;
  for (auto& m : peer.Messages())
    if (m.topic == "plant/7.7.7.7.1.1/ams") sent = m.payload;
  ASSERT_EQ(sent, std::string(req.begin(), req.end()));

  // The peer's response comes back through the route.
  std::vector<uint8_t> res =
      porttest::MakeFrame(rec->AmsGetAddr(), AmsAddr_(Id("7.7.7.7.1.1"), 851), 2,
                          AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE, 8, 0, 77);
  ASSERT_GE(peer.Publish("/5.1.2.3.1.1/ams/res", std::string(res.begin(), res.end()), 1), 0);
  ASSERT_TRUE(rec->WaitFor(1));
  EXPECT_EQ(rec->Frames()[0], res);

  // Frames of wrong length, responses on the request topic from unknown senders, and requests
  // on the response topic are not passed on.
  std::string shortFrame(res.begin(), res.end() - 1);
  peer.Publish("/5.1.2.3.1.1/ams", shortFrame, 1);
  std::vector<uint8_t> stranger =
      porttest::MakeFrame(rec->AmsGetAddr(), AmsAddr_(Id("9.9.9.9.1.1"), 851), 2, 5, 8, 0, 78);
  peer.Publish("/5.1.2.3.1.1/ams", std::string(stranger.begin(), stranger.end()), 1);
  std::vector<uint8_t> reqOnRes = porttest::MakeFrame(
      rec->AmsGetAddr(), AmsAddr_(Id("7.7.7.7.1.1"), 851), 2, AMSCMDSF_ADSCMD, 8, 0, 79);
  peer.Publish("/5.1.2.3.1.1/ams/res", std::string(reqOnRes.begin(), reqOnRes.end()), 1);
  // Messages of one publisher arrive in order: the next frame to arrive is the last one sent.
  std::vector<uint8_t> last = porttest::MakeFrame(
      rec->AmsGetAddr(), AmsAddr_(Id("7.7.7.7.1.1"), 851), 2, AMSCMDSF_RESPONSE, 8, 0, 80);
  peer.Publish("/5.1.2.3.1.1/ams/res", std::string(last.begin(), last.end()), 1);
  ASSERT_TRUE(rec->WaitFor(2));
  EXPECT_EQ(rec->Frames().size(), 2u);
  EXPECT_EQ(rec->Frames()[1], last);

  // The offline record of the peer removes it again.
  peer.Publish("/7.7.7.7.1.1/info", "<info><online name=\"south\">false</online></info>", 1);
  EXPECT_TRUE(WaitUntil([&] { return !owner->ConnectionExists(Id("7.7.7.7.1.1")); }));

  // Removing the route publishes this node's offline record.
  owner->RemoveClientSockets();
  EXPECT_TRUE(sub.WaitForLineContaining(">false</online></info>", 5000));
  peer.Disconnect();
}

TEST_F(MqttRoutePeerTest, MqttModeSubscribesBeforeItAnnouncesItself) {
  auto route = Load(
      "<Mqtt ComputerName=\"north\"><Name>M</Name>" + Address() + "<Topic>order</Topic></Mqtt>",
      "M");
  ASSERT_NE(route, nullptr);
  const std::string id = " from " + route->GetClientId();
  ASSERT_TRUE(WaitUntil([&] { return !BrokerLog({"Received PUBLISH" + id, "/info'"}).empty(); }));
  // In the order the broker received them: both subscriptions, then the info record.
  std::vector<std::string> kinds;
  for (const auto& line : BrokerLog({id})) {
    if (line.find("Received SUBSCRIBE" + id) != std::string::npos) kinds.push_back("SUBSCRIBE");
    if (line.find("Received PUBLISH" + id) != std::string::npos) kinds.push_back("PUBLISH");
  }
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
            (std::vector<std::string>{"SUBSCRIBE", "SUBSCRIBE", "PUBLISH"}));
}

// Writes the 6-byte default transport NetId that routes read when they are created.
void SetDefaultTransportNetId(const char* text) {
  AmsNetId_ id = Id(text);
  HKEY key = nullptr;
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0,
                              nullptr, 0, 0x2021F, nullptr, &key, nullptr),
            0);
  OsRegSetValueExA(key, "DefaultTransportAmsNetId", 0, REG_BINARY, id.b, 6);
  OsRegCloseKey(key);
}

TEST_F(MqttRoutePeerTest, MqttModeTakesAnswersOfSystemsReachedThroughAPeer) {
  SetDefaultTransportNetId("8.8.8.8.1.1");
  auto route = Load(
      "<Mqtt ComputerName=\"north\"><Name>M</Name>" + Address() + "<Topic>grp</Topic></Mqtt>", "M");
  ASSERT_NE(route, nullptr);
  CPeerClient peer(4, "south-node");
  ASSERT_NO_FATAL_FAILURE(AnnounceSouth(peer, "grp"));
  ASSERT_GE(
      peer.Publish("/8.8.8.8.1.1/info", "<info><online name=\"gate\">true</online></info>", 1), 0);
  ASSERT_TRUE(WaitUntil([&] {
    return owner->ConnectionExists(Id("7.7.7.7.1.1")) && owner->ConnectionExists(Id("8.8.8.8.1.1"));
  }));

  // Answers of a system behind the peer and of one that only the default transport NetId's
  // node reaches come back through the route.
  std::vector<std::vector<uint8_t>> answers;
  for (const char* source : {"7.7.7.7.1.2", "3.3.3.3.1.1"})
    answers.push_back(porttest::MakeFrame(rec->AmsGetAddr(), AmsAddr_(Id(source), 851), 2,
                                          AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE, 8, 0,
                                          70 + uint32_t(answers.size())));
  for (auto& a : answers) peer.Publish("/5.1.2.3.1.1/ams/res", std::string(a.begin(), a.end()), 1);
  ASSERT_TRUE(rec->WaitFor(2));
  EXPECT_EQ(rec->Frames(), answers);
  peer.Disconnect();
}

TEST_F(MqttRoutePeerTest, MqttModeCarriesFramesUpToTheAmsMaximum) {
  auto route = Load(
      "<Mqtt ComputerName=\"north\"><Name>M</Name>" + Address() + "<Topic>big</Topic></Mqtt>", "M");
  ASSERT_NE(route, nullptr);
  CPeerClient peer(4, "south-node");
  ASSERT_NO_FATAL_FAILURE(AnnounceSouth(peer, "big"));
  ASSERT_TRUE(WaitUntil([&] { return owner->ConnectionExists(Id("7.7.7.7.1.1")); }));
  auto connects = [&] {
    std::lock_guard<std::mutex> lk(service.m);
    size_t n = 0;
    for (auto& e : service.events)
      if (e.find("CAmsMqttSocket::MqttConnect('") != std::string::npos) n++;
    return n;
  };
  ASSERT_EQ(connects(), 1u);

  // A frame of 300,000 bytes and one of the largest size an AMS frame may have arrive whole,
  // on the same broker connection. Megabytes through the broker may take seconds on a loaded
  // machine.
  const int kTransferMs = 20000;
  size_t n = 0;
  for (uint32_t total : {300000u, AMS_MAX_FRAME_SIZE}) {
    std::vector<uint8_t> f =
        porttest::MakeFrame(rec->AmsGetAddr(), AmsAddr_(Id("7.7.7.7.1.1"), 851), 2,
                            AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE, total - 32, 0, total);
    for (size_t i = 32; i < f.size(); i += 4093) f[i] = uint8_t(i);
    ASSERT_GE(peer.Publish("/5.1.2.3.1.1/ams/res", std::string(f.begin(), f.end()), 1), 0);
    ASSERT_TRUE(rec->WaitFor(++n, kTransferMs)) << total;
    EXPECT_TRUE(rec->Frames().back() == f) << total;
  }
  EXPECT_EQ(connects(), 1u);
  EXPECT_EQ(route->GetConnectionState(), 6);

  // Beyond that the packet is refused before it is read, and the route connects again. The
  // broker takes in the whole packet before it sends the route any of it (as long as a frame
  // above), and the route waits out its reconnect delay of 2 s after the refusal.
  std::string tooBig(AMS_MAX_FRAME_SIZE + MV_MQTT_PACKET_OVERHEAD, '\0');
  ASSERT_GE(peer.Publish("/5.1.2.3.1.1/ams/res", tooBig, 1), 0);
  EXPECT_TRUE(WaitUntil([&] { return connects() >= 2; }, kTransferMs + 10000));
  EXPECT_EQ(rec->Frames().size(), n);
  peer.Disconnect();
}

TEST_F(MqttRoutePeerTest, JsonRequestsBecomeReadWritesAndTheirAnswersArePublished) {
  // The test port answers every ReadWrite with "ab" and two zero bytes.
  std::atomic<uint32_t> writeLength{0};
  std::string written;
  std::mutex m;
  rec->dispatch = false;
  rec->onReceive = [&](AmsCmd* f) {
    if (f->head.cmdId != 9 || (f->head.stateFlags & AMSCMDSF_RESPONSE)) return;
    uint32_t fields[4];
    memcpy(fields, f->Data(), 16);
    {
      std::lock_guard<std::mutex> lk(m);
      written.assign(reinterpret_cast<char*>(f->Data() + 16), fields[3]);
    }
    writeLength = fields[3];
    AnswerAb(f);
  };
  auto route = Load("<Json><Name>J</Name>" + Address() + "<Topic>js</Topic></Json>", "J", 1);
  ASSERT_NE(route, nullptr);
  const std::string port = std::to_string(rec->AmsGetAddr().port);

  CChildProcess sub;
  Sub(sub, {"-t", "js/res/#"});
  ASSERT_TRUE(Pub({"-t", "js/req/" + port + "/recipes", "-m", "{\"x\":1}"}));
  EXPECT_TRUE(sub.WaitForLine("js/res/" + port + "/recipes ab", 5000));
  EXPECT_EQ(writeLength.load(), 8u);
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(written, std::string("{\"x\":1}\0", 8));
  }
  // A request to a port that does not exist is answered with the error object.
  ASSERT_TRUE(Pub({"-t", "js/req/39999/none", "-m", "{}"}));
  EXPECT_TRUE(sub.WaitForLineContaining("js/res/39999/none {\"error\":", 5000));
  // Without a level after the target nothing is sent.
  int before = int(rec->Frames().size());
  ASSERT_TRUE(Pub({"-t", "js/req/" + port, "-m", "{}"}));
  EXPECT_FALSE(rec->WaitFor(before + 1, 300)) << "a request without a level after the target";
  EXPECT_EQ(int(rec->Frames().size()), before);
}

TEST_F(MqttRoutePeerTest, JsonMqtt5AnswersGoToTheResponseTopicAndNeverToAFilter) {
  // A response topic with a wildcard is a filter: publishing on it would cost the route its
  // connection, and with QoS 1 the answer would be sent again on every new one. Such requests
  // are dropped; the next request is answered as usual.
  std::atomic<int> requests{0};
  rec->dispatch = false;
  rec->onReceive = [&](AmsCmd* f) {
    if (f->head.cmdId != 9 || (f->head.stateFlags & AMSCMDSF_RESPONSE)) return;
    requests++;
    AnswerAb(f);
  };
  auto route = Load(
      "<Json><Name>J</Name>" + Address() + "<Topic>js</Topic><Qos>1</Qos><Mqtt5/></Json>", "J", 1);
  ASSERT_NE(route, nullptr);
  const std::string target = "js/req/" + std::to_string(rec->AmsGetAddr().port);

  CChildProcess sub;
  Sub(sub, {"-V", "5", "-t", "out/#"});
  for (const char* filter : {"out/#", "out/+/x", "+"})
    ASSERT_TRUE(
        Pub({"-V", "5", "-t", target, "-D", "publish", "response-topic", filter, "-m", "{}"}));
  ASSERT_TRUE(
      Pub({"-V", "5", "-t", target, "-D", "publish", "response-topic", "out/ok", "-m", "{}"}));
  EXPECT_TRUE(sub.WaitForLine("out/ok ab", 5000));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(BrokerLog({route->GetClientId(), "disconnected"}).empty());
}

TEST_F(MqttRoutePeerTest, ARequestOnAVeryLongTopicNeitherEndsTheConnectionNorLosesTheNext) {
  // Anyone may publish on a topic of up to 64 KiB under the route's subscriptions.
  auto route =
      Load("<Json><Name>J</Name>" + Address() + "<Topic>js</Topic><Qos>1</Qos></Json>", "J", 1);
  ASSERT_NE(route, nullptr);
  const std::string target = "js/req/" + std::to_string(rec->AmsGetAddr().port) + "/";
  ASSERT_TRUE(Pub({"-t", target + std::string(9000, 'x'), "-m", "{\"long\":1}"}));
  ASSERT_TRUE(Pub({"-t", target + "short", "-m", "{\"short\":1}"}));
  ASSERT_TRUE(rec->WaitFor(2, 5000));
  auto frames = rec->Frames();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frames[0].data()) + 32 + 16), "{\"long\":1}");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frames[1].data()) + 32 + 16),
            "{\"short\":1}");
  EXPECT_TRUE(BrokerLog({route->GetClientId(), "disconnected"}).empty());
}

TEST_F(MqttRoutePeerTest, EtherCatRequestsGoToTheGatewayAndItsAnswersBack) {
  auto route = Load("<EtherCAT DisplayName=\"ec\"><Name>E</Name>" + Address() +
                        "<Topic>ec</Topic><Mqtt5/></EtherCAT>",
                    "E", 2);
  ASSERT_NE(route, nullptr);
  CPeerClient gw(5, "gateway1");
  gw.SetBaseTopic("ec");
  ASSERT_EQ(gw.Connect(broker.Port()), 0);
  ASSERT_GE(gw.Subscribe("/gw1/#", 1, false), 0);
  ASSERT_GE(
      gw.Publish("/gw1/info", R"({"info":{"name":"gw1","online":true,"netid":"9.8.7.6.1.1"}})", 1),
      0);
  ASSERT_TRUE(WaitUntil([&] { return owner->ConnectionExists(Id("9.8.7.6.1.1")); }));

  // An SDO read of slave 1001.
  auto req = Request(AmsAddr_(Id("9.8.7.6.1.1"), 1001), 2, 0xF302, 0x10180000, 4);
  ASSERT_TRUE(rec->Send(req));
  CPeerClient::Props got;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& p : gw.Received())
      if (p.topic == "ec/gw1/slave/1001/sdo/x1018") {
        got = p;
        return true;
      }
    return false;
  }));
  EXPECT_EQ(got.responseTopic, "ec/5.1.2.3.1.1/response");
  EXPECT_EQ(got.correlation, std::string(req.begin(), req.begin() + 32));
  ASSERT_EQ(got.user.size(), 1u);
  EXPECT_EQ(got.user[0], std::make_pair(std::string("readlength"), std::string("4")));

  // A forged answer (a header never sent) is dropped; the real one becomes the response.
  std::string forged = got.correlation;
  forged[28] ^= 0x55;  // another invoke id
  gw.PublishRequest("/5.1.2.3.1.1/response", "zzzz", forged);
  gw.PublishRequest("/5.1.2.3.1.1/response", "\x01\x02\x03\x04", got.correlation);
  ASSERT_TRUE(rec->WaitFor(1));
  EXPECT_FALSE(rec->WaitFor(2, 300)) << "the forged answer was taken too";
  auto frames = rec->Frames();
  ASSERT_EQ(frames.size(), 1u);
  const AmsHead& h = porttest::Head(frames[0]);
  EXPECT_EQ(h.invokeId, 77u);
  EXPECT_EQ(h.stateFlags & AMSCMDSF_RESPONSE, AMSCMDSF_RESPONSE);
  ASSERT_EQ(h.cbData, 12u);
  uint32_t result, length;
  memcpy(&result, frames[0].data() + 32, 4);
  memcpy(&length, frames[0].data() + 36, 4);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(frames[0].begin() + 40, frames[0].end()), "\x01\x02\x03\x04");

  // The ADS state of the gateway is answered at once; an unmapped group is refused with 13.
  auto state = Request(AmsAddr_(Id("9.8.7.6.1.1"), 10000), 2, 0xF0, 0, 16, "", 80);
  ASSERT_TRUE(rec->Send(state));
  ASSERT_TRUE(rec->WaitFor(2));
  frames = rec->Frames();
  ASSERT_EQ(porttest::Head(frames[1]).cbData, 24u);
  EXPECT_EQ(frames[1][32 + 8], 5);
  auto bad = Request(AmsAddr_(Id("9.8.7.6.1.1"), 0xFFFF), 2, 0x1234, 0, 4, "", 81);
  ASSERT_TRUE(rec->Send(bad));
  ASSERT_TRUE(rec->WaitFor(3));
  EXPECT_EQ(porttest::Head(rec->Frames()[2]).errCode, 13u);

  // Going offline removes the gateway.
  gw.Publish("/gw1/info", R"({"info":{"name":"gw1","online":false,"netid":"9.8.7.6.1.1"}})", 1);
  EXPECT_TRUE(WaitUntil([&] { return !owner->ConnectionExists(Id("9.8.7.6.1.1")); }));
  gw.Disconnect();
}

TEST_F(MqttRoutePeerTest, TheRouteReconnectsAfterTheBrokerWasRestarted) {
  auto route =
      Load("<Mqtt ComputerName=\"north\"><Name>R</Name>" + Address() + "<Topic>re</Topic></Mqtt>",
           "R", 2);
  ASSERT_NE(route, nullptr);
  // The reconnect delay runs on the test clock: the route waits it out (no attempt while the
  // broker is away) and tries again as soon as the clock has passed it.
  auto clock = std::make_unique<OsUserTestClockScope>();
  broker.Stop();
  const uint64_t delay = OsUserClockMs() + 2000;
  EXPECT_TRUE(WaitUntil(
      [&] { return route->GetConnectionState() == -1 && OsUserTestClockWaitsUntil(delay) == 1; },
      3000));
  const uint32_t failures = route->GetFailureCount();
  ASSERT_TRUE(broker.Start());
  OsUserTestClockAdvance(2000);
  EXPECT_TRUE(WaitUntil([&] { return route->GetConnectionState() == 6; }, 8000));
  EXPECT_EQ(route->GetFailureCount(), failures + 1);
  clock.reset();
  // Its info record is there again on the new broker.
  CChildProcess sub;
  Sub(sub, {"-t", "re/+/info"});
  EXPECT_TRUE(sub.WaitForLineContaining("re/5.1.2.3.1.1/info <info><online name=\"north\"", 5000));
}

TEST_F(MqttRoutePeerTest, ARefusingBrokerIsNotTakenForAConnection) {
  broker.Stop();
  ASSERT_TRUE(broker.AddUser("plc", "secret"));
  ASSERT_TRUE(broker.Start());
  WriteRoutes("<Mqtt><Name>A</Name>" + Address() + "</Mqtt>");
  owner = std::make_unique<CTcpIpConnection>(&service);
  ASSERT_TRUE(owner->LoadTcpIpConnections());
  CAmsTcpSocket* c = owner->FindRoute("A");
  auto* route = dynamic_cast<CAmsMqttSocket*>(c);
  ASSERT_NE(route, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return service.HasEvent("CAmsMqttSocket::MqttConnect('"); }));
  EXPECT_TRUE(service.HasEvent("CAmsMqttSocket::OpenSocket('127.0.0.1'); succeeded"));
  EXPECT_FALSE(service.WaitForEvents(MqttConnectSucceeded, 1, 200)) << "connected";
  EXPECT_NE(route->GetConnectionState(), 6);
  EXPECT_FALSE(route->IsBrokerConnected());
  c->SocketRelease();
}

// The MQTT section of an add-route record.
std::vector<uint8_t> MqttSection(uint32_t keepAlive, uint16_t flags, uint16_t port, uint8_t qos,
                                 const std::vector<std::string>& texts) {
  std::vector<uint8_t> b(20, 0);
  memcpy(&b[0], &keepAlive, 4);
  memcpy(&b[4], &flags, 2);
  memcpy(&b[6], &port, 2);
  b[16] = qos;
  for (size_t i = 0; i < 4; i++) {
    uint16_t n = texts[i].empty() ? 0 : uint16_t(texts[i].size() + 1);
    memcpy(&b[8 + 2 * i], &n, 2);
    if (n) b.insert(b.end(), texts[i].c_str(), texts[i].c_str() + n);
  }
  return b;
}

TEST(MqttAddRemoteSection, ReadsItsFieldsAndRefusesLengthsBeyondIt) {
  MqttAddRemoteSection s;
  auto b = MqttSection(70000, 5, 1884, 3, {"cid", "base", "", "pw"});
  ASSERT_TRUE(MqttParseAddRemoteSection(b, s));
  EXPECT_EQ(uint16_t(s.keepAlive), 4464);
  EXPECT_TRUE(s.cleanSession);
  EXPECT_FALSE(s.noRetain);
  EXPECT_TRUE(s.wildcardWorkaround);
  EXPECT_EQ(s.port, 1884);
  EXPECT_EQ(s.qos, 0u);
  EXPECT_EQ(s.clientId, "cid");
  EXPECT_EQ(s.topic, "base");
  EXPECT_EQ(s.user, "");
  EXPECT_EQ(s.password, "pw");
  auto cut = b;
  cut.pop_back();  // the password's terminator is missing
  EXPECT_FALSE(MqttParseAddRemoteSection(cut, s));
  b[14] = 200;  // a password length beyond the section
  EXPECT_FALSE(MqttParseAddRemoteSection(b, s));
  EXPECT_FALSE(MqttParseAddRemoteSection(std::vector<uint8_t>(19, 0), s));
}

TEST_F(MqttRoutePeerTest, AnAddRouteRecordAddsAnMqttRouteWithItsOwnFile) {
  owner = std::make_unique<CTcpIpConnection>(&service);
  ASSERT_TRUE(owner->LoadTcpIpConnections());
  AddRemoteRecord r;
  r.netId = Id("5.1.2.3.1.1");
  r.transport = MV_ADDROUTE_TRANSPORT_MQTT;
  r.flags = MV_ADDROUTE_MQTT | MV_ADDROUTE_OWN_FILE;
  r.address = "127.0.0.1";
  r.name = "../broker one";
  r.mqtt = MqttSection(60, 1, broker.Port(), 1, {"", "rec", "", ""});
  std::vector<uint8_t> bytes = BuildAdsSysAddRemote(r);
  ASSERT_EQ(owner->AddRemoteComputer(reinterpret_cast<const TAdsSysAddRemote*>(bytes.data()),
                                     uint32_t(bytes.size()), AmsAddr_(Id("5.1.2.3.1.1"), 30000)),
            0u);
  CAmsTcpSocket* c = owner->FindRoute("../broker one");
  auto* route = dynamic_cast<CAmsMqttSocket*>(c);
  ASSERT_NE(route, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return route->GetConnectionState() == 6; }));
  EXPECT_EQ(route->GetTopicString(), "rec");
  EXPECT_EQ(route->GetQos(), 1u);
  c->SocketRelease();
  // The file name is made safe; the file keeps what the record said.
  const std::string file = service.target + "Routes/..brokerone.xml";
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(file.c_str()));
  pugi::xml_node e = doc.child("MvConfig").child("RemoteConnections").child("Mqtt");
  EXPECT_STREQ(e.child("Address").text().get(), "127.0.0.1");
  EXPECT_STREQ(e.child("Topic").text().get(), "rec");
  EXPECT_EQ(e.child("Qos").text().as_int(), 1);
  EXPECT_STREQ(e.attribute("CleanSession").value(), "true");
  EXPECT_FALSE(e.attribute("KeepAlive"));
  // Removed again by its mode, address and topic, from the list and from its file.
  EXPECT_EQ(owner->DelRemoteComputer("Mqtt:127.0.0.1:rec"), 0u);
  EXPECT_EQ(owner->FindRoute("../broker one"), nullptr);
  ASSERT_TRUE(doc.load_file(file.c_str()));
  EXPECT_FALSE(doc.child("MvConfig").child("RemoteConnections").child("Mqtt"));
}

// A broker with a certificate for "localhost" from a test CA, dialled as 127.0.0.1: the chain
// decides, the name only unless IgnoreCn, and an unverified broker needs Insecure.
TEST_F(MqttRoutePeerTest, TlsBrokersAreAcceptedOnlyWhenVerifiedOrExplicitlyInsecure) {
  TlsTestCerts certs;
  ASSERT_TRUE(certs.ok);
  broker.Stop();
  // The broker may run without root rights: it reads copies in its own directory.
  for (const char* f : {"leaf.pem", "leaf.key"}) {
    std::filesystem::copy_file(certs.Path(f), broker.Dir() + "/" + f);
    chmod((broker.Dir() + "/" + f).c_str(), 0644);
  }
  broker.AddConfig("certfile " + broker.Dir() + "/leaf.pem\nkeyfile " + broker.Dir() + "/leaf.key");
  ASSERT_TRUE(broker.Start());
  const std::string ca = "<Ca>" + certs.Path("ca.pem") + "</Ca>";
  const std::string other = "<Ca>" + certs.Path("ca2.pem") + "</Ca>";
  auto route = [&](const char* name, const std::string& tls) {
    return "<Mqtt><Name>" + std::string(name) + "</Name>" + Address() + "<Tls " + tls + "</Tls>" +
           "<Topic>" + name + "</Topic></Mqtt>";
  };
  WriteRoutes(route("Verified", "IgnoreCn=\"true\">" + ca) + route("NameChecked", ">" + ca) +
              route("NoCa", "IgnoreCn=\"true\">") + route("OtherCa", "IgnoreCn=\"true\">" + other) +
              route("Insecure", "IgnoreCn=\"true\" Insecure=\"true\">"));
  owner = std::make_unique<CTcpIpConnection>(&service);
  ASSERT_TRUE(owner->LoadTcpIpConnections());
  auto state = [&](const char* name) {
    CAmsTcpSocket* c = owner->FindRoute(name);
    auto* m = dynamic_cast<CAmsMqttSocket*>(c);
    int32_t s = m ? m->GetConnectionState() : -100;
    if (c) c->SocketRelease();
    return s;
  };
  EXPECT_TRUE(WaitUntil([&] { return state("Verified") == 6 && state("Insecure") == 6; }, 8000));
  // Those two connect; none of the others does.
  EXPECT_FALSE(service.WaitForEvents(MqttConnectSucceeded, 3, 500)) << "a third route connected";
  for (const char* refused : {"NameChecked", "NoCa", "OtherCa"}) {
    SCOPED_TRACE(refused);
    EXPECT_NE(state(refused), 6);
  }
  // The listener serves TLS only, so the connected routes speak MQTT over TLS.
  CPeerClient reader(4, "reader");
  EXPECT_NE(reader.Connect(broker.Port(), 1000), 0);  // plain MQTT is not served there
}

// The DER bytes of a PEM certificate as lower-case hexadecimal, made by openssl.
std::string DerHex(const TlsTestCerts& certs, const std::string& pem) {
  const std::string der = certs.Path(pem + ".der");
  EXPECT_EQ(RunProgram({"openssl", "x509", "-in", certs.Path(pem), "-outform", "DER", "-out", der},
                       nullptr, certs.dir.path()),
            0);
  std::string bytes = ReadFileText(der);
  return Bytes2HexString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false);
}

// Add-route records of MQTT routes over TLS with their own file: the broker is verified on one
// connection first. A CA-signed broker ("localhost") and a self-signed one whose common name is
// no safe file name; routes whose broker does not verify are refused with 1796.
TEST_F(MqttRoutePeerTest, TlsRouteRecordsAreVerifiedAndFiledUnderTheBrokersName) {
  TlsTestCerts certs;
  ASSERT_TRUE(certs.ok);
  ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        certs.Path("odd.key"), "-out", certs.Path("odd.pem"), "-days", "3650",
                        "-subj", "/CN=..\\/Odd Broker*"},
                       nullptr, certs.dir.path()),
            0);
  // Two brokers that serve TLS only, with copies of their keys in their own directories.
  broker.Stop();
  CMosquittoBroker selfSigned;
  selfSigned.AddConfig("log_dest stderr");
  auto serve = [&](CMosquittoBroker& b, const char* cert, const char* key) {
    for (const char* f : {cert, key}) {
      std::filesystem::copy_file(certs.Path(f), b.Dir() + "/" + f);
      chmod((b.Dir() + "/" + f).c_str(), 0644);
    }
    b.AddConfig("certfile " + b.Dir() + "/" + cert + "\nkeyfile " + b.Dir() + "/" + key);
    return b.Start();
  };
  ASSERT_TRUE(serve(broker, "leaf.pem", "leaf.key"));
  ASSERT_TRUE(serve(selfSigned, "odd.pem", "odd.key"));
  // The owner's CA list holds the test CA.
  WriteRoutes("<Server><Tls><Ca>" + certs.Path("ca.pem") + "</Ca></Tls></Server>");
  owner = std::make_unique<CTcpIpConnection>(&service);
  ASSERT_TRUE(owner->LoadTcpIpConnections());

  std::vector<uint8_t> oddPrint, wrongPrint;
  HexString2ByteVector(certs.OpensslFingerprint("odd.pem"), oddPrint);
  HexString2ByteVector(certs.OpensslFingerprint("self.pem"), wrongPrint);
  auto record = [&](const char* name, uint16_t port, uint32_t kind, bool ignoreCn,
                    const std::vector<uint8_t>& fingerprint, const char* topic) {
    AddRemoteRecord r;
    r.netId = Id("5.1.2.3.1.1");
    r.transport = MV_ADDROUTE_TRANSPORT_MQTT;
    r.flags = MV_ADDROUTE_MQTT | MV_ADDROUTE_OWN_FILE | MV_ADDROUTE_TLS;
    r.address = "127.0.0.1";
    r.name = name;  // with TLS also the address that is dialled
    r.hasTls = true;
    r.tls.flags = kind << 4 | (ignoreCn ? MV_ADDROUTE_TLS_IGNORE_CN : 0);
    r.tls.field[3] = fingerprint;
    r.mqtt = MqttSection(60, 1, port, 1, {"", topic, "", ""});
    std::vector<uint8_t> bytes = BuildAdsSysAddRemote(r);
    return owner->AddRemoteComputer(reinterpret_cast<const TAdsSysAddRemote*>(bytes.data()),
                                    uint32_t(bytes.size()), AmsAddr_(Id("5.1.2.3.1.1"), 30000));
  };
  auto connected = [&](const char* name) {
    CAmsTcpSocket* c = owner->FindRoute(name);
    auto* m = dynamic_cast<CAmsMqttSocket*>(c);
    bool up = WaitUntil([&] { return m && m->GetConnectionState() == 6; }, 8000);
    if (c) c->SocketRelease();
    return up;
  };
  const std::string routes = service.target + "Routes/";
  auto element = [&](const std::string& file, const char* topic) {
    auto doc = std::make_shared<pugi::xml_document>();
    doc->load_file((routes + file).c_str());
    return std::make_pair(
        doc, doc->select_node(("//Mqtt[Topic='" + std::string(topic) + "']").c_str()).node());
  };

  // Refused: the name is checked and is not the certificate's; a CA route to the self-signed
  // broker; a self-signed route whose fingerprint is another certificate's.
  struct Refused {
    const char* what;
    uint16_t port;
    uint32_t kind;
    bool ignoreCn;
    std::vector<uint8_t> print;
  } refused[] = {
      {"the name is checked and is not the certificate's",
       broker.Port(),
       MV_TLS_KIND_CA,
       false,
       {}},
      {"CA route to a self-signed broker", selfSigned.Port(), MV_TLS_KIND_CA, true, {}},
      {"fingerprint of another certificate", selfSigned.Port(), MV_TLS_KIND_SELF_SIGNED, true,
       wrongPrint},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(record("127.0.0.1", c.port, c.kind, c.ignoreCn, c.print, "no"), 1796u);
    EXPECT_EQ(owner->FindRoute("127.0.0.1"), nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(routes + "localhost.xml"));

  // A CA-verified broker: filed under its common name with its certificate as trusted CA.
  ASSERT_EQ(record("127.0.0.1", broker.Port(), MV_TLS_KIND_CA, true, {}, "viaca"), 0u);
  EXPECT_TRUE(connected("127.0.0.1"));
  auto [caDoc, caRoute] = element("localhost.xml", "viaca");
  ASSERT_TRUE(caRoute) << "no route in " << routes << "localhost.xml";
  EXPECT_EQ(caRoute.child("Address").attribute("Port").as_int(), broker.Port());
  EXPECT_STREQ(caRoute.child("Tls").attribute("IgnoreCn").value(), "true");
  EXPECT_FALSE(caRoute.child("Tls").attribute("SelfSigned"));
  EXPECT_EQ(caRoute.child("Tls").child("Ca").text().get(), DerHex(certs, "leaf.pem"));
  EXPECT_EQ(
      std::filesystem::status(routes + "localhost.xml").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second route to a broker of that name joins the file instead of replacing it.
  ASSERT_EQ(record("127.0.0.1", broker.Port(), MV_TLS_KIND_CA, true, {}, "second"), 0u);
  EXPECT_TRUE(element("localhost.xml", "viaca").second);
  EXPECT_TRUE(element("localhost.xml", "second").second);

  // A self-signed broker with the expected fingerprint: its name is reduced to a safe file
  // name, and its certificate makes the route's own connection trust it.
  ASSERT_EQ(record("::ffff:127.0.0.1", selfSigned.Port(), MV_TLS_KIND_SELF_SIGNED, true, oddPrint,
                   "self"),
            0u);
  EXPECT_TRUE(connected("::ffff:127.0.0.1"));
  auto [selfDoc, selfRoute] = element("..OddBroker.xml", "self");
  ASSERT_TRUE(selfRoute) << "no route in " << routes << "..OddBroker.xml";
  EXPECT_STREQ(selfRoute.child("Tls").attribute("SelfSigned").value(), "true");
  EXPECT_STREQ(selfRoute.child("Tls").attribute("IgnoreCn").value(), "true");
  EXPECT_EQ(selfRoute.child("Tls").child("Ca").text().get(), DerHex(certs, "odd.pem"));

  // The files bring the routes back: a new owner's three routes connect to their brokers over
  // TLS (each broker logs every client whose MQTT connection it accepted).
  owner->RemoveClientSockets();
  owner->RemoveServerSockets();
  const int caClients = broker.CountInLog("New client connected");
  const int selfClients = selfSigned.CountInLog("New client connected");
  owner = std::make_unique<CTcpIpConnection>(&service);
  ASSERT_TRUE(owner->LoadTcpIpConnections());
  EXPECT_TRUE(broker.WaitForLog("New client connected", caClients + 2));
  EXPECT_TRUE(selfSigned.WaitForLog("New client connected", selfClients + 1));
}

}  // namespace

// The MQTT route's mode helpers (topic mapping of the "EtherCAT" mode, info records and topics of
// the "Mqtt" mode, targets and answers of the "Json" mode), the configuration of MQTT routes
// from route files, on the native router, how often a route's threads wake without a broker,
// the keep-alive of a route, a broker that closes before its CONNACK, that a close waits for
// a send thread that cannot move no longer than its bound, that a burst of publications is
// acknowledged in full, and that a route shuts down at once in a TLS handshake that the broker
// never answers.
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "OneCpu.h"
#include "RouteTestSupport.h"
#include "TlsTestPeer.h"
#include "platform/OsUserClock.h"
#include "transport/TcpIpConnection.h"
#include "transport/connection/AmsNetIdText.h"
#include "transport/mqttroute/AmsMqttSocket.h"

using namespace routetest;

namespace {

AmsNetId_ Id(const char* text) {
  AmsNetId_ id;
  id = text;
  return id;
}

TEST(MqttEtherCatTopic, MapsEachGroupAsTheGatewayExpects) {
  struct Case {
    uint16_t port, cmd;
    uint32_t group, io, length;
    const char* want;
  } cases[] = {
      {1001, 2, 0xF302, 0x10180000, 4, "/gw1/slave/1001/sdo/x1018"},
      {1001, 2, 0xF302, 0x10180101, 4, "/gw1/slave/1001/sdo/x1018/ca1/1"},
      {1001, 2, 0xF302, 0x10180100, 4, "/gw1/slave/1001/sdo/x1018/ca0"},
      {1001, 3, 0xF302, 0x60000002, 4, "/gw1/slave/1001/sdo/x6000/2"},
      {0xFFFF, 2, 3, 0, 4, "/gw1/master/masterstatus"},
      {0xFFFF, 2, 9, 1002, 2, "/gw1/slave/1002/slavestatus"},
      {0xFFFF, 2, 9, 1002, 8, "/gw1/master/slavestatus"},
      {0xFFFF, 2, 0x80, 0, 8, "/gw1/inputs"},
      {0xFFFF, 2, 0x81, 12, 8, "/gw1/outputs/12"},
      {0xFFFF, 2, 0x82, 0x03000010, 1, "/gw1/inputbits/16/3"},
      {0xFFFF, 3, 0x91, 0x20003, 8, "/gw1/frame/3/output/2"},
      {0xFFFF, 2, 0x90, 7, 8, "/gw1/frame/7/input"},
      {0xFFFF, 2, 17, 1003, 8, "/gw1/slave/1003/identity"},
      {0xFFFF, 2, 26, 1003, 8, "/gw1/slave/1003/autoinc"},
      {0xFFFF, 2, 6, 0, 2, "/gw1/master/slavecount"},
      {0xFFFF, 3, 51, 0, 2, "/gw1/master/sendcmd"},
      {1001, 2, 0xF3FB, 0, 100, "/gw1/slave/1001/eni"},
      {1001, 2, 0xF3FC, 0x20000, 100, "/gw1/slave/1001/sdoinfo/list/rxpdomap"},
      {1001, 2, 0xF3FC, 0x90000, 100, "/gw1/slave/1001/sdoinfo/list"},
      {1001, 2, 0xF3FD, 0x10000000, 100, "/gw1/slave/1001/sdoinfo/object/x1000"},
      {1001, 2, 0xF3FE, 0x1A000003, 100, "/gw1/slave/1001/sdoinfo/entry/x1a00/3"},
      {1001, 2, 0xF420, 0x00400001, 4, "/gw1/slave/1001/soe/S-0-0001"},
      {1001, 2, 0xF420, 0x01028001, 4, "/gw1/slave/1001/soe/P-0-0001/name/1"},
      {1001, 3, 0xF420, 0x09400001, 4, "/gw1/slave/1001/soe/S-0-0001/value/1/cmd"},
      // No topic: unknown element, writes of read-only groups, master groups to a slave port.
      {1001, 2, 0xF420, 0x00030001, 4, ""},
      {1001, 3, 0xF3FD, 0x10000000, 4, ""},
      {1001, 2, 3, 0, 4, ""},
      {0xFFFF, 2, 0x1234, 0, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EtherCatTopic("gw1", c.port, c.cmd, c.group, c.io, c.length), c.want);
  }
  EXPECT_EQ(IntToSoeIdn(0x8004 | 0x3000), "P-3-0004");
}

TEST(MqttEtherCatInfo, ReadsGatewaysAndRefusesMalformedMessages) {
  std::string name;
  bool online = false;
  AmsNetId_ id;
  std::string m = R"({"info":{"name":"gw1","online":true}})";
  ASSERT_TRUE(EtherCatParseInfo(m.data(), m.size(), name, online, id));
  EXPECT_EQ(name, "gw1");
  EXPECT_TRUE(online);
  EXPECT_EQ(AmsNetIdToString(id), "127.0.0.2.2.1");
  m = R"({"info":{"name":"gw2","online":"yes","netid":"300.8.7.6.1.1"}})";
  ASSERT_TRUE(EtherCatParseInfo(m.data(), m.size(), name, online, id));
  EXPECT_FALSE(online);  // only the JSON value true counts
  EXPECT_EQ(AmsNetIdToString(id), "44.8.7.6.1.1");
  for (const char* bad : {"", "[]", R"({"info":1})", R"({"info":{"online":true}})",
                          R"({"info":{"name":5,"online":true}})", R"({"info":{"name":"x"}})",
                          R"({"info":{"name":"x","online":true})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(EtherCatParseInfo(bad, strlen(bad), name, online, id));
  }
}

TEST(MqttInfoRecord, IsOneLineWithEscapedValuesAndReadsBack) {
  std::string on = CreateServerInfo(true, "north", true);
  EXPECT_EQ(on.rfind("<info><online name=\"north\" unidirectional=\"true\"", 0), 0u) << on;
  EXPECT_NE(on.find(">true</online></info>"), std::string::npos) << on;
  EXPECT_EQ(on.find('\n'), std::string::npos);
  std::string off = CreateServerInfo(false, "north", false);
  EXPECT_EQ(off.find("unidirectional"), std::string::npos);
  EXPECT_NE(off.find(">false</online></info>"), std::string::npos);

  // A name with markup characters still gives a record that peers can read.
  std::string name;
  bool online = false;
  std::string odd = CreateServerInfo(true, "a\"<b>&c", false);
  ASSERT_TRUE(MqttParseInfoRecord(odd.data(), odd.size(), name, online)) << odd;
  EXPECT_EQ(name, "a\"<b>&c");
  EXPECT_TRUE(online);

  struct Case {
    const char* payload;
    bool ok, online;
    const char* name;
  } cases[] = {{"<info><online name=\"A\">true</online></info>", true, true, "A"},
               {"<info><online name=\"A\">Yes</online></info>", true, true, "A"},
               {"<info><online name=\"A\">false</online></info>", true, false, "A"},
               {"<info><online>1</online></info>", true, true, ""},
               {"<info><online name=\"A\"/></info>", true, false, "A"},
               {"<info></info>", false, false, ""},
               {"<other><online>true</online></other>", false, false, ""},
               {"not xml <", false, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    name = "?";
    ASSERT_EQ(MqttParseInfoRecord(c.payload, strlen(c.payload), name, online), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(online, c.online);
    EXPECT_EQ(name, c.name);
  }
}

TEST(MqttInfoTopic, AcceptsOnlySixPlainNumbersAndInfo) {
  struct Case {
    const char* rest;
    const char* want;  // null: no match
  } cases[] = {{"/5.1.2.3.1.1/info", "5.1.2.3.1.1"},    {"/0.0.0.0.1.1/info", "0.0.0.0.1.1"},
               {"/300.1.2.3.1.1/info", "44.1.2.3.1.1"}, {"/01.2.3.4.1.1/info", nullptr},
               {"/+1.2.3.4.1.1/info", nullptr},         {"/1.2.3.4.1/info", nullptr},
               {"/1.2.3.4.1.1/info/x", nullptr},        {"/1.2.3.4.1.1/ams", nullptr},
               {"1.2.3.4.1.1/info", nullptr},           {"/99999999999.2.3.4.1.1/info", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    AmsNetId_ id;
    bool ok = MqttParseInfoTopic(c.rest, id);
    ASSERT_EQ(ok, c.want != nullptr);
    if (ok) {
      EXPECT_EQ(AmsNetIdToString(id), c.want);
    }
  }
}

TEST(MqttJsonTarget, NamesPortsOfTheOwnNetIdOrAFullAddress) {
  const AmsNetId_ own = Id("5.1.2.3.1.1");
  struct Case {
    const char* text;
    bool mqtt5;
    const char* netId;  // null: refused
    uint16_t port;
  } cases[] = {{"851", false, "5.1.2.3.1.1", 851},
               {"PLC", false, "5.1.2.3.1.1", 851},
               {"PLC1", false, "5.1.2.3.1.1", 851},
               {"PLC2", true, "5.1.2.3.1.1", 852},
               {"5.1.2.3.1.1:10000", false, "5.1.2.3.1.1", 10000},
               {"7.7.7.7.1.1:851", true, "7.7.7.7.1.1", 851},
               {"0", false, nullptr, 0},
               {"65536", false, nullptr, 0},
               {"recipes", false, nullptr, 0},
               {"", true, nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AmsAddr_ out;
    bool ok = JsonParseTarget(c.text, c.mqtt5, own, out);
    ASSERT_EQ(ok, c.netId != nullptr);
    if (!ok) continue;
    EXPECT_EQ(AmsNetIdToString(out.netId), c.netId);
    EXPECT_EQ(out.port, c.port);
  }
}

std::vector<uint8_t> Answer(uint32_t error, uint32_t result, uint32_t readLength,
                            const std::string& data) {
  std::vector<uint8_t> f(sizeof(AmsHead) + 8 + data.size(), 0);
  auto* frame = reinterpret_cast<AmsCmd*>(f.data());
  frame->head.cmdId = 9;
  frame->head.stateFlags = 5;
  frame->head.cbData = uint32_t(8 + data.size());
  frame->head.errCode = error;
  memcpy(frame->Data(), &result, 4);
  memcpy(frame->Data() + 4, &readLength, 4);
  memcpy(frame->Data() + 8, data.data(), data.size());
  return f;
}

TEST(MqttJsonAnswer, IsTheReadDataOrAnErrorObject) {
  std::string payload;
  auto f = Answer(0, 0, 4, std::string("ab\0\0", 4));
  ASSERT_TRUE(JsonAnswerPayload(reinterpret_cast<AmsCmd*>(f.data()), payload));
  EXPECT_EQ(payload, "ab");
  f = Answer(0, 0, 3, std::string("\0\0\0", 3));
  JsonAnswerPayload(reinterpret_cast<AmsCmd*>(f.data()), payload);
  EXPECT_EQ(payload, "");
  // A read length beyond the frame never publishes more than the frame holds.
  f = Answer(0, 0, 100000, "xyz");
  JsonAnswerPayload(reinterpret_cast<AmsCmd*>(f.data()), payload);
  EXPECT_EQ(payload, "xyz");
  f = Answer(0, 1808, 0, "");
  JsonAnswerPayload(reinterpret_cast<AmsCmd*>(f.data()), payload);
  EXPECT_EQ(payload.rfind("{\"error\":1808, \"hint\":\"", 0), 0u) << payload;
  EXPECT_EQ(payload.back(), '}');
  // The AMS error wins over the ADS result; a code without text has no hint.
  f = Answer(0x7FFFFFF0, 1808, 0, "");
  JsonAnswerPayload(reinterpret_cast<AmsCmd*>(f.data()), payload);
  EXPECT_EQ(payload, "{\"error\":2147483632}");
}

class MqttRouteConfigTest : public RouteFixture {
 protected:
  void TearDown() override {
    if (owner) {
      owner->RemoveClientSockets();
      owner.reset();
    }
    RouteFixture::TearDown();
  }
  void Load(const std::string& routes) {
    WriteRoutes(routes);
    owner = std::make_unique<CTcpIpConnection>(&service);
    EXPECT_TRUE(owner->LoadTcpIpConnections());
  }
  // Loads the one MQTT route `name` to a broker on 127.0.0.1:port (`attributes` on its element)
  // and finds it.
  std::shared_ptr<CAmsMqttSocket> LoadRoute(const char* name, uint16_t port,
                                            const std::string& attributes = "") {
    Load("<Mqtt" + attributes + "><Name>" + name + "</Name><Address Port=\"" +
         std::to_string(port) + "\">127.0.0.1</Address></Mqtt>");
    return Find(name);
  }
  std::shared_ptr<CAmsMqttSocket> Find(const char* name) {
    CAmsTcpSocket* c = owner->FindRoute(name);
    return std::shared_ptr<CAmsMqttSocket>(dynamic_cast<CAmsMqttSocket*>(c), [c](CAmsMqttSocket*) {
      if (c) c->SocketRelease();
    });
  }
  std::unique_ptr<CTcpIpConnection> owner;
};

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

// Routes point at a loopback port nobody listens on, so their connection attempts fail quietly.
TEST_F(MqttRouteConfigTest, ElementsGiveTheirDefaultsAndOverrides) {
  Load(
      "<Mqtt><Address>127.0.0.1</Address></Mqtt>"
      "<Mqtt ComputerName=\"north\" KeepAlive=\"70000\" CleanSession=\"false\" NoRetain=\"1\">"
      "<Name>T</Name><Address>127.0.0.1</Address><Topic>plant</Topic><Qos>3</Qos></Mqtt>"
      "<Mqtt ComputerName=\"north\"><Name>T2</Name><Address>127.0.0.1</Address>"
      "<Topic>other</Topic><Qos>2</Qos></Mqtt>"
      "<Json Version=\"5\"><Name>P</Name><Address Port=\"1884\">127.0.0.1</Address>"
      "<Psk><Identity>id</Identity><Key>0102</Key></Psk></Json>"
      "<Json><Name>S</Name><Address>127.0.0.1</Address><Psk><Key>0102</Key></Psk></Json>"
      "<EtherCAT ComputerName=\"ignored\" ClientId=\"fixed\"><Name>E</Name>"
      "<Address>127.0.0.1</Address><Mqtt5/><Sdo><NetId>1.2.3.4.5.6</NetId></Sdo></EtherCAT>"
      "<Mqtt Disabled=\"true\"><Name>D</Name><Address>127.0.0.1</Address></Mqtt>");
  EXPECT_EQ(owner->RouteCount(), 6u);
  EXPECT_EQ(Find("D"), nullptr);

  auto plain = Find("127.0.0.1");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->GetMode(), MqttModeMqtt);
  EXPECT_EQ(plain->GetBrokerPort(), 1883);
  EXPECT_EQ(plain->GetKeepAlive(), 60);
  EXPECT_EQ(plain->GetQos(), 0u);
  EXPECT_TRUE(plain->IsCleanSession());
  EXPECT_EQ(plain->GetName(), HostName());
  EXPECT_EQ(plain->GetProtocolLevel(), 4);
  EXPECT_EQ(plain->GetTransportKind(), MV_TRANSPORT_MQTT);
  EXPECT_EQ(plain->GetTopicString(), "");
  EXPECT_FALSE(plain->GetRemoteAmsNetId().IsValid());

  auto t = Find("T"), t2 = Find("T2");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetKeepAlive(), 4464);  // low 16 bits of 70000
  EXPECT_EQ(t->GetQos(), 0u);
  EXPECT_FALSE(t->IsCleanSession());
  EXPECT_TRUE(t->IsNoRetain());
  EXPECT_EQ(t->GetTopicString(), "plant");
  EXPECT_EQ(t2->GetQos(), 2u);

  auto p = Find("P");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetMode(), MqttModeJson);
  EXPECT_EQ(p->GetBrokerPort(), 1884);
  EXPECT_EQ(p->GetProtocolLevel(), 5);
  EXPECT_EQ(p->GetPskIdentity(), "id");
  auto s = Find("S");
  EXPECT_EQ(s->GetBrokerPort(), 8883);
  EXPECT_EQ(s->GetPskIdentity(), s->GetClientId());  // a key without identity uses the client id

  auto e = Find("E");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetMode(), MqttModeEtherCat);
  EXPECT_EQ(e->GetName(), HostName());  // "ComputerName" is not read for EtherCAT
  EXPECT_EQ(e->GetClientId(), "fixed");
  EXPECT_EQ(e->GetProtocolLevel(), 5);
}

// The client id of a route without one is its name, with "_" and the first two bytes of the
// base topic's SHA-256 digest in hexadecimal when it has a topic; nothing of this controller's
// NetId, since brokers key their access rules and stored sessions on the id.
TEST_F(MqttRouteConfigTest, DerivedClientIds) {
  struct Case {
    const char* route;
    const char* element;
    std::string want;
  };
  // SHA-256 "plant" = 9604..., "other" = d929..., "a/b" = c14c...
  const Case cases[] = {
      {"Plain", "<Mqtt><Name>Plain</Name>", HostName()},
      {"Topic", "<Mqtt><Name>Topic</Name><Topic>plant</Topic>", HostName() + "_9604"},
      {"Named", "<Mqtt ComputerName=\"north\"><Name>Named</Name>", "north"},
      {"NamedTopic", "<Mqtt ComputerName=\"north\"><Name>NamedTopic</Name><Topic>plant</Topic>",
       "north_9604"},
      {"OtherTopic", "<Json ComputerName=\"north\"><Name>OtherTopic</Name><Topic>other</Topic>",
       "north_d929"},
      {"Cell", "<EtherCAT DisplayName=\"cell\"><Name>Cell</Name><Topic>a/b</Topic>", "cell_c14c"},
      {"Given", "<Mqtt ClientId=\"given\"><Name>Given</Name><Topic>plant</Topic>", "given"},
  };
  std::string routes;
  for (const Case& c : cases) {
    std::string element = c.element;
    const std::string tag = element.substr(1, element.find_first_of(" >") - 1);
    routes += element + "<Address>127.0.0.1</Address></" + tag + ">";
  }
  Load(routes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    auto r = Find(c.route);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetClientId(), c.want);
  }
}

TEST_F(MqttRouteConfigTest, AnUnreachableBrokerIsRetriedWithoutEndingTheRoute) {
  uint16_t port = 0;
  int fd = Listen("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  close(fd);  // nobody listens there now
  SetDword("EnableTcpErrorLogging", 1);
  auto u = LoadRoute("U", port);
  ASSERT_NE(u, nullptr);
  // A refused connect is a failure, never an opened connection: the route waits to reconnect.
  EXPECT_TRUE(WaitFor([&] { return u->GetConnectionState() == -1; }));
  EXPECT_FALSE(u->IsBrokerConnected());
  EXPECT_FALSE(service.HasEvent("OpenSocket('127.0.0.1'); succeeded"));
}

// The threads of this process, by kernel thread id.
std::set<int> Threads() {
  std::set<int> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') tids.insert(atoi(e->d_name));
    closedir(d);
  }
  return tids;
}

// The threads of this process that are not in `before` (those a route started since).
std::set<int> ThreadsSince(const std::set<int>& before) {
  std::set<int> tids;
  for (int tid : Threads())
    if (!before.count(tid)) tids.insert(tid);
  return tids;
}

// How often a thread has gone to sleep of its own accord (each sleep ends in a wake-up).
long Sleeps(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "voluntary_ctxt_switches:") {
      long n = 0;
      in >> n;
      return n;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

long SleepsOf(const std::set<int>& tids) {
  long n = 0;
  for (int tid : tids) n += Sleeps(tid);
  return n;
}

// Without a broker the route's threads (and the route's other threads) sleep through the reconnect
// delay: over one failed attempt and its 2-second wait they wake a handful of times, where
// looking every few milliseconds would be hundreds.
TEST_F(MqttRouteConfigTest, WithoutABrokerTheRouteWakesOnlyToConnectAgain) {
  uint16_t port = 0;
  int fd = Listen("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  close(fd);  // nobody listens there now
  const std::set<int> before = Threads();
  auto start = std::chrono::steady_clock::now();
  auto u = LoadRoute("U", port);
  ASSERT_NE(u, nullptr);
  const std::set<int> route = ThreadsSince(before);
  ASSERT_GE(route.size(), 2u);  // the send and the receive thread at least
  const long first = SleepsOf(route);
  ASSERT_TRUE(WaitFor([&] { return u->GetFailureCount() >= 1; }, 10000));
  const auto waited = std::chrono::steady_clock::now() - start;
  const long sleeps = SleepsOf(route) - first;
  EXPECT_LE(sleeps, 20) << route.size() << " threads";
  RecordProperty("Sleeps", static_cast<int>(sleeps));
  // The delay keeps its length.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
}

// Reads MQTT packets from the broker's side until one of type `type` (the high nibble of its
// first byte); false when the connection closes or nothing comes within 3 s.
bool ReadPacketOfType(int fd, uint8_t type) {
  for (;;) {
    uint8_t first = 0;
    if (!ReadExact(fd, &first, 1)) return false;
    uint32_t length = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t b = 0;
      if (shift > 21 || !ReadExact(fd, &b, 1)) return false;
      length |= uint32_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    std::vector<uint8_t> body(length);
    if (length && !ReadExact(fd, body.data(), length)) return false;
    if ((first >> 4) == type) return true;
  }
}

// The route's connection taken at `listener` as a broker: its CONNECT read and answered with a
// CONNACK that accepts it; the broker's side, or -1.
int AcceptAsBroker(int listener) {
  int broker = AcceptWithin(listener, 10000);
  close(listener);
  const uint8_t connAck[] = {0x20, 0x02, 0x00, 0x00};
  if (broker >= 0 && (!ReadPacketOfType(broker, 1) || !SendAll(broker, connAck, sizeof connAck))) {
    close(broker);
    return -1;
  }
  return broker;
}

// Whether one of the threads is blocked in poll (the route's receive thread waiting for the
// broker's next bytes; the send thread waits on a condition).
bool OneWaitsInPoll(const std::set<int>& tids) {
  for (int tid : tids) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;  // "running" reads as no number
    if (in >> nr && (nr == SYS_poll || nr == SYS_ppoll)) return true;
  }
  return false;
}

// A broker that takes the connection and closes it without a CONNACK: the route was not connected,
// so the loss asks for no reconnection after its delay (2 s); the CONNACK's deadline (5 s) ends
// the attempt, and the next one follows at once. On the test clock.
TEST_F(MqttRouteConfigTest, ABrokerThatClosesBeforeItsConnAckIsLeftAtTheConnAckDeadline) {
  OsUserTestClockScope clock;
  const uint64_t start = OsUserClockMs();
  uint16_t port = 0;
  int listener = Listen("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  const std::set<int> before = Threads();
  auto c = LoadRoute("C", port);
  ASSERT_NE(c, nullptr);
  int broker = AcceptWithin(listener, 10000);
  ASSERT_GE(broker, 0);
  ASSERT_TRUE(ReadPacketOfType(broker, 1));  // CONNECT
  auto route = [&] { return ThreadsSince(before); };
  // The send thread waits for the CONNACK, the receive thread for the broker's bytes.
  ASSERT_TRUE(WaitFor([&] {
    return OsUserTestClockWaitsUntil(start + 5000) == 1 && OneWaitsInPoll(route());
  }));
  close(broker);
  // The receive thread has seen the loss (and woken the send thread) once it leaves its poll.
  ASSERT_TRUE(WaitFor([&] { return !OneWaitsInPoll(route()); }));
  // Up to the CONNACK's deadline, past the reconnect delay, no new connection.
  for (uint64_t t = 100; t < 5000; t += 100) {
    OsUserTestClockAdvance(100);
    int early = AcceptWithin(listener, 2);
    if (early >= 0) close(early);
    ASSERT_LT(early, 0) << "reconnected " << t << " ms after the connect";
  }
  OsUserTestClockAdvance(100);
  int again = AcceptWithin(listener, 10000);
  close(listener);
  ASSERT_GE(again, 0);
  close(again);
}


// Keep-alive on the test clock: the route pings its broker each half of its keep-alive, and after
// nine unanswered pings it gives the connection up and waits to connect again. Nearly a minute
// of keep-alive takes no real time here. Every packet from the broker, the CONNACK too, clears
// the count of unanswered pings once it is handled, so the clock moves only once the receive
// thread waits for bytes again; and it moves while the subscriptions and the info record that
// the CONNACK queues wake the send thread, so a deadline must hold however an advance falls
// between the send thread's readings of the clock.
TEST_F(MqttRouteConfigTest, TheRoutePingsAtHalfItsKeepAliveAndLeavesABrokerThatStopsAnswering) {
  constexpr uint8_t kPingReq = 12;
  OsUserTestClockScope clock;
  uint16_t port = 0;
  int listener = Listen("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  const std::set<int> before = Threads();
  auto k = LoadRoute("K", port, " KeepAlive=\"10\"");
  ASSERT_NE(k, nullptr);
  int broker = AcceptAsBroker(listener);
  ASSERT_GE(broker, 0);
  // Advances the clock once the route's send thread waits on a deadline that the advance
  // passes (its next ping or an earlier retransmission of its subscriptions).
  auto advance = [&](uint64_t ms) {
    const uint64_t to = OsUserClockMs() + ms;
    EXPECT_TRUE(WaitFor([&] { return OsUserTestClockWaitsUntil(to) == 1; }));
    OsUserTestClockAdvance(ms);
  };
  ASSERT_TRUE(WaitFor([&] {
    return k->GetConnectionState() == 6 && OneWaitsInPoll(ThreadsSince(before));
  }));
  // The first ping is due when the time for the CONNACK (5 s) has passed, the next ones every
  // 5 s while the broker answers none of them, nine in all.
  for (int i = 1; i <= 9; ++i) {
    advance(5000);
    ASSERT_TRUE(ReadPacketOfType(broker, kPingReq)) << i;
    EXPECT_EQ(k->GetConnectionState(), 6) << i;
  }
  // The tenth deadline closes the connection, and the route waits to connect again.
  advance(5000);
  EXPECT_TRUE(ClosedWithin(broker, 10000));
  EXPECT_TRUE(WaitFor([&] { return k->GetConnectionState() == -1; }));
  close(broker);
}

// A broker that accepts the connection and then reads nothing: the send thread is blocked in its
// write, so a CloseSocket from another thread cannot wait for it to close the connection, and
// returns after its bound instead of hanging.
TEST_F(MqttRouteConfigTest, ACloseFromAnotherThreadReturnsWhileTheSendThreadIsStuck) {
  uint16_t port = 0;
  int listener = Listen("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  int small = 4096;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  auto b = LoadRoute("B", port);
  ASSERT_NE(b, nullptr);
  int broker = AcceptWithin(listener, 10000);
  close(listener);
  ASSERT_GE(broker, 0);
  uint8_t connect[2];
  ASSERT_TRUE(ReadExact(broker, connect, 2));  // CONNECT's fixed header; the rest is not read
  EXPECT_EQ(connect[0], 0x10);
  const uint8_t connAck[] = {0x20, 0x02, 0x00, 0x00};
  ASSERT_TRUE(SendAll(broker, connAck, sizeof connAck));
  ASSERT_TRUE(WaitFor([&] { return b->GetConnectionState() == 6; }));

  // Far more than the socket buffers hold, so the send thread blocks in its write.
  std::vector<char> big(16u << 20, 'x');
  ASSERT_EQ(b->MqttPublishInternal("big", big.data(), static_cast<uint32_t>(big.size()), 0, false,
                                   false, nullptr, nullptr, false),
            0);
  // The packet has begun to arrive (the rest of CONNECT and what followed it are a few dozen
  // bytes): the send thread is in the write that cannot finish.
  ASSERT_TRUE(WaitFor([&] {
    int queued = 0;
    return ioctl(broker, FIONREAD, &queued) == 0 && queued > 1024;
  }));
  // The close waits on the test clock: it returns once the clock passes its bound of 3 s, which
  // takes no real seconds here.
  auto clock = std::make_unique<OsUserTestClockScope>();
  std::promise<int> closed;
  std::thread closer([&] { closed.set_value(b->CloseSocket()); });
  auto result = closed.get_future();
  const uint64_t bound = OsUserClockMs() + 3000;
  ASSERT_TRUE(WaitFor([&] { return OsUserTestClockWaitsAt(bound) == 1; }));
  OsUserTestClockAdvance(3000);
  bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  clock.reset();
  closer.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(result.get(), 0);
  // The send thread is still in its write; the connection goes when the route is shut down.
  EXPECT_EQ(b->GetConnectionState(), 6);
  close(broker);
}

}  // namespace

namespace {

// The packet identifiers of the PUBACKs that arrive on `fd` until `count` have come or `ms` have
// passed; other packets are skipped.
std::vector<uint16_t> ReadPubAcks(int fd, size_t count, int ms) {
  std::vector<uint16_t> ids;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (ids.size() < count && std::chrono::steady_clock::now() < end) {
    uint8_t head[2];
    if (!ReadExact(fd, head, 1, ms)) break;
    uint32_t length = 0;
    bool ok = true;
    for (int shift = 0;; shift += 7) {
      if (shift > 21 || !ReadExact(fd, head + 1, 1, ms)) {
        ok = false;
        break;
      }
      length |= uint32_t(head[1] & 0x7F) << shift;
      if (!(head[1] & 0x80)) break;
    }
    std::vector<uint8_t> body(length);
    if (!ok || (length && !ReadExact(fd, body.data(), length, ms))) break;
    if ((head[0] >> 4) == 4 && length == 2) ids.push_back(uint16_t(body[0] << 8 | body[1]));
  }
  return ids;
}

}  // namespace

// A broker that delivers many QoS 1 publications at once (the route reads them in one go and
// acknowledges each): every one gets its PUBACK. A broker holds back what it would deliver next
// until earlier publications are acknowledged, so a lost PUBACK stalls the route's deliveries
// for as long as the connection lasts. The route's threads share one processor with the test,
// so that the receive thread acknowledges faster than the send thread writes.
TEST_F(MqttRouteConfigTest, ABurstOfQos1PublicationsIsAcknowledgedInFull) {
  const int cpu = FirstAllowedCpu();
  ASSERT_GE(cpu, 0);
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  ASSERT_TRUE(PinThisThreadTo(cpu));  // the route's threads start pinned too
  uint16_t port = 0;
  int listener = Listen("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  auto q = LoadRoute("Q", port);
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  ASSERT_NE(q, nullptr);
  int broker = AcceptAsBroker(listener);
  ASSERT_GE(broker, 0);
  ASSERT_TRUE(WaitFor([&] { return q->GetConnectionState() == 6; }));

  // Far more publications than the route queues at once, in one write: topic "t/x", ids 1...
  constexpr uint16_t kCount = 1000;
  std::vector<uint8_t> burst;
  for (uint16_t id = 1; id <= kCount; ++id) {
    const uint8_t publish[] = {0x32, 9, 0, 3, 't', '/', 'x', uint8_t(id >> 8), uint8_t(id), 'p', 'q'};
    burst.insert(burst.end(), publish, publish + sizeof publish);
  }
  ASSERT_TRUE(SendAll(broker, burst.data(), burst.size()));
  std::vector<uint16_t> acked = ReadPubAcks(broker, kCount, 10000);
  std::set<uint16_t> distinct(acked.begin(), acked.end());
  EXPECT_EQ(acked.size(), kCount);
  EXPECT_EQ(distinct.size(), kCount);
  close(broker);
}

// A broker that accepts the connection and reads the TLS client hello but never answers: the
// send thread waits in the handshake, which does not look at the stop flags. Shutting the route
// down ends the handshake at once instead of waiting out the bound for its threads (3 s on the
// test clock, which does not move here): a daemon with such routes took 3 s per route to stop or
// restart.
TEST_F(MqttRouteConfigTest, ARouteInATlsHandshakeThatIsNeverAnsweredShutsDownAtOnce) {
  uint16_t port = 0;
  int listener = Listen("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  Load("<Mqtt><Name>H</Name><Address Port=\"" + std::to_string(port) +
       "\">127.0.0.1</Address><Tls IgnoreCn=\"true\" Insecure=\"true\"></Tls></Mqtt>");
  auto h = Find("H");
  ASSERT_NE(h, nullptr);
  int broker = AcceptWithin(listener, 10000);
  close(listener);
  ASSERT_GE(broker, 0);
  uint8_t hello = 0;
  ASSERT_TRUE(ReadExact(broker, &hello, 1, 10000));
  EXPECT_EQ(hello, 0x16);  // a handshake record
  ASSERT_TRUE(WaitFor([&] { return h->GetConnectionState() == 3; }));

  auto clock = std::make_unique<OsUserTestClockScope>();
  std::promise<void> down;
  std::thread closer([&] {
    h->CloseConnection();
    down.set_value();
  });
  auto result = down.get_future();
  const bool atOnce = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!atOnce) OsUserTestClockAdvance(3000);  // lets the waiting shutdown end
  closer.join();
  clock.reset();
  EXPECT_TRUE(atOnce);
  EXPECT_TRUE(ClosedWithin(broker, 10000));
  close(broker);
}

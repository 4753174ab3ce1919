// The client publisher on port 132 against ADS clients through the router: text requests,
// active alarms and features, relays and history requests with their deferred answers,
// notification settings, subscriptions and the notifications that subscribers receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "AdsPeer.h"
#include "EventTestUtil.h"
#include "LoggerTestUtil.h"
#include "PublisherTestUtil.h"
#include "eventlogger/core/MvEventHandler.h"
#include "eventlogger/publishing/AdsAdapter.h"
#include "eventlogger/publishing/MvEventPublisher.h"
#include "tests/TestSignal.h"

using namespace MvEventLoggerUm;
using MvTest::AdsPeer;
using MvTest::Frame;
using MvTest::Sample;

namespace {

std::vector<uint8_t> Request(uint16_t command, const std::vector<uint8_t>& payload,
                             uint16_t format = 0, int64_t declared = -1) {
  std::vector<uint8_t> r(12);
  uint32_t one = 1, n = declared < 0 ? static_cast<uint32_t>(payload.size())
                                     : static_cast<uint32_t>(declared);
  std::memcpy(r.data(), &one, 4);
  std::memcpy(r.data() + 4, &command, 2);
  std::memcpy(r.data() + 6, &format, 2);
  std::memcpy(r.data() + 8, &n, 4);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

template <class T>
void Put(std::vector<uint8_t>& b, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof(T));
}

// Text head (tag, LCID) and key.
std::vector<uint8_t> TextPayload(uint16_t tag, uint32_t lcid, uint32_t eventId) {
  std::vector<uint8_t> p;
  Put<uint16_t>(p, tag);
  Put<uint16_t>(p, 0);
  Put<uint32_t>(p, lcid);
  Put(p, MvTest::kClassA);
  Put<uint32_t>(p, eventId);
  Put<uint32_t>(p, 0);
  return p;
}

std::vector<uint8_t> EventBytes(uint32_t eventId, uint16_t type = 0, uint8_t raised = 0) {
  MvTest::EventFields s;
  s.eventClass = MvTest::kClassA;
  s.eventId = eventId;
  s.type = type;
  s.raised = raised;
  s.sourceName = "Axis 1";
  MvTest::EventRecord r = MakeEvent(s);
  auto* p = reinterpret_cast<const uint8_t*>(r.get());
  return std::vector<uint8_t>(p, p + MvEventEntity::RecordSize(*r.get()));
}

struct Answer {
  uint32_t result = 0xFFFFFFFF;
  std::vector<uint8_t> data;
  uint32_t U32(size_t at) const {
    uint32_t v = 0;
    if (at + 4 <= data.size()) std::memcpy(&v, data.data() + at, 4);
    return v;
  }
  uint16_t U16(size_t at) const {
    uint16_t v = 0;
    if (at + 2 <= data.size()) std::memcpy(&v, data.data() + at, 2);
    return v;
  }
  std::string Text(size_t at) const {
    return at < data.size() ? std::string(reinterpret_cast<const char*>(data.data() + at))
                            : std::string();
  }
};

// The publisher's adapter, telling when it has handled a notification's confirmation.
struct ConfirmingAdapter : AdsAdapter {
  using AdsAdapter::AdsAdapter;
  void AdsDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                uint32_t result) override {
    AdsAdapter::AdsDeviceNotificationCon(source, invokeId, result);
    confirmed.Raise();
  }
  MvTestSignal confirmed;
};

struct Publisher : MvTest::RouterTest {
  MvTest::Journal journal;
  MvTest::TestHistory history{journal};
  MvTest::TestFormatter formatter;
  MvTest::TestProxy proxy;
  MvTest::ManualClockWait clock;
  ConfirmingAdapter* adapter = nullptr;
  MvEventPublisher* publisher = nullptr;
  MvEventHandler* handler = nullptr;
  std::unique_ptr<AdsPeer> client;
  AmsAddr_ port132;
  uint32_t invoke = 1000;

  void SetUp() override {
    MvTest::RouterTest::SetUp();
    adapter = new ConfirmingAdapter(132, 0, "EventLoggerPublisher");
    adapter->MvAddRef();
    publisher = new MvEventPublisher(adapter, &formatter, nullptr);
    publisher->MvAddRef();
    // A clock of the test's own: no pings unless the test sends them.
    handler = new MvEventHandler(
        publisher, &history, nullptr,
        [this](DWORD c, const HANDLE* h, DWORD ms) { return clock.Wait(c, h, ms); });
    handler->MvAddRef();
    publisher->Init(handler, &proxy, &history);
    ASSERT_TRUE(adapter->Connect());
    adapter->EnableAmsPort();
    client = std::make_unique<AdsPeer>(33001, "Client");
    ASSERT_TRUE(client->Connect());
    port132 = AmsAddr_(MvTest::TestNetId(), 132);
  }
  void TearDown() override {
    client.reset();
    if (history.lastResponse) {
      history.lastResponse->MvRelease();
      history.lastResponse = nullptr;
    }
    proxy.Drop();
    handler->MvRelease();
    publisher->MvRelease();
    adapter->Disconnect();
    adapter->MvRelease();
    MvTest::RouterTest::TearDown();
  }

  // The response to the request with `id` among the frames of `peer`.
  Answer WaitAnswer(AdsPeer& peer, uint32_t id, uint16_t cmd, int ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (size_t n = 1;; ++n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::vector<Frame> frames = peer.WaitFrames(n, std::max(0, static_cast<int>(left.count())));
      for (const Frame& f : frames) {
        if (f.IsResponse() && f.head.invokeId == id && f.head.cmdId == cmd) {
          Answer a;
          a.result = f.U32(0);
          if (cmd == ADSSRVID_READ || cmd == ADSSRVID_READWRITE) {
            uint32_t len = f.U32(4);
            if (f.data.size() >= 8 + size_t{len})
              a.data.assign(f.data.begin() + 8, f.data.begin() + 8 + len);
          } else if (cmd == ADSSRVID_ADDDEVICENOTE) {
            a.data.assign(f.data.begin() + 4, f.data.end());
          }
          return a;
        }
      }
      if (frames.size() < n) return Answer{};  // no n-th frame before the deadline
    }
  }
  Answer ReadWrite(uint32_t group, uint32_t offset, uint32_t readLength,
                   const std::vector<uint8_t>& bytes, AdsPeer* from = nullptr) {
    AdsPeer& p = from ? *from : *client;
    uint32_t id = ++invoke;
    EXPECT_TRUE(p.ReadWrite(port132, id, group, offset, readLength, bytes));
    return WaitAnswer(p, id, ADSSRVID_READWRITE);
  }
  // Sends a read-write and returns its invoke id without waiting.
  uint32_t SendReadWrite(uint32_t group, uint32_t readLength, const std::vector<uint8_t>& bytes) {
    uint32_t id = ++invoke;
    EXPECT_TRUE(client->ReadWrite(port132, id, group, 0, readLength, bytes));
    return id;
  }
  Answer Write(uint32_t group, const std::vector<uint8_t>& bytes) {
    uint32_t id = ++invoke;
    EXPECT_TRUE(client->Write(port132, id, group, 0, bytes));
    return WaitAnswer(*client, id, ADSSRVID_WRITE);
  }
  Answer Read(uint32_t group, uint32_t offset, uint32_t length) {
    uint32_t id = ++invoke;
    std::vector<uint8_t> body;
    Put(body, group);
    Put(body, offset);
    Put(body, length);
    EXPECT_TRUE(client->SendAds(port132, ADSSRVID_READ, AMSCMDSF_ADSCMD, id, body));
    return WaitAnswer(*client, id, ADSSRVID_READ);
  }
  // Result and handle of an AddDeviceNotification.
  std::pair<uint32_t, uint32_t> Subscribe(AdsPeer& p, uint32_t group = 1) {
    uint32_t id = ++invoke;
    AdsAddDeviceNotificationReqBody b{};
    b.indexGroup = group;
    std::vector<uint8_t> body(sizeof(b));
    std::memcpy(body.data(), &b, sizeof(b));
    EXPECT_TRUE(p.SendAds(port132, ADSSRVID_ADDDEVICENOTE, AMSCMDSF_ADSCMD, id, body));
    Answer a = WaitAnswer(p, id, ADSSRVID_ADDDEVICENOTE);
    return {a.result, a.U32(0)};
  }
  uint32_t Unsubscribe(AdsPeer& p, uint32_t handle) {
    uint32_t id = ++invoke;
    std::vector<uint8_t> body;
    Put(body, handle);
    EXPECT_TRUE(p.SendAds(port132, ADSSRVID_DELDEVICENOTE, AMSCMDSF_ADSCMD, id, body));
    return WaitAnswer(p, id, ADSSRVID_DELDEVICENOTE).result;
  }
  uint32_t StoreSettings(const std::string& json, AdsPeer* from = nullptr) {
    std::vector<uint8_t> p(json.begin(), json.end());
    return ReadWrite(300, 0, 4, Request(0, p, 1), from).result;
  }
  // Every sample that reached the peer in notifications, in order; with a handle, only that
  // subscription's samples.
  std::vector<Sample> Notified(AdsPeer& p, size_t atLeast, int ms = 3000, uint32_t handle = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<Sample> out;
    for (;;) {
      publisher->WaitSubscribersIdle(200);
      out.clear();
      std::vector<Frame> frames = p.Frames();
      for (const Frame& f : frames)
        if (!f.IsResponse() && f.head.cmdId == ADSSRVID_DEVICENOTE)
          for (Sample& s : MvTest::Samples(f.data))
            if (handle == 0 || s.handle == handle) out.push_back(std::move(s));
      if (out.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return out;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      p.WaitFrames(frames.size() + 1, std::max(0, static_cast<int>(left.count())) + 1);
    }
  }
  void Raise(uint32_t eventId, uint16_t type = 0) {
    std::vector<uint8_t> e = EventBytes(eventId, type, type == 1);
    std::vector<uint64_t> aligned((e.size() + 7) / 8);
    std::memcpy(aligned.data(), e.data(), e.size());
    auto* rec = reinterpret_cast<MvEventEntity*>(aligned.data());
    if (type == 1)
      handler->OnAlarmRaised(rec);
    else
      handler->OnNewMessage(rec);
  }
};

}  // namespace

TEST_F(Publisher, TextRequestsAnswerRecords) {
  std::string cls = MvTest::TestFormatter::Cls(MvTest::kClassA);
  struct Case {
    uint16_t command;
    uint16_t code;
    std::string first;  // the first text of the record
  } cases[] = {
      {102, 103, "name:" + cls + ":1031"},
      {104, 105, "1"},
      {106, 107, "class"},
      {108, 109, "event"},
  };
  for (const Case& c : cases) {
    Answer a = ReadWrite(100, 0, 4096, Request(c.command, TextPayload(42, 1031, 7)));
    ASSERT_EQ(a.result, 0u) << c.command;
    EXPECT_EQ(a.U16(4), c.code);
    EXPECT_EQ(a.U16(12), 42);  // the tag comes back
    size_t textAt = c.code == 103 ? 28 : 32;
    EXPECT_EQ(a.Text(textAt), c.first) << c.command;
    EXPECT_EQ(a.data.size(), 12 + a.U32(8) + 4);
  }
  // Event details: two elements, their texts back to back.
  Answer d = ReadWrite(500, 0, 4096, Request(108, TextPayload(1, 1033, 7)));
  EXPECT_EQ(d.U32(20), 2u);
  EXPECT_EQ(std::string(d.data.begin() + 32, d.data.end() - 4),
            std::string("event\0", 6) + cls + '\0' + "7" + '\0' + std::string(3, '\0'));

  // A message text with its argument block, read inside the request.
  std::vector<uint8_t> p = TextPayload(5, 1033, 9);
  MvEventArguments args{1, 52, 2, 54, 3};
  Put(p, args);
  Put<uint16_t>(p, 12);
  p.insert(p.end(), {'a', 'b', 'c'});
  Answer m = ReadWrite(200, 0, 4096, Request(100, p));
  ASSERT_EQ(m.result, 0u);
  EXPECT_EQ(m.U16(4), 101);
  EXPECT_EQ(m.Text(28), "text:" + cls + ":9:1033:abc");

  // Command 110: the text at its offset and size, answered as record 101.
  std::vector<uint8_t> t;
  Put<uint16_t>(t, 3);
  Put<uint16_t>(t, 0);
  Put<uint32_t>(t, 1031);
  Put<uint32_t>(t, 16);
  Put<uint32_t>(t, 5);
  t.insert(t.end(), {'H', 'e', 'l', 'l', 'o', 'X'});
  Answer tr = ReadWrite(100, 0, 4096, Request(110, t));
  ASSERT_EQ(tr.result, 0u);
  EXPECT_EQ(tr.U16(4), 101);
  EXPECT_EQ(tr.Text(28), "tr:Hello:1031");
}

TEST_F(Publisher, RefusedRequests) {
  std::vector<uint8_t> t110;
  Put<uint16_t>(t110, 0);
  Put<uint16_t>(t110, 0);
  Put<uint32_t>(t110, 0);
  Put<uint32_t>(t110, 14);
  Put<uint32_t>(t110, 4);
  t110.push_back('x');
  std::vector<uint8_t> shortKey = TextPayload(0, 0, 1);
  shortKey.resize(31);
  struct Case {
    const char* what;
    uint32_t group;
    std::vector<uint8_t> bytes;
    uint32_t readLength;
    uint32_t result;
  } cases[] = {
      {"unknown group", 700, Request(102, TextPayload(0, 0, 1)), 4096, 1794},
      {"unknown command", 100, Request(103, TextPayload(0, 0, 1)), 4096, 1798},
      {"no head", 100, {1, 0, 0}, 4096, 1798},
      {"declared payload beyond the request", 100, Request(214, {1, 2}, 0, 3), 4096, 1797},
      {"key cut short", 100, Request(102, shortKey), 4096, 1797},
      {"110 with write length 27", 100, Request(110, std::vector<uint8_t>(15)), 4096, 1797},
      {"110 text beyond the request", 100, Request(110, t110), 4096, 1797},
      {"200 without its count", 200, Request(200, {1, 2}), 4096, 1797},
      {"resource offset", 800, {'a'}, 0, 1798},
      {"settings without read length", 300, Request(0, {'{', '}'}, 1), 0, 1798},
  };
  for (const Case& c : cases) {
    Answer a = ReadWrite(c.group, c.group == 800 ? 5 : 0, c.readLength, c.bytes);
    EXPECT_EQ(a.result, c.result) << c.what;
  }
  // An answer longer than the read length: 1797 with the length needed.
  Answer small = ReadWrite(100, 0, 20, Request(102, TextPayload(0, 1033, 1)));
  EXPECT_EQ(small.result, 1797u);
  ASSERT_EQ(small.data.size(), 4u);
  std::string cls = MvTest::TestFormatter::Cls(MvTest::kClassA);
  EXPECT_EQ(small.U32(0), 32 + ("name:" + cls + ":1033").size() + 1);
}

TEST_F(Publisher, ActiveAlarmsAndFeatures) {
  Answer none = Read(200, 1, 64);
  ASSERT_EQ(none.result, 0u);
  EXPECT_EQ(none.data, std::vector<uint8_t>(16, 0));

  Raise(5, 1);
  Raise(6, 1);
  std::vector<uint8_t> e5 = EventBytes(5, 1, 1);
  uint32_t n = static_cast<uint32_t>(e5.size());
  Answer two = Read(200, 1, 4096);
  ASSERT_EQ(two.result, 0u);
  EXPECT_EQ(two.U32(4), 2u);
  EXPECT_EQ(two.U32(8), 2 * n);
  EXPECT_EQ(two.data.size(), 16 + 2 * n);
  EXPECT_EQ(two.U32(12 + 16), 5u);  // the first record's event id
  EXPECT_EQ(Read(200, 1, 16 + 2 * n - 1).result, 1797u);
  EXPECT_EQ(Read(200, 2, 4096).result, 1795u);
  EXPECT_EQ(Read(201, 1, 4096).result, 1794u);

  Answer f = Read(210, 0, 1024);
  ASSERT_EQ(f.result, 0u);
  EXPECT_EQ(f.U16(4), 221);
  EXPECT_EQ(f.data.size(), 12 + f.U32(8));
  Answer tooSmall = Read(210, 0, 20);
  EXPECT_EQ(tooSmall.result, 1797u);
  EXPECT_TRUE(tooSmall.data.empty());
}

TEST_F(Publisher, AlarmWritesReachTheRealTimeLogger) {
  std::vector<uint8_t> key = TextPayload(0, 0, 77);
  key.erase(key.begin(), key.begin() + 8);  // just the key
  EXPECT_EQ(Write(100, Request(3, key)).result, 0u);
  EXPECT_EQ(proxy.lastKey.eventId, 77u);
  EXPECT_EQ(Write(100, Request(8, {})).result, 0u);
  EXPECT_EQ(Write(100, Request(9, {1})).result, 0u);
  EXPECT_EQ(Write(100, Request(9, {0})).result, 0u);
  EXPECT_EQ(Write(100, Request(800, EventBytes(31))).result, 0u);
  EXPECT_EQ(proxy.lastEventId, 31u);
  EXPECT_EQ(proxy.Calls(), (std::vector<std::string>{"confirm", "confirmAll", "clearAll:1",
                                                     "clearAll:0", "message"}));
  // Refused: short key, no byte for clear-all, a broken record, unknown command, group.
  std::vector<uint8_t> broken = EventBytes(31);
  broken.resize(broken.size() - 1);
  EXPECT_EQ(Write(100, Request(3, std::vector<uint8_t>(23))).result, 1798u);
  EXPECT_EQ(Write(100, Request(9, {})).result, 1798u);
  EXPECT_EQ(Write(100, Request(800, broken)).result, 1798u);
  EXPECT_EQ(Write(100, Request(5, {})).result, 1798u);
  EXPECT_EQ(Write(100, {}).result, 1798u);
  EXPECT_EQ(Write(101, Request(8, {})).result, 1794u);
  EXPECT_EQ(proxy.Calls().size(), 5u);

  // 401: a deferred write answer with the worker's error.
  uint32_t id = ++invoke;
  ASSERT_TRUE(client->Write(port132, id, 100, 0, Request(401, {1, 2, 3})));
  ASSERT_TRUE(proxy.WaitResponse());
  EXPECT_EQ(proxy.Calls().back(), "write:401:3");
  proxy.Answer(1808, 0, "");
  EXPECT_EQ(WaitAnswer(*client, id, ADSSRVID_WRITE).result, 1808u);
}

TEST_F(Publisher, DeferredAnswersComeAfterTheWork) {
  // History read: no answer until the history answers; then its data.
  uint32_t id = SendReadWrite(200, 64, Request(214, {9, 9}, 1));
  ASSERT_TRUE(journal.WaitFor("get", 1));
  EXPECT_EQ(WaitAnswer(*client, id, ADSSRVID_READWRITE, 100).result, 0xFFFFFFFFu);
  history.lastResponse->Response(0, 3, "abc");
  Answer a = WaitAnswer(*client, id, ADSSRVID_READWRITE);
  EXPECT_EQ(a.result, 0u);
  EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "abc");

  // Data longer than the read length: 1797 with the size.
  id = SendReadWrite(200, 2, Request(200, {10, 0, 0, 0}));
  ASSERT_TRUE(journal.WaitFor("getcount", 1));
  EXPECT_EQ(journal.Calls().back().value, 10);
  history.lastResponse->Response(0, 3, "abc");
  a = WaitAnswer(*client, id, ADSSRVID_READWRITE);
  EXPECT_EQ(a.result, 1797u);
  EXPECT_EQ(a.U32(0), 3u);

  // Export: record 211 with the worker's code and error.
  id = SendReadWrite(500, 64, Request(210, {1}));
  ASSERT_TRUE(journal.WaitFor("export", 1));
  history.lastResponse->Response(1823, 7, 2, "ok");
  a = WaitAnswer(*client, id, ADSSRVID_READWRITE);
  EXPECT_EQ(a.result, 0u);
  EXPECT_EQ(a.U16(4), 211);
  EXPECT_EQ(a.U16(12), 7);
  EXPECT_EQ(a.U32(16), 1823u);
  EXPECT_EQ(a.U32(24), 2u);

  // Relays: 216 and 218 give records 217 and 219, 400 the raw data.
  struct Relay {
    uint16_t command;
    uint16_t record;
  } relays[] = {{216, 217}, {218, 219}, {400, 0}};
  for (const Relay& r : relays) {
    id = SendReadWrite(100, 64, Request(r.command, {5, 6}));
    ASSERT_TRUE(proxy.WaitResponse());
    proxy.Answer(r.record ? 0 : 1808, 3, "xy");
    a = WaitAnswer(*client, id, ADSSRVID_READWRITE);
    if (r.record) {
      EXPECT_EQ(a.result, 0u);
      EXPECT_EQ(a.U16(4), r.record);
      EXPECT_EQ(a.U16(12), 3);
    } else {
      EXPECT_EQ(a.result, 1808u);
      EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "xy");
    }
  }

  // Command 214 in group 100 is answered as well, in its own form.
  id = SendReadWrite(100, 64, Request(214, {}));
  ASSERT_TRUE(journal.WaitFor("get", 2));
  history.lastResponse->Response(1802, 0, nullptr);
  EXPECT_EQ(WaitAnswer(*client, id, ADSSRVID_READWRITE).result, 1802u);

  // Clearing the history: a write answered with the worker's error.
  id = ++invoke;
  ASSERT_TRUE(client->Write(port132, id, 600, 0, {}));
  ASSERT_TRUE(journal.WaitFor("clear", 1));
  history.lastResponse->Response(1810, 0, nullptr);
  EXPECT_EQ(WaitAnswer(*client, id, ADSSRVID_WRITE).result, 1810u);

  // Resource files: answered by the formatter.
  std::string good = "good.xml";
  Answer res = ReadWrite(800, 200, 0, std::vector<uint8_t>(good.begin(), good.end()));
  EXPECT_EQ(res.result, 0u);
  EXPECT_TRUE(res.data.empty());
  std::string bad = "bad.xml";
  EXPECT_EQ(ReadWrite(800, 200, 64, std::vector<uint8_t>(bad.begin(), bad.end())).result, 1804u);
  EXPECT_EQ(ReadWrite(800, 100, 0, {}).result, 0u);
}

TEST_F(Publisher, SubscriptionsAndTheirNotifications) {
  auto [r1, h1] = Subscribe(*client);
  ASSERT_EQ(r1, 0u);
  EXPECT_NE(h1, 0u);
  auto [r2, h2] = Subscribe(*client);
  EXPECT_EQ(r2, 1807u);
  EXPECT_EQ(h2, 0u);
  EXPECT_EQ(Subscribe(*client, 0).first, 1794u);

  Raise(4);
  Raise(5, 1);
  std::vector<Sample> s = Notified(*client, 2);
  ASSERT_EQ(s.size(), 2u);
  std::vector<uint8_t> e4 = EventBytes(4);
  EXPECT_EQ(s[0].handle, h1);
  EXPECT_EQ(s[0].Code(), 0);  // message sent
  EXPECT_EQ(s[1].Code(), 1);  // alarm raised
  ASSERT_EQ(s[0].bytes.size(), e4.size() + 16);
  EXPECT_EQ(s[0].U32(8), e4.size());
  EXPECT_TRUE(std::equal(e4.begin(), e4.end(), s[0].bytes.begin() + 12));
  EXPECT_EQ(s[0].U32(12 + e4.size()), 0u);

  // Broadcasts reach the subscriber unchanged.
  client->ClearFrames();
  publisher->SendPing();
  publisher->FireResetEventList(-2);
  publisher->NotifyDatabaseChanged(MvEventLoggerCommon::DatabaseCleared);
  s = Notified(*client, 3);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Code(), 10);
  EXPECT_EQ(s[0].bytes.size(), 16u);
  EXPECT_EQ(s[1].Code(), 4);
  EXPECT_EQ(s[1].bytes.size(), 24u);
  EXPECT_EQ(formatter.sourceCacheClears, 1);
  EXPECT_EQ(s[2].Code(), 12);
  EXPECT_EQ(s[2].U32(12), 1u);

  // Unsubscribe; a second time is left to the port's default answer; then a new, higher handle.
  EXPECT_EQ(Unsubscribe(*client, h1), 0u);
  EXPECT_NE(Unsubscribe(*client, h1), 0u);
  auto [r3, h3] = Subscribe(*client);
  EXPECT_EQ(r3, 0u);
  EXPECT_GT(h3, h1);
}

TEST_F(Publisher, SettingsFilterAndTranslationPreload) {
  EXPECT_EQ(StoreSettings(R"({"preloadTranslations":true})"), 1793u);
  ASSERT_EQ(StoreSettings(R"({"preloadTranslations3":true,"filter":{"eventId":4,"operator":0}})"),
            0u);
  // An older key later leaves the stored settings in place.
  EXPECT_EQ(StoreSettings(R"({"preloadTranslations2":true})"), 1793u);
  auto [r, h] = Subscribe(*client);
  ASSERT_EQ(r, 0u);
  // At once: the translations, compressed.
  std::vector<Sample> s = Notified(*client, 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Code(), 850);
  EXPECT_EQ(s[0].U32(12), 0u);  // first preload: no reload
  EXPECT_EQ(MvTest::Inflate(s[0]), formatter.translations);

  Raise(3);  // filtered out: nothing, not even its class
  Raise(4);
  Raise(4);
  s = Notified(*client, 4);
  ASSERT_EQ(s.size(), 4u);
  std::string cls = MvTest::TestFormatter::Cls(MvTest::kClassA);
  EXPECT_EQ(s[1].Code(), 850);
  EXPECT_EQ(s[1].Text(12, s[1].U32(8)),
            "<MvEventSources><EventClass Id=\"" + cls + "\"/></MvEventSources>");
  EXPECT_EQ(s[2].Code(), 0);
  EXPECT_EQ(s[3].Code(), 0);

  // A reload of the translations sends them again, and the class before its next event.
  client->ClearFrames();
  publisher->NotifyTranslationsChanged(true);
  Raise(4);
  s = Notified(*client, 3);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].U32(12), 1u);  // reload
  EXPECT_EQ(s[1].Code(), 850);
  EXPECT_EQ(s[2].Code(), 0);

  // A history read first sends the classes of the history that the client has not seen.
  client->ClearFrames();
  uint32_t id = SendReadWrite(200, 64, Request(200, {0, 0, 0, 0}));
  ASSERT_TRUE(journal.WaitFor("getcount", 1));
  history.lastResponse->Response(0, 0, nullptr);
  EXPECT_EQ(WaitAnswer(*client, id, ADSSRVID_READWRITE).result, 0u);
  EXPECT_TRUE(Notified(*client, 0, 0).empty());  // TestHistory knows no classes
}

// A subscriber's port that is busy refuses a notification with 1282 (its queue is full). The
// client is still there and still reading: the subscription stays, and later notifications
// reach it once the port has room again.
TEST_F(Publisher, ABusySubscriberKeepsItsSubscription) {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false, holding = false, release = false;
  auto busy = std::make_unique<AdsPeer>(33003, "Busy");
  // Once armed, the next notification holds the port's receive thread until released.
  busy->onRequest = [&](const Frame&) {
    std::unique_lock<std::mutex> lock(m);
    if (!armed) return;
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  // Whatever fails below, the held thread is let go before the port closes.
  struct LetGo {
    std::mutex& m;
    std::condition_variable& cv;
    bool& release;
    ~LetGo() {
      {
        std::lock_guard<std::mutex> lock(m);
        release = true;
      }
      cv.notify_all();
    }
  } letGo{m, cv, release};
  ASSERT_TRUE(busy->Connect(1));  // a queue of one frame
  auto [r, h] = Subscribe(*busy);
  ASSERT_EQ(r, 0u);
  {
    std::lock_guard<std::mutex> lock(m);
    armed = true;
  }
  publisher->SendPing();
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return holding; }));
  }
  // The next one fills the queue; those after it are refused. Each has left once the worker is
  // idle, and the refusal then waits in port 132's queue ahead of the read below, whose answer
  // shows that the publisher has seen it.
  for (int i = 0; i < 3; ++i) {
    publisher->SendPing();
    ASSERT_TRUE(publisher->WaitSubscribersIdle(3000));
  }
  EXPECT_EQ(Read(210, 0, 4096).result, 0u);
  AmsAddr_ busyAddr(MvTest::TestNetId(), 33003);
  EXPECT_TRUE(publisher->HasSubscriber(busyAddr));
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  // A ping after the port has room again reaches it.
  ASSERT_GE(Notified(*busy, 2).size(), 2u);
  size_t before = Notified(*busy, 0, 0).size();
  publisher->SendPing();
  EXPECT_EQ(Notified(*busy, before + 1).size(), before + 1);
}

TEST_F(Publisher, FailedNotificationDropsSubscriberAndSettings) {
  auto gone = std::make_unique<AdsPeer>(33002, "Gone");
  ASSERT_TRUE(gone->Connect());
  ASSERT_EQ(StoreSettings(R"({"preloadTranslations3":true})", gone.get()), 0u);
  auto [r, h] = Subscribe(*gone);
  ASSERT_EQ(r, 0u);
  AmsAddr_ goneAddr(MvTest::TestNetId(), 33002);
  EXPECT_TRUE(publisher->HasSubscriber(goneAddr));
  gone.reset();  // the port closes: the next notification cannot be delivered
  publisher->SendPing();
  adapter->confirmed.WaitUntil([&] { return !publisher->HasSubscriber(goneAddr); },
                               std::chrono::seconds(3));
  EXPECT_FALSE(publisher->HasSubscriber(goneAddr));

  // The same address subscribes again without new settings: no preload any more.
  gone = std::make_unique<AdsPeer>(33002, "Back");
  ASSERT_TRUE(gone->Connect());
  auto [again, newHandle] = Subscribe(*gone);
  ASSERT_EQ(again, 0u);
  Raise(1);
  // A notification the old subscription's worker still had under way may reach the new port at
  // the same address; it carries the old handle, which the new subscriber does not know.
  std::vector<Sample> s = Notified(*gone, 1, 3000, newHandle);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Code(), 0);
}

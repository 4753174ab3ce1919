// The blocking ADS client against a server endpoint through the native router: every command,
// invoke ids, time-outs (1861), the progress wait, notification callbacks and their table limits
// (1873, 1874), a blocking call on the receive thread, log messages to port 100, the watch
// server's groups reached through the endpoint, and the client with its window endpoint.
#include "ams/ads/AdsSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "PortTestUtil.h"
#include "ams/ads/AdsSyncProgress.h"
#include "ams/endpoints/AdsR3.h"
#include "ams/endpoints/AdsSyncWnd.h"
#include "ams/endpoints/AdsWnd.h"
#include "platform/OsUserClock.h"
#include "tests/TestSignal.h"
#include "tests/ams/SymbolTableBuilder.h"

using namespace porttest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kGrpData = 0x1000;    // Read: bytes 0, 1, 2, ... of the wanted length (<= 40)
constexpr uint32_t kGrpError = 0x1001;   // Read, ReadWrite: 1804 (ReadWrite with 10 bytes)
constexpr uint32_t kGrpSilent = 0x3000;  // never answered
constexpr uint32_t kGrpNotify = 0x2000;  // AddDeviceNotification: handles 100, 101, ...
constexpr uint32_t kGrpMem = 0x4020;     // memory revealed to the watch server
constexpr uint32_t kGrpCross = 0x1200;   // Read, Write: only another command's response

class TestServer : public CAdsR3 {
 public:
  TestServer() : CAdsR3(0, 0, "TestSrv", 1) {}
  ~TestServer() override { AmsDisconnect(); }

  void AdsReadDeviceInfoInd(const AmsAddr_& src, uint32_t id) override {
    AdsReadDeviceInfoRes(src, id, 0, "TestServer", AdsVersion{3, 1, 4024});
  }
  void AdsReadInd(const AmsAddr_& src, uint32_t id, uint32_t group, uint32_t offset,
                  uint32_t length) override {
    ids.push_back(id);
    if (group == kGrpData) {
      uint8_t b[40];
      for (uint8_t i = 0; i < 40; ++i) b[i] = i;
      AdsReadRes(src, id, 0, length < 40 ? length : 40, b);
    } else if (group == kGrpError) {
      AdsReadRes(src, id, 1804, 0, nullptr);
    } else if (group == kGrpCross) {
      uint8_t wrong[4] = {0xEE, 0xEE, 0xEE, 0xEE};
      AdsReadWriteRes(src, id, 0, 4, wrong);
    } else if (group != kGrpSilent) {
      CAdsR3::AdsReadInd(src, id, group, offset, length);
    }
  }
  void AdsWriteInd(const AmsAddr_& src, uint32_t id, uint32_t group, uint32_t offset,
                   uint32_t length, void* data) override {
    if (group == 0x1100) {
      auto* p = static_cast<uint8_t*>(data);
      written.assign(p, p + length);
      AdsWriteRes(src, id, 0);
      return;
    }
    if (group == kGrpCross) {
      AdsWriteControlRes(src, id, 0);
      return;
    }
    CAdsR3::AdsWriteInd(src, id, group, offset, length, data);
  }
  void AdsReadWriteInd(const AmsAddr_& src, uint32_t id, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, void* data) override {
    if (group == kGrpError) {
      uint8_t b[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
      AdsReadWriteRes(src, id, 1804, 10, b);
      return;
    }
    if (group == kGrpData) {  // echoes the written bytes
      AdsReadWriteRes(src, id, 0, writeLength, data);
      return;
    }
    CAdsR3::AdsReadWriteInd(src, id, group, offset, readLength, writeLength, data);
  }
  void AdsReadStateInd(const AmsAddr_& src, uint32_t id) override {
    if (crossReadState)
      AdsWriteRes(src, id, 0);
    else
      CAdsR3::AdsReadStateInd(src, id);
  }
  void AdsAddDeviceNotificationInd(const AmsAddr_& src, uint32_t id, uint32_t group,
                                   uint32_t offset, AdsNotificationAttrib attrib) override {
    if (group == kGrpNotify) {
      ++adds;
      AdsAddDeviceNotificationRes(src, id, 0, nextHandle++);
      return;
    }
    CAdsR3::AdsAddDeviceNotificationInd(src, id, group, offset, attrib);
  }
  void AdsDelDeviceNotificationInd(const AmsAddr_& src, uint32_t id, uint32_t handle) override {
    ++dels;
    AdsDelDeviceNotificationRes(src, id, 0);
  }
  void* AdsInterpretGroupOffsetLength(uint32_t group, uint32_t offset, uint32_t& len) override {
    return group == kGrpMem && offset < sizeof mem ? mem + offset : nullptr;
  }

  std::vector<uint32_t> ids;
  std::vector<uint8_t> written;
  std::atomic<int> adds{0}, dels{0};
  std::atomic<bool> crossReadState{false};
  uint32_t nextHandle = 100;
  uint8_t mem[64] = {};
};

class Client : public CAdsSyncProgress {
 public:
  Client() : CAdsSyncProgress(0, 1, "Client") {}
  // The receive thread ends before any part of the object goes.
  ~Client() override { AmsDisconnect(); }
  void SetTimeout(uint32_t ms) { m_nTimeout = ms; }
};

struct Sample {
  uint32_t handle;
  int64_t time;
  std::vector<uint8_t> data;
  uint64_t user;
};

class AdsSyncTest : public RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    server = std::make_unique<TestServer>();
    ASSERT_EQ(1, server->AmsConnect(0, 8192, 200));
    client = std::make_unique<Client>();
    ASSERT_TRUE(client->AmsPortConnected());
    addr = server->AmsGetAddr();
  }
  void TearDown() override {
    client.reset();
    server.reset();
    RouterFixture::TearDown();
  }

  // Sends a notification stream from the server to the client.
  void Notify(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> s = stream;
    server->AdsDeviceNotificationReq(client->AmsGetAddr(), 0, static_cast<uint32_t>(s.size()),
                                     reinterpret_cast<AdsNotificationStream*>(s.data()));
  }
  bool WaitSamples(size_t n, std::chrono::milliseconds bound = 3s) {
    return recorded.WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lk(m);
          return samples.size() >= n;
        },
        bound);
  }

  static void Callback(const AmsAddr_*, AdsNotificationHeader* h, uint32_t user) {
    Record(h, user);
  }
  static void Callback64(const AmsAddr_*, AdsNotificationHeader* h, uint64_t user) {
    Record(h, user);
  }
  static void Record(AdsNotificationHeader* h, uint64_t user) {
    Sample s{h->hNotification, h->nTimeStamp, {}, user};
    const uint8_t* d = reinterpret_cast<const uint8_t*>(h) + kAdsNotificationHeaderSize;
    s.data.assign(d, d + h->cbSampleSize);
    {
      std::lock_guard<std::mutex> lk(m);
      samples.push_back(s);
    }
    recorded.Raise();
  }

  std::unique_ptr<TestServer> server;
  std::unique_ptr<Client> client;
  AmsAddr_ addr;
  static std::mutex m;
  static std::vector<Sample> samples;
  static MvTestSignal recorded;  // raised for each recorded sample
};
std::mutex AdsSyncTest::m;
std::vector<Sample> AdsSyncTest::samples;
MvTestSignal AdsSyncTest::recorded;

// Builds a stream: per stamp (time, samples of (handle, bytes)).
std::vector<uint8_t> Stream(
    const std::vector<std::pair<int64_t, std::vector<std::pair<uint32_t, std::vector<uint8_t>>>>>&
        stamps) {
  std::vector<uint8_t> b;
  symtest::Put32(b, static_cast<uint32_t>(stamps.size()));
  for (const auto& st : stamps) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(st.first >> (8 * i)));
    symtest::Put32(b, static_cast<uint32_t>(st.second.size()));
    for (const auto& smp : st.second) {
      symtest::Put32(b, smp.first);
      symtest::Put32(b, static_cast<uint32_t>(smp.second.size()));
      b.insert(b.end(), smp.second.begin(), smp.second.end());
    }
  }
  return b;
}

AdsNotificationAttrib Attrib() {
  AdsNotificationAttrib a{};
  a.cbLength = 4;
  a.nTransMode = ADSTRANS_SERVERONCHA;
  return a;
}

TEST_F(AdsSyncTest, EveryCommandRoundTrips) {
  char name[16];
  AdsVersion v{};
  ASSERT_EQ(0, client->AdsSyncReadDeviceInfoReq(addr, name, &v));
  EXPECT_STREQ("TestServer", name);
  EXPECT_EQ(3, v.version);
  EXPECT_EQ(4024, v.build);

  // Read of 100 bytes answered with 40: 40 copied and reported.
  uint8_t buf[100];
  memset(buf, 0xEE, sizeof buf);
  uint32_t got = 0;
  ASSERT_EQ(0, client->AdsSyncReadReq(addr, kGrpData, 0, 100, buf, got));
  EXPECT_EQ(40u, got);
  EXPECT_EQ(39, buf[39]);
  EXPECT_EQ(0xEE, buf[40]);
  // An ADS error with no data copies nothing.
  memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(1804, client->AdsSyncReadReq(addr, kGrpError, 0, 100, buf, got));
  EXPECT_EQ(0xEE, buf[0]);

  uint8_t w[3] = {7, 8, 9};
  ASSERT_EQ(0, client->AdsSyncWriteReq(addr, 0x1100, 0, 3, w));
  EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), server->written);

  // ReadWrite copies the data even with an ADS error.
  EXPECT_EQ(1804, client->AdsSyncReadWriteReq(addr, kGrpError, 0, 20, buf, 0, nullptr, got));
  EXPECT_EQ(10u, got);
  EXPECT_EQ(9, buf[0]);
  ASSERT_EQ(0, client->AdsSyncReadWriteReq(addr, kGrpData, 0, 20, buf, 3, w, got));
  EXPECT_EQ(3u, got);
  EXPECT_EQ(8, buf[1]);

  // The default indications: WriteControl to CONFIG, then ReadState.
  ASSERT_EQ(0, client->AdsSyncWriteControlReq(addr, ADSSTATE_CONFIG, 0, 0, nullptr));
  uint16_t ads = 0, dev = 1;
  ASSERT_EQ(0, client->AdsSyncReadStateReq(addr, &ads, &dev));
  EXPECT_EQ(ADSSTATE_CONFIG, ads);
  EXPECT_EQ(0, dev);
  EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_INVALIDPARM),
            client->AdsSyncWriteReq(addr, 0x1100, 0, 3, nullptr));
}

TEST_F(AdsSyncTest, InvokeIdsCountFromOne) {
  uint8_t b[4];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, client->AdsSyncReadReq(addr, kGrpData, 0, 4, b));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), server->ids);
}

// The client waits for its confirmation on the test clock: the call ends once the clock passes
// its time-out, which takes no real time here, and not a millisecond of the clock before.
TEST_F(AdsSyncTest, ServerThatDoesNotAnswerGives1861) {
  constexpr uint32_t kTimeout = 5000;
  client->SetTimeout(kTimeout);
  uint8_t b[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  uint32_t got = 0;
  {
    OsUserTestClockScope clock;
    const uint64_t at = OsUserClockMs() + kTimeout;
    auto call = std::async(std::launch::async,
                           [&] { return client->AdsSyncReadReq(addr, kGrpSilent, 0, 4, b, got); });
    // Whatever ends the test, the clock passes the call's time-out before the call is waited for.
    struct Release {
      ~Release() { OsUserTestClockAdvance(10 * kTimeout); }
    } release;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (OsUserTestClockWaitsAt(at) != 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_EQ(OsUserTestClockWaitsAt(at), 1);
    OsUserTestClockAdvance(kTimeout - 1);
    EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
    OsUserTestClockAdvance(1);
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCTIMEOUT), call.get());
  }
  EXPECT_EQ(4u, got);  // no confirmation stored a length
  EXPECT_EQ(0xAA, b[0]);
  // The next call is not confused by the timed-out one.
  ASSERT_EQ(0, client->AdsSyncReadReq(addr, kGrpData, 0, 4, b));
  EXPECT_EQ(3, b[3]);

  // A time-out of 0 or less waits once for 0 ms and never reports success without an answer.
  for (uint32_t t : {0u, 0xFFFFFFFFu}) {
    client->SetTimeout(t);
    EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCTIMEOUT),
              client->AdsSyncReadReq(addr, kGrpSilent, 0, 4, b));
    client->SetProgressTimeout(10);
    client->SetProgressCallback([](void*, int) { return 0; }, nullptr);
    EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCTIMEOUT),
              client->AdsSyncReadReq(addr, kGrpSilent, 0, 4, b));
    client->SetProgressTimeout(0);
  }
}

// A response of another command under the invoke id of a pending call is not that call's answer:
// it would report success with outputs that nothing filled, or hand over another command's data.
// The call goes on waiting for its own answer, here in vain.
TEST_F(AdsSyncTest, AResponseOfAnotherCommandDoesNotAnswerTheCall) {
  client->SetTimeout(300);
  server->crossReadState = true;
  uint16_t adsState = 0xFFFF, deviceState = 0xFFFF;
  EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCTIMEOUT),
            client->AdsSyncReadStateReq(addr, &adsState, &deviceState));
  EXPECT_EQ(0xFFFF, adsState);
  EXPECT_EQ(0xFFFF, deviceState);

  const uint8_t data[4] = {9, 9, 9, 9};
  EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCTIMEOUT),
            client->AdsSyncWriteReq(addr, kGrpCross, 0, 4, data));

  uint8_t b[4] = {};
  EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCTIMEOUT),
            client->AdsSyncReadReq(addr, kGrpCross, 0, 4, b));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), std::vector<uint8_t>(b, b + 4));

  // The answer of the call's own command still comes through.
  server->crossReadState = false;
  EXPECT_EQ(0, client->AdsSyncReadStateReq(addr, &adsState, &deviceState));
  EXPECT_EQ(0, deviceState);
}

// A client whose wait fails as the operating system's wait would, with errno set.
class FailingWaitClient : public CAdsSync {
 public:
  FailingWaitClient() : CAdsSync(0, 1, "FailingWait") {}
  ~FailingWaitClient() override { AmsDisconnect(); }
  int SaveWaitForConfirmation(uint32_t invokeId, OS_USER_EVENT_HANDLE) override {
    errno = EAGAIN;
    return FinishWait(invokeId, OS_WAIT_FAILED);
  }
};

TEST_F(AdsSyncTest, FailedWaitAnswersTheControllersErrorNumber) {
  FailingWaitClient c;
  ASSERT_TRUE(c.AmsPortConnected());
  uint8_t b[4];
  EXPECT_EQ(35, c.AdsSyncReadReq(addr, kGrpSilent, 0, 4, b));  // EAGAIN in BSD numbering
}

TEST_F(AdsSyncTest, UnreachablePortGivesTheRoutersError) {
  AmsAddr_ nowhere = addr;
  nowhere.port = 999;
  uint8_t b[4];
  int r = client->AdsSyncReadReq(nowhere, kGrpData, 0, 4, b);
  EXPECT_NE(0, r);
  EXPECT_NE(static_cast<int>(ADSERR_CLIENT_SYNCTIMEOUT), r);
}

TEST_F(AdsSyncTest, ProgressCallbackSeesElapsedSlices) {
  client->SetTimeout(250);
  client->SetProgressTimeout(50);
  struct Ctx {
    std::vector<int> seen;
    int stopAt = -1;
  } ctx;
  auto cb = [](void* c, int elapsed) {
    auto* x = static_cast<Ctx*>(c);
    x->seen.push_back(elapsed);
    return static_cast<int>(x->seen.size()) == x->stopAt ? 1 : 0;
  };
  client->SetProgressCallback(cb, &ctx);
  uint8_t b[4];
  EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCTIMEOUT),
            client->AdsSyncReadReq(addr, kGrpSilent, 0, 4, b));
  EXPECT_EQ((std::vector<int>{0, 50, 100, 150, 200}), ctx.seen);

  ctx.seen.clear();
  ctx.stopAt = 2;
  EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCTIMEOUT),
            client->AdsSyncReadReq(addr, kGrpSilent, 0, 4, b));
  EXPECT_EQ((std::vector<int>{0, 50}), ctx.seen);
  // An answered call returns before the first slice ends (a long one: on a loaded machine the
  // answer may take more than 50 ms).
  ctx.seen.clear();
  client->SetTimeout(10000);
  client->SetProgressTimeout(10000);
  EXPECT_EQ(0, client->AdsSyncReadReq(addr, kGrpData, 0, 4, b));
  EXPECT_TRUE(ctx.seen.empty());
}

TEST_F(AdsSyncTest, NotificationsReachTheirCallbacksInStreamOrder) {
  samples.clear();
  AdsNotificationAttrib a = Attrib();
  uint32_t h1 = 0, h2 = 0;
  ASSERT_EQ(0,
            client->AdsSyncAddDeviceNotificationReq(addr, kGrpNotify, 0, &a, &Callback, 11u, &h1));
  ASSERT_EQ(0, client->AdsSyncAddDeviceNotificationReq2(addr, kGrpNotify, 0, &a, &Callback64,
                                                        0x1122334455667788ull, &h2));
  EXPECT_EQ(100u, h1);
  EXPECT_EQ(101u, h2);

  Notify(Stream({{1000, {{h1, {1}}, {h2, {2, 2}}, {999, {9}}}},
                 {2000, {{h2, {3}}, {h1, {4, 4, 4}}, {h1, {}}}}}));
  ASSERT_TRUE(WaitSamples(5));
  EXPECT_FALSE(WaitSamples(6, 50ms));
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(5u, samples.size());  // the sample of handle 999 has no callback
  EXPECT_EQ(h1, samples[0].handle);
  EXPECT_EQ(11u, samples[0].user);
  EXPECT_EQ(1000, samples[0].time);
  EXPECT_EQ(0x1122334455667788ull, samples[1].user);
  EXPECT_EQ((std::vector<uint8_t>{2, 2}), samples[1].data);
  EXPECT_EQ(2000, samples[2].time);
  EXPECT_EQ((std::vector<uint8_t>{4, 4, 4}), samples[3].data);
  EXPECT_TRUE(samples[4].data.empty());
}

TEST_F(AdsSyncTest, StreamsThatRunPastTheirLengthStopThere) {
  samples.clear();
  AdsNotificationAttrib a = Attrib();
  uint32_t h = 0;
  ASSERT_EQ(0, client->AdsSyncAddDeviceNotificationReq(addr, kGrpNotify, 0, &a, &Callback, 1u, &h));
  std::vector<uint8_t> good = Stream({{5, {{h, {1, 2}}}}});
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
  } cases[] = {
      {"sample size past the end",
       [&] {
         auto s = Stream({{5, {{h, {1}}, {h, {2, 2}}}}});
         symtest::Set32(s, s.size() - 6, 1000);
         return s;
       }()},
      {"more samples than bytes",
       [&] {
         auto s = good;
         symtest::Set32(s, 12, 0x7FFFFFFF);
         return s;
       }()},
      {"more stamps than bytes",
       [&] {
         auto s = good;
         symtest::Set32(s, 0, 0xFFFFFFFF);
         return s;
       }()},
      {"stamp count only", std::vector<uint8_t>{1, 0, 0, 0}},
  };
  for (const Case& c : cases) Notify(c.stream);
  Notify(good);  // a sound stream after them still arrives
  ASSERT_TRUE(WaitSamples(4));
  EXPECT_FALSE(WaitSamples(5, 50ms));
  std::lock_guard<std::mutex> lk(m);
  // Only whole samples before the fault are delivered: the first sample of case 1, the one of
  // case 2 and case 3, and the sound stream.
  EXPECT_EQ(4u, samples.size());
}

TEST_F(AdsSyncTest, CallbackTableLimits) {
  EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCRESINVALID),
            client->AdsSyncDelDeviceNotificationReq(addr, 12345));
  EXPECT_EQ(0, server->dels.load());
  AdsNotificationAttrib a = Attrib();
  std::vector<uint32_t> handles(1024);
  for (auto& h : handles)
    ASSERT_EQ(0,
              client->AdsSyncAddDeviceNotificationReq(addr, kGrpNotify, 0, &a, &Callback, 0u, &h));
  uint32_t extra = 0;
  EXPECT_EQ(
      static_cast<int>(ADSERR_CLIENT_NOMORESYM),
      client->AdsSyncAddDeviceNotificationReq(addr, kGrpNotify, 0, &a, &Callback, 0u, &extra));
  EXPECT_EQ(1024, server->adds.load());  // refused before a request
  // A deleted record frees room; deleting twice gives 1874 without a request.
  EXPECT_EQ(0, client->AdsSyncDelDeviceNotificationReq(addr, handles[5]));
  EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCRESINVALID),
            client->AdsSyncDelDeviceNotificationReq(addr, handles[5]));
  EXPECT_EQ(1, server->dels.load());
  EXPECT_EQ(
      0, client->AdsSyncAddDeviceNotificationReq(addr, kGrpNotify, 0, &a, &Callback, 0u, &extra));
}

TEST_F(AdsSyncTest, DeleteThroughLoopbackFindsTheLocalRecord) {
  AdsNotificationAttrib a = Attrib();
  uint32_t h = 0;
  ASSERT_EQ(0, client->AdsSyncAddDeviceNotificationReq(addr, kGrpNotify, 0, &a, &Callback, 0u, &h));
  AmsAddr_ loop("127.0.0.1.1.1", addr.port);
  // The record is found under the local NetId and dropped whatever the answer is.
  client->AdsSyncDelDeviceNotificationReq(loop, h);
  EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCRESINVALID),
            client->AdsSyncDelDeviceNotificationReq(addr, h));
}

TEST_F(AdsSyncTest, BlockingCallOnTheReceiveThreadEndsWith1861) {
  static Client* self;
  static std::atomic<int> result;
  static MvTestSignal returned;
  self = client.get();
  result = -1;
  client->SetTimeout(200);
  AdsNotificationAttrib a = Attrib();
  uint32_t h = 0;
  auto cb = [](const AmsAddr_* src, AdsNotificationHeader*, uint32_t) {
    uint8_t b[4];
    result = self->AdsSyncReadReq(*src, kGrpData, 0, 4, b);
    returned.Raise();
  };
  ASSERT_EQ(0, client->AdsSyncAddDeviceNotificationReq(addr, kGrpNotify, 0, &a, cb, 0u, &h));
  Notify(Stream({{1, {{h, {1}}}}}));
  EXPECT_TRUE(returned.WaitUntil([] { return result != -1; }, 3s))
      << "the call in the callback did not return";
  EXPECT_EQ(static_cast<int>(ADSERR_CLIENT_SYNCTIMEOUT), result.load());
  // The port recovers: the late answer is ignored and the next call works.
  uint8_t b[4];
  EXPECT_EQ(0, client->AdsSyncReadReq(addr, kGrpData, 0, 4, b));
}

TEST_F(AdsSyncTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  std::vector<std::thread> t;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    t.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        uint8_t w[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(k), 1, 2};
        uint8_t r[4] = {};
        if (client->AdsSyncReadWriteReq(addr, kGrpData, 0, 4, r, 4, w) == 0 && memcmp(r, w, 4) == 0)
          ++ok;
      }
    });
  for (auto& x : t) x.join();
  EXPECT_EQ(160, ok.load());
}

TEST_F(AdsSyncTest, WatchServerGroupsThroughTheEndpoint) {
  using namespace symtest;
  Bytes table = Table({{"MAIN.X", "DINT", "", kGrpMem, 8, 4, 3, 0}}, {});
  ASSERT_EQ(0, client->AdsSyncWriteReq(addr, ADSIGRP_SYM_DOWNLOAD, 0,
                                       static_cast<uint32_t>(table.size()), table.data()));
  uint8_t v = 0;
  ASSERT_EQ(0, client->AdsSyncReadReq(addr, ADSIGRP_SYM_VERSION, 0, 1, &v));
  EXPECT_EQ(1, v);
  server->mem[8] = 0x2A;
  int32_t x = 0;
  ASSERT_EQ(0, client->AdsSyncReadReq(addr, ADSIGRP_SYM_VALBYHND, 1u << 24, 4, &x));
  EXPECT_EQ(0x2A, x);
  int32_t y = -7;
  ASSERT_EQ(0, client->AdsSyncWriteReq(addr, ADSIGRP_SYM_VALBYHND, 1u << 24, 4, &y));
  EXPECT_EQ(0xF9, server->mem[8]);
  EXPECT_EQ(static_cast<int>(ADSERR_DEVICE_SYMBOLVERSIONINVALID),
            client->AdsSyncReadReq(addr, ADSIGRP_SYM_VALBYHND, 2u << 24, 4, &x));
  // Sum writes are refused by the endpoint itself.
  uint8_t items[12] = {};
  EXPECT_EQ(static_cast<int>(ADSERR_DEVICE_SRVNOTSUPP),
            client->AdsSyncReadWriteReq(addr, ADSIGRP_SUMUP_WRITE, 1, 4, &x, 12, items));
}

// A server that serves no symbol or watch groups on its port hands them to the CAds base.
class PlainServer : public TestServer {
 public:
  // The receive thread ends before this object's part is torn down.
  ~PlainServer() override { AmsDisconnect(); }
  void AdsReadInd(const AmsAddr_& src, uint32_t id, uint32_t group, uint32_t offset,
                  uint32_t length) override {
    if (IsWatchServerGroup(group)) {
      CAds::AdsReadInd(src, id, group, offset, length);
      return;
    }
    TestServer::AdsReadInd(src, id, group, offset, length);
  }
};

TEST_F(AdsSyncTest, DerivedServerCanKeepTheWatchGroupsOff) {
  PlainServer plain;
  ASSERT_EQ(1, plain.AmsConnect(0, 4096, 80));
  uint8_t v;
  EXPECT_EQ(static_cast<int>(ADSERR_DEVICE_SRVNOTSUPP),
            client->AdsSyncReadReq(plain.AmsGetAddr(), ADSIGRP_SYM_VERSION, 0, 1, &v));
  EXPECT_EQ(static_cast<int>(ADSERR_DEVICE_SYMBOLNOTFOUND),
            client->AdsSyncReadReq(addr, ADSIGRP_SYM_VERSION, 0, 1, &v));
  EXPECT_EQ(0, client->AdsSyncReadReq(plain.AmsGetAddr(), kGrpData, 0, 1, &v));
}

TEST_F(AdsSyncTest, LogMessagesGoToPort100) {
  RecordingPort logger("Logger");
  ASSERT_EQ(1, logger.AmsConnect(100, 4096, 80));
  for (CAdsLog* log : {static_cast<CAdsLog*>(client.get()), static_cast<CAdsLog*>(server.get())})
    log->AdsReportLog(0x11, "value %d", 5);
  ASSERT_TRUE(logger.WaitFor(2));
  for (const auto& f : logger.Frames()) {
    const AmsHead& h = Head(f);
    EXPECT_EQ(ADSSRVID_DEVICENOTE, h.cmdId);
    EXPECT_EQ(0u, h.invokeId);
    EXPECT_EQ(100, h.target.port);
    EXPECT_TRUE(h.target.netId == LocalNetId());
  }
}

TEST_F(AdsSyncTest, SyncWndOwnsOnePortAndReachesTheClient) {
  CAdsSyncWnd wnd(0, 1, "Wnd");
  CAdsSync& sync = wnd;
  CAdsWnd& window = wnd;
  EXPECT_TRUE(sync.AmsPortConnected());
  EXPECT_FALSE(window.AmsPortConnected());
  uint8_t b[4];
  ASSERT_EQ(0, sync.AdsSyncReadReq(addr, kGrpData, 0, 4, b));
  EXPECT_EQ(2, b[2]);
}

TEST_F(AdsSyncTest, WindowEndpointServesTheWatchGroups) {
  class Wnd : public CAdsWnd {
   public:
    Wnd() : CAdsWnd(0, 1, "W") {}
    ~Wnd() override { AmsDisconnect(); }
  } wnd;
  ASSERT_TRUE(wnd.AmsPortConnected());
  uint8_t v;
  EXPECT_EQ(static_cast<int>(ADSERR_DEVICE_SYMBOLNOTFOUND),
            client->AdsSyncReadReq(wnd.AmsGetAddr(), ADSIGRP_SYM_VERSION, 0, 1, &v));
  // Unlike CAdsR3 it refuses no sum group itself: 0xF081 reaches the watch server.
  uint8_t items[12] = {};
  int32_t x;
  EXPECT_EQ(
      static_cast<int>(ADSERR_DEVICE_SRVNOTSUPP),
      client->AdsSyncReadWriteReq(wnd.AmsGetAddr(), ADSIGRP_SUMUP_WRITE, 1, 4, &x, 12, items));
}

}  // namespace

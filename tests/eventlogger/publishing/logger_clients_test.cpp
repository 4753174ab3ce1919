// The assembled event logger seen by its clients: a blocking ADS client (CAdsSync) on the
// in-process router stores its settings on port 132, subscribes, receives an alarm that the
// real-time logger reports on port 130, reads the active alarms and the history, confirms the
// alarm (relayed to port 131); the syslog copy writes the alarm's line to the test's socket.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "AdsPeer.h"
#include "EventTestUtil.h"
#include "ams/ads/AdsSync.h"
#include "ams/RegistryTestRoot.h"
#include "eventlogger/core/MvEventLogger.h"
#include "eventlogger/publishing/MvLoggerRecord.h"
#include "service/SyslogReceiver.h"

namespace {

// Hands samples from the notification callback to the waiting test. The callback and the test may
// run on different threads, so `samples` is touched only with `m` held, and each arrival wakes the
// waiter.
class Samples : public CAdsNotificationClient {
 public:
  void OnAdsDeviceNotification(const AmsAddr_*, AdsNotificationHeader* s, uint32_t) override {
    std::lock_guard<std::mutex> lk(m);
    // Copies the bytes, because the test reads them after the callback has returned.
    samples.emplace_back(s->data, s->data + s->cbSampleSize);
    cv.notify_all();
  }
  // The first sample whose record code is `code`, waiting for it.
  std::vector<uint8_t> Wait(uint16_t code) {
    // The predicate scans the whole list from its start, so a sample that came before the call is
    // found too, and it stays in the list. After five seconds without a match the result is empty,
    // which callers must check before reading offsets.
    std::unique_lock<std::mutex> lk(m);
    std::vector<uint8_t> found;
    cv.wait_for(lk, std::chrono::seconds(5), [&] {
      for (auto& s : samples) {
        uint16_t c = 0;
        if (s.size() >= 6) std::memcpy(&c, s.data() + 4, 2);
        if (c == code) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> samples;
};

// Builds a 12-byte head and the payload behind it: 1 at byte 0, the command at 4, the format at 6,
// the payload length at 8. Request(214, "{}") gives 14 bytes with a length of 2.
std::vector<uint8_t> Request(uint16_t command, const std::string& payload, uint16_t format = 1) {
  std::vector<uint8_t> r(12);
  uint32_t one = 1, n = static_cast<uint32_t>(payload.size());
  std::memcpy(r.data(), &one, 4);
  std::memcpy(r.data() + 4, &command, 2);
  std::memcpy(r.data() + 6, &format, 2);
  std::memcpy(r.data() + 8, &n, 4);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

class LoggerClients : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    rx = std::make_unique<SyslogReceiver>(root);
    ASSERT_TRUE(rx->ok());
    CMvOsRegKey k, os;
    ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\EventLogger", 0,
                                nullptr, 0, 0, nullptr, &k, nullptr),
              0);
    const char mem[] = ":memory:";
    // The size counts the terminating zero that belongs to REG_SZ data: 9 bytes here.
    ASSERT_EQ(OsRegSetValueExA(k, "DatabaseDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(mem),
                               sizeof(mem)),
              0);
    ASSERT_EQ(OsRegCreateKeyExA(k, "OsEventLog", 0, nullptr, 0, 0, nullptr, &os, nullptr), 0);
    DWORD types = 3;
    ASSERT_EQ(OsRegSetValueExA(os, "TypesSupported", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&types), 4),
              0);
    AmsNetId_ id = MvTest::TestNetId();
    // The router has to exist before the logger starts to communicate over it.
    ASSERT_TRUE(MvSimRouterDeviceInstall(id.b));
    ASSERT_EQ(CreateMvEventLogger(&logger), 0);
    ASSERT_EQ(logger->StartCommunication(), 0);
    logger->EnableAmsPorts();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp failed, so the pointer may still
    // be null, which delete accepts. The logger goes before the router and the syslog receiver
    // that it works with.
    delete logger;
    MvSimRouterDeviceUninstall();
    rx.reset();
    RegistryRoot::TearDown();
  }
  CMvEventLoggerUmBase* logger = nullptr;
  std::unique_ptr<SyslogReceiver> rx;
};

}  // namespace

TEST_F(LoggerClients, SubscribeReceiveReadConfirm) {
  AmsAddr_ publisher(MvTest::TestNetId(), 132), port130(MvTest::TestNetId(), 130);
  MvTest::AdsPeer rt(131, "RtLogger");
  ASSERT_TRUE(rt.Connect());
  CAdsSync client(0, 1, "client");

  // Features, settings and the subscription.
  std::vector<uint8_t> buf(4096);
  uint32_t got = 0;
  ASSERT_EQ(client.AdsSyncReadReq(publisher, 210, 0, 4096, buf.data(), got), 0);
  // The record code starts at byte 4, and 221 fits in its low byte.
  EXPECT_EQ(buf[4], 221);
  // Stored before the subscription, so the filter is in place when alarm 4 is raised.
  std::vector<uint8_t> settings = Request(0, R"({"filter":{"eventId":5,"operator":0}})");
  EXPECT_EQ(client.AdsSyncReadWriteReq(publisher, 300, 0, 4, buf.data(),
                                       static_cast<uint32_t>(settings.size()), settings.data()),
            0);
  Samples samples;
  AdsNotificationAttrib attrib{};
  attrib.cbLength = 4;
  uint32_t handle = 0;
  ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq(publisher, 1, 0, &attrib, &samples, 0, &handle),
            0);

  // The real-time logger raises alarms 4 (filtered out for the client) and 5.
  for (uint32_t id : {4u, 5u}) {
    MvTest::EventFields s;
    s.eventClass = MvTest::kClassA;
    s.eventId = id;
    s.uniqueId = id;
    s.type = 1;
    s.raised = 1;
    s.severity = 3;
    s.sourceName = "Axis 1";
    MvTest::EventRecord e = MvTest::MakeEvent(s);
    uint32_t n = static_cast<uint32_t>(MvEventEntity::RecordSize(*e.get()));
    // The invoke id is the alarm's id, so a failed answer below names its alarm.
    ASSERT_TRUE(
        rt.Write(port130, id, 100, 0, MvEventLoggerUm::BuildLoggerRecord(1, 0, e.get(), n)));
  }
  for (const MvTest::Frame& f : rt.WaitFrames(2)) EXPECT_EQ(f.U32(0), 0u) << f.head.invokeId;
  std::vector<uint8_t> raised = samples.Wait(1);
  ASSERT_GE(raised.size(), 12u + 120);
  uint32_t eventId = 0;
  // The event id follows the 12-byte head and the 16-byte event class, at byte 28.
  std::memcpy(&eventId, raised.data() + 12 + 16, 4);
  EXPECT_EQ(eventId, 5u);
  {
    // The callback may still be adding samples. Alarm 4 was written before 5, so its absence is
    // checked only once 5 has arrived.
    std::lock_guard<std::mutex> lk(samples.m);
    for (auto& s : samples.samples) {
      uint32_t id = 0;
      if (s.size() >= 32) std::memcpy(&id, s.data() + 28, 4);
      EXPECT_NE(id, 4u);
    }
  }

  // Both alarms are active.
  ASSERT_EQ(client.AdsSyncReadReq(publisher, 200, 1, 4096, buf.data(), got), 0);
  uint32_t count = 0;
  std::memcpy(&count, buf.data() + 4, 4);
  // Two, not one: the client's filter does not narrow this read.
  EXPECT_EQ(count, 2u);

  // The history answers after its work: both alarms are in it.
  std::vector<uint8_t> read = Request(214, "{}");
  ASSERT_EQ(client.AdsSyncReadWriteReq(publisher, 200, 0, 4096, buf.data(),
                                       static_cast<uint32_t>(read.size()), read.data(), got),
            0);
  uint16_t code = 0;
  std::memcpy(&code, buf.data() + 4, 2);
  EXPECT_EQ(code, 201);
  std::memcpy(&count, buf.data() + 16, 4);
  EXPECT_EQ(count, 2u);

  // A confirmation goes on to the real-time logger.
  std::vector<uint8_t> key(24, 0);
  std::memcpy(key.data(), &MvTest::kClassA, 16);
  // The key is the 16-byte class, the event id in little-endian order, and four bytes left at
  // zero.
  key[16] = 5;
  // Built from iterators, the string keeps the key's zero bytes.
  std::vector<uint8_t> confirm = Request(3, std::string(key.begin(), key.end()), 0);
  // Drops the answers to the two alarm writes. It must come before the confirmation is sent, or
  // the relayed frame itself could be lost.
  rt.ClearFrames();
  EXPECT_EQ(client.AdsSyncWriteReq(publisher, 100, 0, static_cast<uint32_t>(confirm.size()),
                                   confirm.data()),
            0);
  bool relayed = false;
  for (const MvTest::Frame& f : rt.WaitFrames(1)) relayed |= !f.IsResponse();
  EXPECT_TRUE(relayed);

  // The syslog copy of the raised alarms, with the priority of an error.
  std::string line = rx->Next();
  EXPECT_NE(line.find("MvEventLogger: AlarmRaised | Source=Axis 1 | "), std::string::npos) << line;
  EXPECT_NE(line.find(" | Message=AlarmRaised | Axis 1 : "), std::string::npos) << line;
  // A syslog priority is facility times 8 plus severity, so the low three bits are the severity:
  // 131 & 7 gives 3, an error.
  EXPECT_EQ(SyslogReceiver::Priority(line) & 7, 3);

  // Unsubscribes while `samples`, which the client knows by pointer, still exists.
  EXPECT_EQ(client.AdsSyncDelDeviceNotificationReq(publisher, handle), 0);
}

// The logger server on port 100: message texts in their three modes (plain, resource file,
// event-message file), the event-id and type choice of the event sink, the subscription port
// ranges, and the indications the server answers itself. Messages go in as DeviceNotification
// indications from a chosen sender port; directories come from a registry in a temporary root.
#include "service/logging/SysLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "RouterDevice.h"
#include "ams/ads/AdsLogMessage.h"
#include "ams/ads/AdsSync.h"
#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"

namespace fs = std::filesystem;

namespace {

void Quiet(const char*, size_t) {}

struct Logged {
  uint16_t type;
  uint32_t id;
  std::string device, time, text;
};

// Tests that call the logger on their own thread read `logged` directly; a routed test, where the
// logger's receive thread logs, waits for it with WaitForLogged.
class Owner : public ISysLogOwner {
 public:
  void LogEvent(uint16_t type, uint32_t id, const char* a, const char* b, const char* c) override {
    std::lock_guard<std::mutex> lk(m);
    logged.push_back({type, id, a ? a : "", b ? b : "", c ? c : ""});
    cv.notify_all();
  }
  // A copy of the events once at least n were logged (within 10 s), else of those logged.
  std::vector<Logged> WaitForLogged(size_t n) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return logged.size() >= n; });
    return logged;
  }
  void VerboseLogEvent(uint16_t, uint32_t, const char*, const char*, const char*) override {}
  int GetAdsVersion(AdsVersion& v) override {
    v = {3, 1, 4024};
    return 0;
  }
  std::vector<Logged> logged;

 private:
  std::mutex m;
  std::condition_variable cv;
};

// The logger with the record it publishes kept for inspection.
class TestLog : public CSysLog {
 public:
  explicit TestLog(ISysLogOwner* owner) : CSysLog(owner) {}
  int SendNotifications(AdsLogHeader& header, const std::string& text, uint16_t port) override {
    int rc = CSysLog::SendNotifications(header, text, port);
    published.push_back(text);
    stamps.push_back(int64_t{header.timeStamp});
    uint32_t length = 4096;
    record.assign(4096, 0);
    AdsGetWatchValue(port, 0, length, record.data());
    record.resize(length);
    return rc;
  }
  std::vector<std::string> published;
  std::vector<int64_t> stamps;
  std::vector<uint8_t> record;
};

// One log message as a sender builds it: header, payload (format text and packed arguments).
std::vector<uint8_t> Message(uint32_t flags, const std::string& device, uint32_t id,
                             const std::vector<uint8_t>& payload,
                             int64_t stamp = 0x01D9000000000000) {
  std::vector<uint8_t> m(sizeof(AdsLogHeader) + payload.size(), 0);
  AdsLogHeader h{};
  h.timeStamp = stamp;
  h.cbPayload = static_cast<uint32_t>(payload.size());
  h.msgCtrl = flags;
  memcpy(h.deviceName, device.data(), std::min<size_t>(16, device.size()));
  h.msgId = id;
  memcpy(m.data(), &h, sizeof(h));
  if (!payload.empty()) memcpy(m.data() + sizeof(h), payload.data(), payload.size());
  return m;
}
std::vector<uint8_t> Text(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end() + 0);
}
std::vector<uint8_t> Z(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> I32(int32_t v) {
  std::vector<uint8_t> b(4);
  memcpy(b.data(), &v, 4);
  return b;
}
std::vector<uint8_t> I64(int64_t v) {
  std::vector<uint8_t> b(8);
  memcpy(b.data(), &v, 8);
  return b;
}

const char kGuidText[] = "{12345678-9ABC-DEF0-1122-334455667788}";
std::string GuidBytes() {
  _GUID g{0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
  return std::string(reinterpret_cast<const char*>(&g), 16);
}

class SysLogTest : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    MvRegistrySetTraceOutput(Quiet);
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    ASSERT_TRUE(MorvReg::ReadRegPath(boot, eMorvRegBootPath, false));
    ASSERT_TRUE(MorvReg::ReadRegPath(resource, eMorvRegResourcePath, false));
    fs::create_directories(boot);
    fs::create_directories(resource);
  }
  void TearDown() override {
    MvRegistrySetTraceOutput(nullptr);
    RegistryRoot::TearDown();
  }
  void Send(TestLog& log, uint16_t port, std::vector<uint8_t> m) {
    AmsAddr_ from("5.1.2.3.1.1", port);
    log.AdsDeviceNotificationInd(from, 0, static_cast<uint32_t>(m.size()),
                                 reinterpret_cast<AdsNotificationStream*>(m.data()));
  }
  void WriteEvents(const std::string& events) {
    std::ofstream(boot + "CurrentEventMessages.xml")
        << "<MvEventSources><Source><GUID>"
        << "{12345678-9abc-def0-1122-334455667788}"
        << "</GUID>" << events << "</Source></MvEventSources>";
  }
  std::string boot, resource;
  Owner owner;
};

TEST_F(SysLogTest, PlainMessages) {
  TestLog log(&owner);
  struct Case {
    std::vector<uint8_t> payload;
    std::string text;
  } cases[] = {
      // Exactly the format text and its NUL: taken verbatim, '%' included.
      {Z("50% done %d"), "50% done %d"},
      {Cat(Cat(Z("x=%d y=%s"), I32(-7)), Z("abc")), "x=-7 y=abc"},
      {Cat(Z("big %lld"), I64(1234567890123LL)), "big 1234567890123"},
      // No NUL within the payload: an illegal format.
      {Text("no terminator"), "Error in system logger: illegal message format"},
      {{}, "Error in system logger: illegal message format"},
      // Missing argument bytes read as 0, never past the message.
      {Cat(Z("v=%d w=%s"), {1, 0}), "v=0 w="},
  };
  for (const Case& c : cases) {
    Send(log, 851, Message(0x10, "Dev", 0, c.payload));
    ASSERT_FALSE(log.published.empty());
    EXPECT_EQ(log.published.back(), c.text);
    EXPECT_EQ(owner.logged.back().text, c.text);
  }
  // A payload length beyond the received bytes is cut to them.
  std::vector<uint8_t> m = Message(0, "Dev", 0, Z("cut"));
  reinterpret_cast<AdsLogHeader*>(m.data())->cbPayload = 100000;
  Send(log, 851, m);
  EXPECT_EQ(log.published.back(), "cut");
  // Shorter than a header: dropped.
  size_t before = log.published.size();
  std::vector<uint8_t> tiny(20, 0);
  Send(log, 851, tiny);
  EXPECT_EQ(log.published.size(), before);
}

TEST_F(SysLogTest, EventSinkIdsTypesAndTime) {
  TestLog log(&owner);
  struct Case {
    uint16_t port;
    uint32_t flags;
    uint32_t id;
    uint16_t type;
    std::string device;
  } cases[] = {
      {1015, 0x10 | 4, 1010, 1, "Dev"}, {1010, 0x10 | 2, 1010, 2, "Dev"},
      {1015, 0x110, 1100, 4, "Dev"},    {851, 0x10, 1100, 4, "Dev"},
      {851, 0x810 | 3, 1101, 4, ""},    {1020, 0x10 | 4, 1100, 1, "Dev"},
  };
  for (const Case& c : cases) {
    owner.logged.clear();
    Send(log, c.port, Message(c.flags, "Dev", 0, Z("hello")));
    ASSERT_EQ(owner.logged.size(), 1u) << c.port;
    EXPECT_EQ(owner.logged[0].id, c.id) << c.port << " " << c.flags;
    EXPECT_EQ(owner.logged[0].type, c.type) << c.port << " " << c.flags;
    EXPECT_EQ(owner.logged[0].device, c.device) << c.port << " " << c.flags;
    EXPECT_FALSE(owner.logged[0].time.empty());
  }
  // Without 0x0010 nothing is logged, and 0x2000 leaves the stamp as sent.
  owner.logged.clear();
  Send(log, 851, Message(0x2000, "Dev", 0, Z("quiet"), 12345));
  EXPECT_TRUE(owner.logged.empty());
  EXPECT_EQ(log.stamps.back(), 12345);
  // With 0x0010 the logger's time replaces it, in the record too.
  Send(log, 851, Message(0x2010, "Dev", 0, Z("now"), 12345));
  EXPECT_GT(log.stamps.back(), 12345);
  int64_t recorded;
  memcpy(&recorded, log.record.data(), 8);
  EXPECT_EQ(recorded, log.stamps.back());
}

TEST_F(SysLogTest, RecordAndPortRanges) {
  TestLog log(nullptr);
  Send(log, 350, Message(0x203, "SixteenCharsName", 0, Cat(Z("n=%d"), I32(5))));
  ASSERT_EQ(log.record.size(), 37u + 3u);
  uint32_t flags, port, n;
  memcpy(&flags, &log.record[8], 4);
  memcpy(&port, &log.record[12], 4);
  memcpy(&n, &log.record[32], 4);
  EXPECT_EQ(flags, 0x203u);
  EXPECT_EQ(port, 350u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&log.record[16]), 16), "SixteenCharsName");
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(reinterpret_cast<char*>(&log.record[36]), "n=5");

  struct Case {
    uint32_t group, offset;
    bool gets;
  } cases[] = {{350, 0, true},   {351, 0, false},          {349, 0, false},      {349, 1, true},
               {1, 65535, true}, {351, 0xFFFFFFFF, false}, {2, 0xFFFFFFFF, true}};
  for (const Case& c : cases) {
    uint32_t length = 1000;
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(log.AdsGetWatchValue(c.group, c.offset, length, buf.data()), 0);
    EXPECT_EQ(length, c.gets ? 40u : 0u) << c.group << "/" << c.offset;
  }
  // A short subscriber buffer gets the head of the record.
  uint32_t length = 10;
  std::vector<uint8_t> buf(10);
  log.AdsGetWatchValue(1, 1000, length, buf.data());
  EXPECT_EQ(length, 10u);
}

TEST_F(SysLogTest, ResourceMessages) {
  std::ofstream(resource + "AxisRes.txt") << "7;13;Axis %d at %s\n8;5;short\n";
  TestLog log(&owner);
  Send(log, 851, Message(0x40, "Axis", 7, Cat(I32(3), Z("home"))));
  EXPECT_EQ(log.published.back(), "Axis 3 at home");
  Send(log, 851, Message(0x40, "Axis", 9, {}));
  EXPECT_EQ(log.published.back(), resource + "AxisRes.txt Resource id 9 not found!");
  Send(log, 851, Message(0x40, "Nope", 7, {}));
  EXPECT_EQ(log.published.back(),
            resource + "NopeRes.txt File " + resource + "NopeRes.txt not found!");
  // A device name that would reach another directory finds no file.
  fs::create_directories(resource + "x");
  std::ofstream(resource + "x/Res.txt") << "7;6;secret\n";
  Send(log, 851, Message(0x40, "x/", 7, {}));
  EXPECT_EQ(log.published.back().find("secret"), std::string::npos);
  EXPECT_NE(log.published.back().find("not found!"), std::string::npos);
}

TEST_F(SysLogTest, PlaceholderRewriting) {
  struct Case {
    std::string format, args, out;
    bool ok;
  } cases[] = {
      {"Value {0,x8} at {1}", "%d%s", "Value %08x at %s", true},
      {"{0} and {1}", "%d%x", "%d and %x", true},
      {"{1} before {0}", "%s%d", "%d before %s", true},
      {"big {0}", "%lld", "big %lld", true},
      {"{0,X}", "%d", "%X", true},
      {"{0,8}", "%d", "%08d", true},
      {"no args", "", "no args", true},
      {"only {0}", "%d%d", "", false},
      {"{0}", "d%", "", false},
  };
  for (const Case& c : cases) {
    std::string f = c.format;
    EXPECT_EQ(CSysLog::RewritePlaceholders(f, c.args), c.ok) << c.format;
    if (c.ok) {
      EXPECT_EQ(f, c.out) << c.format;
    }
  }
}

TEST_F(SysLogTest, EventMessages) {
  WriteEvents(
      "<Event><Id>26</Id><Message><LcId>1031</LcId>Deutsch</Message>"
      "<Message><LcId>1033</LcId>Temp {0} is 50% of {1}</Message></Event>"
      "<Event><Id>#x1a0</Id><Message>Hex id [E27]</Message></Event>"
      "<Event><Id>27</Id><Message>sub text</Message></Event>"
      "<Event><Id>28</Id><Message>loop [E28]</Message></Event>"
      "<Event><Id>29</Id><Message>needs {0} and {1}</Message></Event>");
  TestLog log(&owner);
  std::string guid = GuidBytes();
  Send(log, 851, Message(0x410, guid, 26, Cat(Cat(Z("%d%s"), I32(71)), Z("max"))));
  EXPECT_EQ(log.published.back(), "Temp 71 is 50% of max");
  EXPECT_EQ(owner.logged.back().id, 1101u);
  EXPECT_EQ(owner.logged.back().device, "");

  // A source name in front, and an id stored in hexadecimal.
  Send(log, 851, Message(0xC00, guid, 0x1a0, Cat(Z("%s"), Z("Drive 1"))));
  EXPECT_EQ(log.published.back(), "Drive 1: Hex id sub text");
  Send(log, 851, Message(0x1400, guid, 0x1a0, Cat(Z("%x"), I32(255))));
  EXPECT_EQ(log.published.back(), "0x000000ff: Hex id sub text");
  Send(log, 851, Message(0x1C00, guid, 0x1a0, Cat(Cat(Z("%s%d"), Z("S")), I32(4))));
  EXPECT_EQ(log.published.back(), "S (4): Hex id sub text");

  // A reference to itself ends.
  Send(log, 851, Message(0x400, guid, 28, Z("")));
  EXPECT_EQ(log.published.back().rfind("loop ", 0), 0u);

  // An argument without its placeholder: dropped.
  size_t before = log.published.size();
  Send(log, 851, Message(0x400, guid, 26, Cat(Z("%d%d%d"), I32(1))));
  EXPECT_EQ(log.published.size(), before);

  // Unknown event: the prefix and the not-found text.
  Send(log, 851, Message(0xC00, guid, 99, Cat(Z("%s"), Z("Src"))));
  EXPECT_EQ(log.published.back(),
            std::string("Src: Logger error: EventID (99, ") + kGuidText + ") not found");
}

TEST_F(SysLogTest, EventMessagesWithoutFileArePublishedEmpty) {
  TestLog log(&owner);
  Send(log, 851, Message(0x410, GuidBytes(), 26, Z("")));
  ASSERT_EQ(log.published.size(), 1u);
  EXPECT_EQ(log.published.back(), "");
  EXPECT_EQ(owner.logged.size(), 1u);
}

TEST_F(SysLogTest, SubMessagesAcrossSources) {
  pugi::xml_document d;
  d.load_string(
      "<MvEventSources><Source><GUID>{AAAAAAAA-0000-0000-0000-000000000001}</GUID>"
      "<Event><Id>5</Id><Message>other</Message></Event></Source></MvEventSources>");
  _GUID g{};
  std::string t = "x [S{aaaaaaaa-0000-0000-0000-000000000001}E5] y [S{bad}E5]";
  CSysLog::ReplaceSubMessages(t, d, g, 1033);
  EXPECT_EQ(t, "x other y [S{bad}E5]");
}

// Through the native router: senders on their own ports, subscribers on theirs.
class SysLogRouted : public SysLogTest {
 protected:
  void SetUp() override {
    SysLogTest::SetUp();
    const uint8_t id[6] = {5, 1, 2, 3, 1, 1};
    ASSERT_TRUE(MvSimRouterDeviceInstall(id));
  }
  void TearDown() override {
    MvSimRouterDeviceUninstall();
    SysLogTest::TearDown();
  }
};

// A subscriber that keeps every record it receives.
class Subscriber : public CAdsNotificationClient2 {
 public:
  void OnAdsDeviceNotification(const AmsAddr_*, AdsNotificationHeader* sample, uint64_t) override {
    std::lock_guard<std::mutex> lk(m);
    records.emplace_back(sample->data, sample->data + sample->cbSampleSize);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::seconds(3), [&] { return records.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> Records() {
    std::lock_guard<std::mutex> lk(m);
    return records;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> records;
};

TEST_F(SysLogRouted, MessagesReachSubscribersAndTheEventSink) {
  CSysLog log(&owner);
  ASSERT_EQ(log.AmsConnect(0xFFFF, 4096, 80), 1);
  EXPECT_EQ(log.AmsGetPort(), 100);
  EXPECT_STREQ(log.GetPortName(), "MorvSysSrv.exe.SysLog");

  CAdsSync client(0, 1, "Client");
  AmsAddr_ logger(client.AmsGetNetId(), 100);
  char name[16] = {};
  AdsVersion version{};
  EXPECT_EQ(client.AdsSyncReadDeviceInfoReq(logger, name, &version), 0);
  EXPECT_STREQ(name, "MorvSysSrv");
  EXPECT_EQ(version.build, 4024);

  AdsNotificationAttrib attrib{};
  attrib.cbLength = 1024;
  attrib.nTransMode = 3;
  Subscriber all, onlyOther;
  uint32_t h1 = 0, h2 = 0;
  ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq2(logger, 1, 0xFFFF, &attrib, &all, 0, &h1), 0);
  ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq2(logger, 40000, 0, &attrib, &onlyOther, 0, &h2),
            0);
  EXPECT_EQ(client.AdsSyncAddDeviceNotificationReq2(logger, 0, 5, &attrib, &all, 0, &h1),
            static_cast<int>(ADSERR_DEVICE_INVALIDGRP));

  CAdsSync sender(0, 1, "Sender");
  EXPECT_EQ(sender.AdsReportLog(0x10 | 2, "value %d of %s", 42, "axis"), 0);
  ASSERT_TRUE(all.WaitFor(1));
  std::vector<uint8_t> r = all.Records()[0];
  ASSERT_GE(r.size(), 37u);
  uint32_t port, n;
  memcpy(&port, &r[12], 4);
  memcpy(&n, &r[32], 4);
  EXPECT_EQ(port, sender.AmsGetPort());
  ASSERT_EQ(r.size(), 37u + n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[36]), n), "value 42 of axis");
  EXPECT_TRUE(onlyOther.Records().empty());

  // The event sink got the same line on the logger's receive thread.
  std::vector<Logged> logged = owner.WaitForLogged(1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].type, 2);
  EXPECT_EQ(logged[0].id, 1100u);
  EXPECT_EQ(logged[0].text, "value 42 of axis");

  // A second message reaches the subscriber too; after it unsubscribes, nothing more: a
  // subscriber added afterwards gets the third message, and the notifications to one client
  // come in the order the logger sends them.
  EXPECT_EQ(sender.AdsReportLog(0, "second"), 0);
  ASSERT_TRUE(all.WaitFor(2));
  EXPECT_EQ(client.AdsSyncDelDeviceNotificationReq(logger, h1), 0);
  Subscriber later;
  uint32_t h3 = 0;
  ASSERT_EQ(client.AdsSyncAddDeviceNotificationReq2(logger, 1, 0xFFFF, &attrib, &later, 0, &h3),
            0);
  EXPECT_EQ(sender.AdsReportLog(0, "third"), 0);
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_EQ(all.Records().size(), 2u);
  EXPECT_TRUE(onlyOther.Records().empty());
  EXPECT_EQ(client.AdsSyncDelDeviceNotificationReq(logger, h3), 0);
}

}  // namespace

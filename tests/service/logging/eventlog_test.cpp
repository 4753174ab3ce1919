// The service event sink: syslog levels and lines (read from a datagram socket named in the
// test's registry), unknown ids, the copy for the logger server and its cut, verbose tracing.
#include <string>
#include <vector>

#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/syslog/MvLogSyslog.h"
#include "service/logging/SysEventLog.h"
#include "service/SyslogReceiver.h"

namespace {

// One message as the owner received it, copied into owned strings so a test can still check it
// after EventLogSend has returned.
struct Copy {
  uint32_t flags;
  uint32_t invokeId;
  std::string text;
  std::string device;
  int64_t time;
};

// Takes the logger's place for CSysEventLog: it answers whether a copy is wanted, supplies the
// time stamp and keeps what is sent. Tests switch `available` to refuse copies.
class RecordingOwner : public ISysEventLogOwner {
 public:
  bool available = true;
  std::vector<Copy> copies;
  bool EventLogCopyAvailable() override { return available; }
  // A fixed value with eight different bytes, so a truncated or reordered stamp would fail the
  // comparison.
  int64_t EventLogTime() override { return 0x1122334455667788LL; }
  void EventLogSend(CAdsLogMessage& msg, uint32_t invokeId) override {
    AdsLogHeader& h = msg.GetAdsLogHeader();
    const char* p = reinterpret_cast<const char*>(msg.GetDataPtr());
    // Both lengths are bounded: the text may fill cbPayload, and the name its 16 bytes, without a
    // terminating NUL.
    copies.push_back({h.msgCtrl, invokeId, std::string(p, strnlen(p, h.cbPayload)),
                      std::string(h.deviceName, strnlen(h.deviceName, 16)), h.timeStamp});
  }
};

class EventLog : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    // A fatal failure here or below keeps the test body from running, so the tests may use `rx`
    // unchecked. TearDown still runs, and resetting an empty pointer is harmless.
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    rx = std::make_unique<SyslogReceiver>(root);
    ASSERT_TRUE(rx->ok());
    log.SetOwner(&owner);
  }
  void TearDown() override {
    // The receiver was built from the fixture's root, so it goes before the base class tears that
    // down.
    rx.reset();
    RegistryRoot::TearDown();
  }
  std::unique_ptr<SyslogReceiver> rx;
  // Declared before `log`, hence destroyed after it: the log holds a pointer to this owner.
  RecordingOwner owner;
  CSysEventLog log;
};

TEST(EventLogTables, SyslogLevelsByType) {
  // Indexed by event type. Types 1, 2, 4 and 8 give error (3), warning (4), notice (5) and info
  // (6); type 0 is also notice, and the rest fall to debug (7).
  const int expected[] = {5, 3, 4, 7, 5, 7, 7, 7, 6, 7, 7};
  for (uint16_t t = 0; t <= 10; ++t) EXPECT_EQ(CSysEventLog::SyslogLevel(t), expected[t]) << t;
  EXPECT_EQ(CSysEventLog::SyslogLevel(0x12), 4);  // flag bit removed
  EXPECT_EQ(CSysEventLog::SyslogLevel(0x11), 3);
  // Without the 0x10 bit this is still 0xFFEF, which matches no single type and so gives debug.
  EXPECT_EQ(CSysEventLog::SyslogLevel(0xFFFF), 7);
}

TEST(EventLogTables, MessagesAndPlatformNames) {
  EXPECT_STREQ(CSysEventLog::GetSysLogEventMessage(20), "Morvane system stop completed.");
  EXPECT_STREQ(CSysEventLog::GetSysLogEventMessage(1101),
               "Morvane System Message: %s Timestamp: %s  Message: %s");
  // Ids in the gaps and just outside the ranges give null, so a caller must test the result before
  // using it as a format.
  for (int id : {0, 15, 16, 29, 38, 47, 1000, 1012, 1099, 1102}) {
    EXPECT_EQ(CSysEventLog::GetSysLogEventMessage(id), nullptr) << id;
  }
  EXPECT_STREQ(CSysEventLog::GetTargetPlatformName(1), "Morvane OS (x64)");
  EXPECT_STREQ(CSysEventLog::GetTargetPlatformName(4), "MORVANE OS (ARMV8-A)");
  EXPECT_STREQ(CSysEventLog::GetTargetPlatformName(9), "Morvane OS (x64)");
}

TEST(EventLogTables, LogRecordRemovesEveryTrailingLineFeed) {
  EXPECT_EQ(CSysEventLog::LogRecord("Debug: %s", "Before InitSystem\n\n", nullptr, nullptr),
            "Debug: Before InitSystem");
  EXPECT_EQ(CSysEventLog::LogRecord("%s %s", "a", "b\n", nullptr), "a b");
}

TEST_F(EventLog, UnknownIdTextsAreNeverAFormat) {
  log.LogEvent(4, 999, "a", nullptr, "c");
  std::string line = rx->Next();
  // A syslog priority is facility * 8 + severity: facility 3 (daemon) and notice give 29.
  EXPECT_EQ(SyslogReceiver::Priority(line), 3 * 8 + 5);
  EXPECT_NE(line.find("]: Unknown event id >999<. Message contains a"), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 1), "a");  // the third text is dropped

  // Conversions inside the texts must come out as typed. Used as a format, "%n" would write to
  // memory and "%s" would read arguments that don't exist.
  log.LogEvent(2, 90, "peer %n%s%s%x", "route%s", "100%d");
  EXPECT_EQ(rx->NextText(), "Unknown event id >90<. Message contains peer %n%s%s%x route%s 100%d");
  ASSERT_EQ(owner.copies.size(), 2u);
  EXPECT_EQ(owner.copies[1].text,
            "Unknown event id >90<. Message contains peer %n%s%s%x route%s 100%d");
}

TEST_F(EventLog, KnownEventGoesToSyslogAndToTheLogger) {
  log.LogEvent(1, 20, nullptr, nullptr, nullptr);
  std::string line = rx->Next();
  EXPECT_EQ(SyslogReceiver::Priority(line), 3 * 8 + 3);
  EXPECT_NE(line.find("]: Morvane system stop completed."), std::string::npos);
  ASSERT_EQ(owner.copies.size(), 1u);
  // The copy carries translated flags, not the event type: type 1 becomes 4, type 4 becomes 1, and
  // 0x12 becomes 0x202.
  EXPECT_EQ(owner.copies[0].flags, 4u);
  EXPECT_EQ(owner.copies[0].text, "Morvane system stop completed.");
  EXPECT_EQ(owner.copies[0].device, "Morvane System");
  EXPECT_EQ(owner.copies[0].time, 0x1122334455667788LL);

  log.LogEvent(0x12, 18, "851", "1.2.3.4.1.1");
  line = rx->Next();
  EXPECT_EQ(SyslogReceiver::Priority(line), 3 * 8 + 4);
  EXPECT_NE(line.find("Hint: System shutdown initiated by Port:851 AMS-NetId:1.2.3.4.1.1 !"),
            std::string::npos);
  ASSERT_EQ(owner.copies.size(), 2u);
  EXPECT_EQ(owner.copies[1].flags, 0x202u);
  EXPECT_GT(owner.copies[1].invokeId, owner.copies[0].invokeId);

  log.LogEvent(4, 6, "cmd", "ignored", nullptr);  // id 6: the first text alone
  EXPECT_EQ(rx->NextText(), "Sending ams command >> cmd << failed!");
  EXPECT_EQ(owner.copies.back().text, "cmd");
  EXPECT_EQ(owner.copies.back().flags, 1u);
}

TEST_F(EventLog, LoggerIdsAndUnavailableLoggerGetNoCopy) {
  log.LogEvent(4, 1005, "NC", "time", "text");
  EXPECT_EQ(rx->NextText(), "Morvane NC Server: Source: NC;  Timestamp: time  Message: text");
  log.LogEvent(1, 10, "bad", nullptr, nullptr);
  EXPECT_EQ(rx->NextText(), "Validating init commands failed! Error message >> bad <<");
  // Switched off only now, so the two events above went uncopied because of their ids, and this
  // one because of the owner.
  owner.available = false;
  log.LogEvent(4, 42, "/x/y", nullptr, nullptr);
  EXPECT_EQ(rx->NextText(), "Started application /x/y.");
  EXPECT_TRUE(owner.copies.empty());
}

TEST_F(EventLog, LongTextIsCutForTheLogger) {
  // The copy holds at most 974 characters. A text of 974 passes whole, while 975 keeps its first
  // 971 plus "...", which is 974 again. The short case comes last to show that nothing remains
  // from the longer ones.
  struct Case {
    size_t len;
    std::string expect;
  } cases[] = {
      {1000, std::string(971, 'x') + "..."},
      {974, std::string(974, 'x')},
      {975, std::string(971, 'x') + "..."},
      {22, std::string(22, 'x')},
  };
  for (const Case& c : cases) {
    log.LogEvent(4, 13, std::string(c.len, 'x').c_str(), nullptr, nullptr);
    EXPECT_EQ(rx->NextText(), std::string(c.len, 'x'));  // syslog keeps the whole text
    ASSERT_FALSE(owner.copies.empty());
    EXPECT_EQ(owner.copies.back().text, c.expect) << c.len;
  }
}

TEST_F(EventLog, VerboseEventsFollowTheSwitch) {
  log.VerboseLogEvent(4, 3, "hidden", nullptr, nullptr);
  log.EnableVerboseLogging(true);
  log.VerboseLogEvent(4, 3, "CSysService::MappedCreateFile( ), Entry...!", nullptr, nullptr);
  log.VerboseLogEvent(4, 999, "no format", nullptr, nullptr);  // unknown ids are not traced
  // Also proves the first call sent nothing, since its line would have been read here instead.
  std::string line = rx->Next();
  // Verbose lines go out as debug, although LogEvent would send type 4 as notice.
  EXPECT_EQ(SyslogReceiver::Priority(line), 3 * 8 + 7);
  EXPECT_NE(line.find("]: Debug: CSysService::MappedCreateFile( ), Entry...!"), std::string::npos);
  EXPECT_EQ(rx->Next(200), "<none>");
  log.EnableVerboseLogging(false);
  log.VerboseLogEvent(4, 3, "hidden again", nullptr, nullptr);
  EXPECT_EQ(rx->Next(200), "<none>");
  EXPECT_TRUE(owner.copies.empty());
}

TEST_F(EventLog, SyslogWriterDropsOneTrailingLineFeedOfTheFormat) {
  mv_log_syslog(6, "value %d\n", 5);
  std::string line = rx->Next();
  EXPECT_EQ(SyslogReceiver::Priority(line), 3 * 8 + 6);
  // The offset of 3 skips "]: ", leaving the message alone, so a line feed left at the end would
  // fail the comparison.
  EXPECT_EQ(line.substr(line.find("]: ") + 3), "value 5");
  // RFC 3164 header: "<PRI>Mmm dd hh:mm:ss host tag[pid]: "
  EXPECT_EQ(line[line.find('>') + 4], ' ');
  EXPECT_NE(line.find("[" + std::to_string(getpid()) + "]: "), std::string::npos);
}

}  // namespace

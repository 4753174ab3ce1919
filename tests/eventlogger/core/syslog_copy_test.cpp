// The syslog copy of events: the lines of messages and alarm changes with their fields and
// priorities, as they arrive at a datagram socket that the test's registry names, and the
// settings that filter them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "EventTestUtil.h"
#include "PublisherTestUtil.h"
#include "ams/RegistryTestRoot.h"
#include "eventlogger/core/SyslogEventLog.h"
#include "eventlogger/texts/TimeConversions.h"
#include "service/SyslogReceiver.h"

using namespace MvEventLoggerUm;

namespace {

// Only the type mask, the minimum level and the locale id come from the constructor. Path reads
// report failure and the other getters give 0 or an empty string, so a test controls just the
// values that filter and translate events.
class TestSettings : public MvTest::Counted<IRegistryAccess> {
 public:
  TestSettings(uint32_t types, uint32_t level, uint32_t lcid)
      : types_(types), level_(level), lcid_(lcid) {}
  bool TryReadResourcePath(std::string&) override { return false; }
  bool TryReadBootProjectPath(std::string&) override { return false; }
  bool TryReadDatabasePath(std::string&) override { return false; }
  uint32_t GetMaxDatabaseSize() override { return 0; }
  uint32_t GetOsEventLogTypesSupported() override { return types_; }
  uint32_t GetOsEventLogMinLogLevel() override { return level_; }
  uint32_t GetOsEventLogLocaleId() override { return lcid_; }
  bool WriteLastUniqueId(uint32_t) override { return true; }
  std::string GetEventMessagesFolder() override { return ""; }
  std::string GetTargetFolder() override { return ""; }
  uint32_t GetOsEventLogBackendPreference() override { return 0; }

 private:
  uint32_t types_, level_, lcid_;
};

// Appears in the lines as {0A0B0C0D-1234-ABCD-0102-030405060708}: upper case, leading zeros kept,
// and the eight bytes split after the second.
const _GUID kSourceGuid{0x0A0B0C0D, 0x1234, 0xABCD, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint64_t kRaised = 133000000000000000ull;  // 2022, in 100 ns since 1601
// 10,000,000 steps of 100 ns are one second, and the confirmation is a second later again. Every
// event carries all three times, so a line with the wrong one differs from the expected text.
constexpr uint64_t kCleared = kRaised + 10000000;
constexpr uint64_t kConfirmed = kRaised + 20000000;

// Without a name the GUID stays unset too, which leaves the id or nothing as the source. A raised
// time of 0 stands for no time: the line then has no Timestamp field.
std::shared_ptr<MvEventEntity> Event(int16_t severity, bool withName = true, bool withId = false,
                                     uint64_t raised = kRaised) {
  MvTest::EventFields s;
  s.eventClass = MvTest::kClassA;
  s.eventId = 7;
  s.severity = severity;
  s.timeRaised = raised;
  s.timeCleared = kCleared;
  s.timeConfirmed = kConfirmed;
  if (withName) {
    s.sourceName = "Axis 1";
    s.sourceGuid = kSourceGuid;
  }
  if (withId) s.sourceId = 4711;
  MvTest::EventRecord r = MakeEvent(s);
  return MvEventEntityShare(r.get());
}

// Expected timestamps come from the converter, not from literals, so they follow the time zone of
// the machine. The locale is fixed at 1033 although Make passes 1031 by default: that setting
// shows up in the event text, not in the timestamp.
std::string Time(uint64_t t) {
  char out[64];
  MvEventLoggerCommon::TimeConversions::FiletimeToLocalizedTime(t, true, 3, 1033, out, sizeof(out));
  return out;
}

class SyslogCopy : public RegistryRoot {
 protected:
  // The base must have set up the registry root before the receiver is built on it, and write
  // access has to be on by then.
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    rx = std::make_unique<SyslogReceiver>(root);
    ASSERT_TRUE(rx->ok());
  }
  // The receiver was built on the registry root, so it goes before the base takes the root down.
  void TearDown() override {
    rx.reset();
    RegistryRoot::TearDown();
  }
  // In types, 1 lets messages through, 2 alarms and 3 both. The caller owns the one reference
  // taken here and must give it back with MvRelease before the test ends, while the formatter
  // still exists.
  SyslogEventLog* Make(uint32_t types, uint32_t level = 0, uint32_t lcid = 1031) {
    // This object is gone when Make returns, so the log may read its settings only while it is
    // being constructed.
    TestSettings settings(types, level, lcid);
    auto* log = new SyslogEventLog(nullptr, &formatter, &settings);
    log->MvAddRef();
    return log;
  }
  // The next line's text and its priority (level), or "<none>".
  std::pair<std::string, int> Next(SyslogEventLog* log, int ms = 2000) {
    log->WaitFinished(2000);
    std::string line = rx->Next(ms);
    std::string text = line;
    size_t p = line.find("]: ");
    if (p != std::string::npos) text = line.substr(p + 3);
    // A syslog priority is facility * 8 + level, so the low three bits are the level: 14 & 7 gives
    // 6.
    return {text, SyslogReceiver::Priority(line) & 7};
  }
  std::unique_ptr<SyslogReceiver> rx;
  MvTest::TestFormatter formatter;
};

}  // namespace

TEST_F(SyslogCopy, AlarmLifeAndMessageLines) {
  formatter.emptyTranslations = true;  // the source keeps its own name
  SyslogEventLog* log = Make(3);
  std::string cls = MvTest::TestFormatter::Cls(MvTest::kClassA);
  // The 7 is the event id that Event sets, and 1031 is the default locale of Make.
  std::string text = "text:" + cls + ":7:1031";
  std::string head = " | Source=Axis 1 | SourceGuid={0A0B0C0D-1234-ABCD-0102-030405060708}";
  log->LogAlarmRaised(Event(3));
  log->LogAlarmConfirmed(Event(3));
  log->LogAlarmCleared(Event(3));
  // A disposed alarm is written as AlarmCleared, the same text as the call before. Severity 4
  // gives it priority 2 instead of 3, which tells the two lines apart.
  log->LogAlarmDisposed(Event(4));
  log->LogMessageRaised(Event(1));
  struct Line {
    std::string text;
    int priority;
  } expected[] = {
      {"MvEventLogger: AlarmRaised" + head + " | Timestamp=" + Time(kRaised) +
           " | Message=AlarmRaised | Axis 1 : " + text,
       3},
      {"MvEventLogger: AlarmConfirmed" + head + " | Timestamp=" + Time(kConfirmed) +
           " | Message=AlarmConfirmed | Axis 1 : " + text,
       3},
      {"MvEventLogger: AlarmCleared" + head + " | Timestamp=" + Time(kCleared) +
           " | Message=AlarmCleared | Axis 1 : " + text,
       3},
      {"MvEventLogger: AlarmCleared" + head + " | Timestamp=" + Time(kCleared) +
           " | Message=AlarmCleared | Axis 1 : " + text,
       2},
      {"MvEventLogger: MessageSent" + head + " | Timestamp=" + Time(kRaised) +
           " | Message=Axis 1 : " + text,
       6},
  };
  // Lines are compared in the order of the log calls, so a swapped or missing line shows as a
  // mismatch here.
  for (const Line& e : expected) {
    auto [line, priority] = Next(log);
    EXPECT_EQ(line, e.text);
    EXPECT_EQ(priority, e.priority) << line;
  }
  log->MvRelease();
}

TEST_F(SyslogCopy, SourcesTimesAndPriorities) {
  SyslogEventLog* log = Make(3);
  std::string cls = MvTest::TestFormatter::Cls(MvTest::kClassA);
  // A translated source name; an id without name; no source and no time; an unlisted severity.
  log->LogMessageRaised(Event(0));
  log->LogMessageRaised(Event(2, false, true));
  log->LogMessageRaised(Event(7, false, false, 0));
  auto [a, pa] = Next(log);
  // rfind with position 0 matches only at the start, so this checks a prefix. The source name is
  // translated with 1033 while the event text uses 1031.
  EXPECT_EQ(a.rfind("MvEventLogger: MessageSent | Source=tr:Axis 1:1033 | SourceGuid=", 0), 0u)
      << a;
  EXPECT_EQ(pa, 7);
  auto [b, pb] = Next(log);
  EXPECT_EQ(b, "MvEventLogger: MessageSent | SourceId=4711 | Timestamp=" + Time(kRaised) +
                   " | Message=text:" + cls + ":7:1031");
  EXPECT_EQ(pb, 4);
  auto [c, pc] = Next(log);
  EXPECT_EQ(c, "MvEventLogger: MessageSent | Message=text:" + cls + ":7:1031");
  // Severity 7 lies outside the listed 0 to 4 and falls back to priority 5.
  EXPECT_EQ(pc, 5);
  log->MvRelease();
}

TEST_F(SyslogCopy, SettingsFilterEvents) {
  struct Case {
    uint32_t types, level;
    bool message, alarm;  // which of an Info message and an Info alarm are written
  } cases[] = {
      {1, 0, true, false},
      {2, 0, false, true},
      {3, 2, false, false},  // Info is below Warning
      {3, 9, false, false},  // levels above 4 count as Critical
  };
  for (const Case& c : cases) {
    SyslogEventLog* log = Make(c.types, c.level);
    log->LogMessageRaised(Event(1));
    log->LogAlarmRaised(Event(1));
    std::vector<std::string> got;
    for (;;) {
      // Each case reads until nothing more comes, so it always sits out one full timeout; 200
      // keeps that wait short.
      auto [line, p] = Next(log, 200);
      if (line == "<none>") break;
      // Keeps only the part before the first field, for example "MvEventLogger: AlarmRaised",
      // since this test asks which events are written and not what they contain.
      got.push_back(line.substr(0, line.find(" |")));
    }
    std::vector<std::string> want;
    if (c.message) want.push_back("MvEventLogger: MessageSent");
    if (c.alarm) want.push_back("MvEventLogger: AlarmRaised");
    EXPECT_EQ(got, want) << c.types << "/" << c.level;
    log->MvRelease();
  }
  // Warning passes a minimum of 2 with priority 4; Critical passes a minimum above 4.
  SyslogEventLog* log = Make(3, 2);
  log->LogMessageRaised(Event(2));
  EXPECT_EQ(Next(log).second, 4);
  log->MvRelease();
  log = Make(3, 9);
  log->LogMessageRaised(Event(4));
  EXPECT_EQ(Next(log).second, 2);
  log->MvRelease();
}

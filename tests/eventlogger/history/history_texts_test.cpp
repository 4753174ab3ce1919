// Texts of boot-project classes kept in the history: stored once per class and per event, nothing
// for classes that are not volatile, the best language on lookup, and answers (also as XML) after
// the class's files are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <pugixml.hpp>
#include <thread>

#include "TextsTestUtil.h"
#include "eventlogger/base/JobQueueGeneric.h"
#include "tests/TestSignal.h"
#include "tests/eventlogger/HistoryTestUtil.h"

using namespace MvTest;
using MvEventLoggerUm::MvDbHistoryLogger;
using MvEventLoggerUm::MvXmlFormatter;

namespace {

// Text form of the GUID in kPump: the tests log events with the binary form and look their texts
// up with this one, so both must name the same class.
const char kPumpText[] = "{D1D1D1D1-0000-0000-0000-000000000001}";
const _GUID kPump = Guid(0xD1D1D1D1);
const _GUID kPlain = Guid(0xD3D3D3D3);  // details and causes only, no names, no texts
const _GUID kMotor = Guid(0xAAAAAAAA);  // from the resource folder: not volatile

// The expected row counts and language choices in the tests follow from this content, so an edit
// here shifts them. Event 1 has its message in 1033 and 2055 but not in 1031, event 2 in 1033 and
// 1036, and the first cause has no remedy.
const char kPortFile[] = R"(<?xml version="1.0" encoding="utf-8"?>
<MvEventSources>
  <Source><GUID>{D1D1D1D1-0000-0000-0000-000000000001}</GUID>
    <Name LcId="1033">Pump &lt;main&gt;</Name><Name LcId="1031">Pumpe</Name>
    <Property><Name>Kind</Name><Value>rotary</Value><Comment>c</Comment></Property>
    <Detail><Name LcId="1033">Vendor</Name><Text LcId="1033">ACME &amp; Co</Text><Comment LcId="1033">maker</Comment></Detail>
    <Event><Id>1</Id>
      <Message LcId="1033">Pressure &lt; 5 &amp; falling</Message><Message LcId="2055">Druck (CH)</Message>
      <CauseRemedy Idx="1"><Cause LcId="1033">Leak</Cause></CauseRemedy>
      <CauseRemedy Idx="2"><Cause LcId="1033">Valve</Cause><Remedy LcId="1033">Open valve</Remedy></CauseRemedy>
      <Detail><Name LcId="1033">Sensor</Name><Text LcId="1033">P1</Text></Detail>
    </Event>
    <Event><Id>2</Id><Message LcId="1033">Dry run</Message><Message LcId="1036">Marche a sec</Message></Event>
  </Source>
  <Source><GUID>{D3D3D3D3-0000-0000-0000-000000000001}</GUID>
    <Detail><Name LcId="1033">Line</Name><Text LcId="1033">L1</Text></Detail>
    <Event><Id>1</Id><CauseRemedy Idx="1"><Cause LcId="1033">Jam</Cause></CauseRemedy></Event>
  </Source>
</MvEventSources>
)";

// Wires a formatter that reads the files under root to a history logger that writes to db. The
// queue is drained by hand, so jobs run when a test asks for it and the rows can be queried right
// after.
class HistoryTexts : public TextsTree {
 protected:
  void SetUp() override {
    TextsTree::SetUp();
    db = root + "/LoggedEvents.db";
    port = root + "/boot/Plc/Port_852.oce";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the formatter is created.
    std::ofstream(port) << kPortFile;
    fmt = new MvXmlFormatter(Folders());
    fmt->MvAddRef();
    logger = new MvDbHistoryLogger(
        db.c_str(), &reports, fmt, nullptr, 0,
        [this](std::function<void(std::deque<MvDbHistoryLogger::Job>)> consumer, uint64_t cap) {
          auto q = std::make_unique<ManualJobQueue>(std::move(consumer), cap);
          queue = q.get();
          return q;
        });
    logger->MvAddRef();
  }
  void TearDown() override {
    // The logger was built with the formatter, so it goes first, while the fixture still holds its
    // reference to the formatter.
    logger->MvRelease();
    fmt->MvRelease();
    TextsTree::TearDown();
  }
  void Log(const _GUID& cls, uint32_t id) {
    EventFields s;
    s.eventClass = cls;
    s.eventId = id;
    s.timeRaised = 100;
    logger->LogMessageRaised(SharedEvent(MakeEvent(s)));
    queue->Drain();
  }
  int64_t Q(const std::string& sql) { return QueryNumber(db, sql); }
  // The row counts of every text table, in one line.
  std::string Counts() {
    std::string r;
    // The order of the tables gives each number its meaning: in "1 1 1 1 2 1 10 " the 2 counts the
    // causes and the 10 the strings. Each number is followed by a space, so expected values end
    // with one too.
    for (const char* t : {"EventClassNames", "EventClassDetails", "EventClassProperties",
                          "EventTexts", "CauseRemedy", "EventDetails", "StringLocalized"})
      r += std::to_string(Q(std::string("SELECT count(*) FROM ") + t)) + " ";
    return r;
  }
  // Removes the class's file and forgets what the formatter found.
  void RemoveFiles() {
    std::filesystem::remove(port);
    // Without this the formatter could go on answering from sources it has already read, and a
    // lookup would not prove that the history answered.
    fmt->ClearSourceCache();
  }

  std::string port;
  std::string db;
  RecordingLogger reports;
  MvXmlFormatter* fmt = nullptr;
  // Not owned: the queue lives in the logger, so this pointer must not be used after the logger's
  // last release.
  ManualJobQueue* queue = nullptr;
  MvDbHistoryLogger* logger = nullptr;
};

struct StringXmlWriter : MvEventLoggerCommon::IXmlWriter {
  // Appends, because one document may arrive in several calls.
  void Write(const char* data, size_t size) override { text.append(data, size); }
  std::string text;
};

// A string counts once however many languages it has: the class name and the text of event 1 have
// two each, yet the total is 1 + 3 + 1 + 3 + 2 = 10.
TEST_F(HistoryTexts, StoredOncePerClassAndEvent) {
  Log(kPump, 1);
  // Names, class details and properties; the event's text, two causes, one detail; strings:
  // name, 3 for the class detail, event text, 1 + 2 for the causes, 2 for the event detail.
  EXPECT_EQ(Counts(), "1 1 1 1 2 1 10 ");
  // A remedy that the file leaves out is stored as NULL, not as a reference to an empty string.
  EXPECT_EQ(Q("SELECT count(*) FROM CauseRemedy WHERE Idx = '1' AND CauseId IS NOT NULL AND "
              "RemedyId IS NULL"),
            1);
  Log(kPump, 1);
  EXPECT_EQ(Counts(), "1 1 1 1 2 1 10 ");
  // The class is known by now, so event 2 adds only its own message: one row in EventTexts and one
  // string, 10 + 1 = 11.
  Log(kPump, 2);
  EXPECT_EQ(Counts(), "1 1 1 2 2 1 11 ");
  EXPECT_EQ(Q("SELECT count(*) FROM Entities"), 3);
  // A class that is not volatile stores nothing.
  Log(kMotor, 5);
  EXPECT_EQ(Counts(), "1 1 1 2 2 1 11 ");
}

// With no names and no event texts, the rows of those two tables cannot tell that the class is
// already stored; repeated events must still not duplicate its details and causes.
TEST_F(HistoryTexts, ClassWithoutNamesOrTextsIsStoredOnce) {
  Log(kPlain, 1);
  Log(kPlain, 1);
  Log(kPlain, 1);
  EXPECT_EQ(Q("SELECT count(*) FROM Entities"), 3);
  EXPECT_EQ(Q("SELECT count(*) FROM EventClassNames"), 0);
  EXPECT_EQ(Q("SELECT count(*) FROM EventClassDetails"), 1);
  EXPECT_EQ(Q("SELECT count(*) FROM CauseRemedy"), 1);
}

TEST_F(HistoryTexts, ReferencedClassIsStoredWithTheReferringEvent) {
  EventFields s;
  s.eventClass = kMotor;
  s.eventId = 5;
  // An event reference is 20 bytes: the 16 of the class GUID, then the 4 of the event id. Argument
  // type 16 marks it.
  std::vector<uint8_t> ref(20);
  std::memcpy(ref.data(), &kPump, 16);
  uint32_t id = 2;
  std::memcpy(ref.data() + 16, &id, 4);
  logger->LogMessageRaised(WithArguments(MakeEvent(s), {16}, ref));
  queue->Drain();
  EXPECT_EQ(Q("SELECT count(*) FROM EventClassNames WHERE EventClass = '{D1D1D1D1-0000-0000-0000-"
              "000000000001}'"),
            1);
  // The referring class is not volatile, so the only text row comes from the reference: event 2 of
  // the pump, not event 5 of the motor.
  EXPECT_EQ(Q("SELECT EventId FROM EventTexts"), 2);
}

TEST_F(HistoryTexts, AnswersInTheBestLanguageAfterTheFilesAreGone) {
  Log(kPump, 1);
  Log(kPump, 2);
  RemoveFiles();
  bool isVolatile = true;
  EXPECT_NE(fmt->IsVolatile(kPumpText, isVolatile), 0);  // the files no longer know it

  // The question goes to the formatter, whose files are gone, so the answer has to come from the
  // history. The name has no 1036 entry, and the next lookup falls back to English.
  EXPECT_EQ(fmt->GetEventClassName(kPumpText, 1031), "Pumpe");
  EXPECT_EQ(fmt->GetEventClassName(kPumpText, 1036), "Pump <main>");
  // In Windows language ids the low ten bits are the primary language: 1031 (0x0407) and 2055
  // (0x0807) both give 7, German. Event 1 therefore answers 1031 with its 2055 text, while event 2
  // has no German at all and falls back to 1033.
  struct Case {
    uint32_t id, lcid;
    const char* text;
  } cases[] = {
      {1, 1033, "Pressure < 5 & falling"},
      {1, 1031, "Druck (CH)"},  // a variant of German before English
      {1, 2055, "Druck (CH)"},
      {2, 1031, "Dry run"},  // English before any other language
      {2, 1036, "Marche a sec"},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so that a lookup which writes nothing fails instead of passing with
    // the previous text.
    std::string text = "untouched";
    EXPECT_EQ(logger->GetEventText(kPumpText, c.id, c.lcid, text), 0);
    EXPECT_EQ(text, c.text) << c.id << " " << c.lcid;
  }
  std::string name = "untouched";
  // An unknown class is no error: the call returns 0 and leaves the output alone, so a caller has
  // to tell from the output whether something was found.
  EXPECT_EQ(logger->GetEventClassName("{00000000-0000-0000-0000-000000000009}", 1033, name), 0);
  EXPECT_EQ(name, "untouched");

  std::vector<MvEventLoggerCommon::CauseRemedy> causes;
  // The causes exist in 1033 only, so asking for 1031 also covers the fallback here.
  logger->GetCauseRemedy(kPumpText, 1, 1031, causes);
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[1].Idx + "|" + causes[1].Cause + "|" + causes[1].Remedy, "2|Valve|Open valve");
  // The NULL remedy comes back as an empty string.
  EXPECT_EQ(causes[0].Remedy, "");
  std::vector<MvEventLoggerCommon::Detail> details;
  logger->GetEventClassDetails(kPumpText, 1033, details);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].Text + "|" + details[0].Comment, "ACME & Co|maker");
  // Emptied so that the size check below counts only the event's own detail.
  details.clear();
  logger->GetEventDetails(kPumpText, 1, 1033, details);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].Name + "|" + details[0].Text + "|" + details[0].Comment, "Sensor|P1|");
  EXPECT_EQ(logger->GetClassPropertyValue(kPumpText, "Kind"), "rotary");
  EXPECT_EQ(logger->GetClassPropertyValue(kPumpText, "None"), "");

  // The stored class as XML, through the formatter: well formed, special characters escaped.
  StringXmlWriter w;
  ASSERT_TRUE(fmt->SerializeEventClass(kPump, &w));
  pugi::xml_document doc;
  // Comparing parsed values checks the escaping as well: a bare < or & in the output would break
  // the parsing or change the text.
  ASSERT_TRUE(doc.load_string(w.text.c_str())) << w.text;
  pugi::xml_node src = doc.child("Source");
  EXPECT_STREQ(src.child_value("GUID"), kPumpText);
  EXPECT_STREQ(src.find_child_by_attribute("Name", "LcId", "1031").child_value(), "Pumpe");
  // The event is found by its Id child, so the check does not depend on the order of the events.
  pugi::xml_node e1 = src.find_child([](pugi::xml_node n) {
    return std::string(n.name()) == "Event" && std::string(n.child_value("Id")) == "1";
  });
  EXPECT_STREQ(e1.find_child_by_attribute("Message", "LcId", "1033").child_value(),
               "Pressure < 5 & falling");
  EXPECT_STREQ(e1.find_child_by_attribute("CauseRemedy", "Idx", "2").child_value("Remedy"),
               "Open valve");
  EXPECT_STREQ(e1.child("Detail").child_value("Text"), "P1");
  EXPECT_STREQ(src.child("Detail").child_value("Text"), "ACME & Co");
  EXPECT_STREQ(src.child("Property").child_value("Value"), "rotary");
  // A class with details but no names is not rendered.
  StringXmlWriter none;
  Log(kPlain, 1);
  EXPECT_FALSE(logger->SerializeEventClass("{D3D3D3D3-0000-0000-0000-000000000001}", &none));
  EXPECT_TRUE(none.text.empty());
}

TEST_F(HistoryTexts, ProviderInterfaceAndRegistration) {
  void* p = nullptr;
  EXPECT_EQ(logger->MvQueryInterface(MvEventLoggerCommon::IID_IMvTextProvider, &p), 0);
  // The logger implements several interfaces, so the pointer is compared with the logger cast to
  // this very one.
  EXPECT_EQ(p, static_cast<MvEventLoggerCommon::IMvTextProvider*>(logger));
  // Gives back the reference taken by the successful lookup; TearDown returns only the fixture's
  // own.
  logger->MvRelease();
  // Without a formatter nothing is stored, and the logger still works.
  LoggerFixture plain(root + "/other.db");
  EventFields s;
  s.eventClass = kPump;
  plain.logger->LogMessageRaised(SharedEvent(MakeEvent(s)));
  plain.Drain();
  EXPECT_EQ(QueryNumber(root + "/other.db", "SELECT count(*) FROM Entities"), 1);
  EXPECT_EQ(QueryNumber(root + "/other.db", "SELECT count(*) FROM EventClassNames"), 0);
}

// Counts answers from the worker thread.
struct CountingResponse : MvEventLoggerCommon::ICommandResponse {
  uint32_t MvAddRef() override { return ++refs; }
  // Reaching zero deletes nothing, as the object lives on the test's stack; the test reads the
  // count at the end.
  uint32_t MvRelease() override { return --refs; }
  int32_t MvQueryInterface(const _GUID&, void**) override {
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  void Response(uint32_t, uint64_t, const void*) override {
    // Counted before the signal is raised, so that the woken test thread sees the answer.
    ++answers;
    answered.Raise();
  }
  void Response(uint32_t, uint16_t, uint64_t, const void*) override {
    ++answers;
    answered.Raise();
  }
  uint32_t GetReadDataLength() override { return 0; }
  std::atomic<int> refs{0}, answers{0};
  MvTestSignal answered;
};

TEST_F(HistoryTexts, LookupsRunBesideTheWorkerOfTheRealQueue) {
  using Job = MvDbHistoryLogger::Job;
  // A file of its own, since the fixture's logger already uses db.
  std::string file = root + "/real.db";
  auto* real =
      new MvDbHistoryLogger(file.c_str(), nullptr, fmt, nullptr, 0,
                            [](std::function<void(std::deque<Job>)> consumer, uint64_t cap) {
                              return std::make_unique<MvEventLoggerCommon::JobQueueGeneric<Job>>(
                                  std::move(consumer), cap);
                            });
  real->MvAddRef();
  std::atomic<bool> stop{false};
  std::atomic<int> named{0};
  MvTestSignal found;  // the lookups found the class's name
  std::thread reader([&] {
    while (!stop) {
      std::string name, text;
      real->GetEventClassName(kPumpText, 1031, name);
      real->GetEventText(kPumpText, 1, 1033, text);
      real->GetClassProperties(kPumpText);
      // Both strings start empty in every round, so a match comes from this round's lookup. The
      // signal is raised for the first match only.
      if (name == "Pumpe" && ++named == 1) found.Raise();
    }
  });
  CountingResponse done;
  for (int i = 0; i < 300; ++i) {
    EventFields s;
    s.eventClass = kPump;
    // The ids alternate between 1 and 2, so 300 events leave 300 entities but only two event
    // texts.
    s.eventId = 1 + i % 2;
    real->LogMessageRaised(SharedEvent(MakeEvent(s)));
    // Short pauses after events 0, 50, 100 and so on give the worker a chance to store while
    // events are still arriving.
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Queued behind the 300 events, so its answer tells that the worker has got past them and the
  // rows can be counted.
  real->GetLoggedEvents2(&done, 1);
  // Generous bounds: the reader's lookups without a pause slow the worker a lot under the
  // sanitizers on a busy machine; the waits end with the answer and the first name found.
  done.answered.WaitFor(1, std::chrono::seconds(60));
  // Stopping the reader before its first match would leave the count of found names at zero.
  found.WaitFor(1, std::chrono::seconds(60));
  stop = true;
  // The reader calls into the logger, so it must have ended before the logger is released below.
  reader.join();
  EXPECT_GT(named.load(), 0);  // the lookups found the class's name meanwhile
  EXPECT_EQ(done.answers, 1);
  EXPECT_EQ(QueryNumber(file, "SELECT count(*) FROM Entities"), 300);
  EXPECT_EQ(QueryNumber(file, "SELECT count(*) FROM EventTexts"), 2);
  // The worker may still hold its reference to the response when the answer arrives, so the
  // references are checked only after this release.
  real->MvRelease();
  EXPECT_EQ(done.refs, 0);
}

}  // namespace

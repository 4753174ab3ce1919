// The clients' history requests as jobs: reads answered with record 201 (also page by page),
// exports to a CSV file (replacing a file, refusing a missing folder, typed JSON cells, texts per
// language, numbers and times in German), and clears; every answer only after its batch committed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TextsTestUtil.h"
#include "eventlogger/streams/MvBinaryStreamWriter.h"
#include "eventlogger/streams/MvStreamBuffer.h"
#include "platform/OsUserFault.h"
#include "tests/eventlogger/HasLocale.h"
#include "tests/eventlogger/HistoryTestUtil.h"

using namespace MvTest;
using MvEventLoggerUm::MvDbHistoryLogger;

namespace {

// Keeps every answer with its handle and data.
class Answers : public MvEventLoggerCommon::ICommandResponse {
 public:
  struct Answer {
    uint32_t error;
    uint16_t handle;
    std::string data;
  };
  uint32_t MvAddRef() override { return ++refs; }
  uint32_t MvRelease() override { return --refs; }
  int32_t MvQueryInterface(const _GUID&, void**) override {
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  void Response(uint32_t error, uint64_t size, const void* data) override {
    Response(error, 0, size, data);
  }
  void Response(uint32_t error, uint16_t handle, uint64_t size, const void* data) override {
    list.push_back({error, handle, std::string(static_cast<const char*>(data), data ? size : 0)});
  }
  uint32_t GetReadDataLength() override { return 0x10000; }
  std::vector<Answer> list;
  int refs = 0;
};

uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The event records of a 201 answer.
std::vector<MvEventEntity> Records(const std::string& b, std::vector<std::string>* raw = nullptr) {
  std::vector<MvEventEntity> out;
  size_t pos = 28, end = 28 + U32(b, 24);
  for (uint32_t i = 0; i < U32(b, 16) && pos + sizeof(MvEventEntity) <= end; ++i) {
    MvEventEntity e;
    std::memcpy(&e, b.data() + pos, sizeof e);
    size_t size = MvEventEntity::RecordSize(e);
    if (raw) raw->push_back(b.substr(pos, size));
    out.push_back(e);
    pos += size;
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class HistoryJobs : public ::testing::Test {
 protected:
  void LogMessages(int n, uint64_t firstTime = 1000) {
    for (int i = 0; i < n; ++i) f.logger->LogMessageRaised(Message(10 + i, firstTime + i));
  }
  void Request(void (MvDbHistoryLogger::*entry)(MvEventLoggerCommon::ICommandResponse*, int32_t,
                                                unsigned long, const void*),
               const std::string& json) {
    (f.logger->*entry)(&answers, 1, json.size(), json.data());
  }
  int64_t Q(const std::string& sql) { return QueryNumber(path, sql); }

  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  LoggerFixture f{path};
  Answers answers;
};

TEST_F(HistoryJobs, ReadAnswersRecordsInOrderAndByPage) {
  // An empty history: count 0, no records, 32 bytes.
  f.logger->GetLoggedEvents2(&answers, 5);
  f.Drain();
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].error, 0u);
  const std::string& empty = answers.list[0].data;
  ASSERT_EQ(empty.size(), 32u);
  EXPECT_EQ(U32(empty, 0), 1u);
  EXPECT_EQ(U32(empty, 4), 201u);  // code 201, binary format 0
  EXPECT_EQ(U32(empty, 8), 16u);
  EXPECT_EQ(U32(empty, 16), 0u);
  EXPECT_EQ(U32(empty, 20), 16u);

  LogMessages(7);
  f.logger->GetLoggedEvents2(&answers, 5);
  f.Drain();
  ASSERT_EQ(answers.list.size(), 2u);
  std::vector<std::string> raw;
  auto recs = Records(answers.list[1].data, &raw);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(answers.list[1].data.size(), 32u + U32(answers.list[1].data, 24));
  // The default order is by id, newest first.
  EXPECT_EQ(recs[0].eventId, 16u);
  EXPECT_EQ(recs[4].eventId, 12u);
  // The record is rebuilt whole: header, source id and name, JSON-free.
  const MvEventEntity& e = recs[0];
  EXPECT_EQ(e.marker, 2);
  EXPECT_EQ(e.timeRaised, 1006u);
  EXPECT_EQ(e.sourceInfo.count, 2u);
  EXPECT_EQ(e.sourceInfo.offset, 120u);
  MvSerializedSourceEntry id, name;
  std::memcpy(&id, raw[0].data() + 120, 12);
  std::memcpy(&name, raw[0].data() + 132, 12);
  EXPECT_EQ(id.kind, MvSourceId);
  EXPECT_EQ(U32(raw[0], id.offset), 350u);
  EXPECT_EQ(name.kind, MvSourceName);
  EXPECT_EQ(raw[0].substr(name.offset, name.length), std::string("Src", 4));

  // Page by page with the request's limit and offset, ascending, with the request handle.
  std::vector<uint32_t> ids;
  for (int page = 0; page < 3; ++page) {
    answers.list.clear();
    Request(&MvDbHistoryLogger::GetLoggedEvents2,
            R"({"handle":77,"settings":{"sorting":{"f":0,"d":1},"limit":{"t":0,"c":3,"o":)" +
                std::to_string(page * 3) + "}}}");
    f.Drain();
    ASSERT_EQ(answers.list.size(), 1u);
    EXPECT_EQ(answers.list[0].handle, 77);
    for (const auto& r : Records(answers.list[0].data)) ids.push_back(r.eventId);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{10, 11, 12, 13, 14, 15, 16}));
}

TEST_F(HistoryJobs, BinaryRequestIsReadLikeJson) {
  LogMessages(4);
  // {"handle":9,"settings":{"limit":{"t":0,"c":2,"o":1}}} in the binary stream form.
  auto* rec = new MvEventLoggerCommon::SerializedStream(64);
  uint32_t length = 0;
  {
    using Buffer = MvEventLoggerCommon::MvStreamBuffer<uint32_t>;
    Buffer buf(rec, 0, &length);
    MvEventLoggerCommon::MvBinaryStreamWriter<Buffer> w(&buf);
    w.StartObject();
    w.Key("handle");
    w.Value(uint16_t{9});
    w.Key("settings");
    w.StartObject();
    w.Key("limit");
    w.StartObject();
    w.Key("t");
    w.Value(uint16_t{0});
    w.Key("c");
    w.Value(int32_t{2});
    w.Key("o");
    w.Value(int32_t{1});
    w.EndObject();
    w.EndObject();
    w.EndObject();
  }
  f.logger->GetLoggedEvents2(&answers, 0, rec->m_length, rec->m_buffer);
  // Cut short, the same bytes are no request.
  f.logger->GetLoggedEvents2(&answers, 0, rec->m_length - 3, rec->m_buffer);
  delete rec;
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].error, 1823u);
  f.Drain();
  ASSERT_EQ(answers.list.size(), 2u);
  EXPECT_EQ(answers.list[1].error, 0u);
  EXPECT_EQ(answers.list[1].handle, 9);
  auto recs = Records(answers.list[1].data);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].eventId, 12u);  // newest first, one skipped
  EXPECT_EQ(recs[1].eventId, 11u);
}

TEST_F(HistoryJobs, ReadCarriesJsonAndArguments) {
  EventFields s;
  s.eventClass = kClassA;
  s.eventId = 3;
  s.json = "{\"k\":1}";
  uint32_t v = 0x01020304;
  f.logger->LogMessageRaised(
      WithArguments(MakeEvent(s), {4}, std::vector<uint8_t>((uint8_t*)&v, (uint8_t*)&v + 4)));
  f.logger->GetLoggedEvents2(&answers, 1);
  f.Drain();
  ASSERT_EQ(answers.list.size(), 1u);
  std::vector<std::string> raw;
  auto recs = Records(answers.list[0].data, &raw);
  ASSERT_EQ(recs.size(), 1u);
  const MvEventEntity& e = recs[0];
  EXPECT_EQ(raw[0].substr(e.jsonAttribute.offset, e.jsonAttribute.length),
            std::string("{\"k\":1}", 8));
  EXPECT_EQ(e.arguments.count, 1u);
  EXPECT_EQ(raw[0].substr(e.arguments.typesOffset, 2), std::string("\x04\x00", 2));
  EXPECT_EQ(U32(raw[0], e.arguments.dataOffset), v);
}

TEST_F(HistoryJobs, ExportWritesTheFileAfterCommit) {
  EventFields s;
  s.eventClass = kClassA;
  s.eventId = 1;
  s.severity = 7;
  s.timeRaised = 0;
  s.uniqueId = 1;
  s.json = R"({"a":{"b":5},"t":"x\"y"})";
  f.logger->LogMessageRaised(SharedEvent(MakeEvent(s)));
  s.eventId = 2;
  s.uniqueId = 2;
  s.timeRaised = 116444736000000000ull;
  s.json = "";
  f.logger->LogMessageRaised(SharedEvent(MakeEvent(s)));
  std::string out = dir.file("out.csv");
  { std::ofstream(out) << "old content that is longer than the export\n"; }
  std::string req =
      R"({"handle":5,"fileName":")" + out +
      R"(","settings":{"delimiter":",","sorting":{"f":0,"d":1},"fields":[{"id":4},{"id":1},{"id":6},{"id":12,"header":"B","path":"/a/b"},{"id":12,"header":"X","path":"/x"},{"id":12,"header":"T","path":"/t"}]}})";
  Request(&MvDbHistoryLogger::ExportLoggedEvents, req);
  EXPECT_TRUE(answers.list.empty());  // answered by the worker
  f.Drain();
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].error, 0u);
  EXPECT_EQ(answers.list[0].handle, 5);
  std::string csv = ReadFile(out);
  // Severity 7 reads "Info"; time 0 gives no cell (the column comes with the second row); /a/b
  // is a number; /x is empty.
  EXPECT_EQ(csv.rfind("Event Id,Severity Level,B,X,T,Time Raised\n1,\"Info\",5,,\"x\"\"y\",\"\"\n2,"
                      "\"Info\",,,,\"",
                      0),
            0u)
      << csv;
  // Nothing but the file is left in the folder.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().find("out.csv") != std::string::npos) ++files;
  EXPECT_EQ(files, 1);

  // A folder that does not exist: 1823 naming the path, no file.
  std::string missing = dir.file("no/such/dir/x.csv");
  answers.list.clear();
  Request(&MvDbHistoryLogger::ExportLoggedEvents, R"({"fileName":")" + missing + R"("})");
  f.Drain();
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].error, 1823u);
  EXPECT_EQ(answers.list[0].data, "Writing to file (" + missing + ") failed!" + '\0');
}

// An export in German: numbers with the decimal comma (a JSON attribute's number and the OLE
// date), times in the German date and time form and with German day and month names; English
// beside it for contrast. The fraction of a localized time keeps its full stop.
TEST_F(HistoryJobs, ExportInGerman) {
  if (!HasLocale("de_DE.UTF-8") || !HasLocale("en_US.UTF-8"))
    GTEST_SKIP() << "this machine lacks the locale de_DE.UTF-8 or en_US.UTF-8";
  EventFields s;
  s.eventClass = kClassA;
  s.eventId = 1;
  s.uniqueId = 1;
  s.timeRaised = 133000000001234567ull;  // 2022-06-18 04:26:40.1234567 UTC, a Saturday
  s.json = R"({"v":2.5})";
  f.logger->LogMessageRaised(SharedEvent(MakeEvent(s)));
  struct Case {
    const char* settings;
    const char* expected;
  } cases[] = {
      {R"("locale":1031,"fields":[{"id":12,"header":"V","path":"/v"}])", "2,5\n"},
      {R"("locale":1033,"fields":[{"id":12,"header":"V","path":"/v"}])", "2.5\n"},
      {R"("locale":1031,"timeFormat":{"k":3,"l":0,"d":0},"fields":[{"id":6}])",
       "44730,18518661409\n"},
      {R"("timeFormat":{"k":4,"l":0,"d":3,"langId":1031},"fields":[{"id":6}])",
       "\"18.06.2022 04:26:40.123\"\n"},
      {R"("timeFormat":{"k":4,"l":0,"d":3,"langId":1033},"fields":[{"id":6}])",
       "\"06/18/2022 04:26:40.123 AM\"\n"},
      {R"("timeFormat":{"k":5,"l":0,"d":0,"langId":1031,"formatString":"%A, %d. %B %Y"},)"
       R"("fields":[{"id":6}])",
       "\"Samstag, 18. Juni 2022\"\n"},
  };
  std::string out = dir.file("de.csv");
  for (const Case& c : cases) {
    answers.list.clear();
    Request(&MvDbHistoryLogger::ExportLoggedEvents, R"({"fileName":")" + out +
                                                        R"(","settings":{"withHeader":false,)" +
                                                        c.settings + "}}");
    f.Drain();
    ASSERT_EQ(answers.list.size(), 1u) << c.settings;
    EXPECT_EQ(answers.list[0].error, 0u) << c.settings;
    EXPECT_EQ(ReadFile(out), c.expected) << c.settings;
  }
}

TEST_F(HistoryJobs, ExportThatCannotBeWrittenKeepsTheOldFile) {
  LogMessages(3);
  std::string out = dir.file("keep.csv");
  { std::ofstream(out) << "old\n"; }
  for (OsUserFaultKind kind : {OS_FAULT_WRITE, OS_FAULT_SYNC}) {
    answers.list.clear();
    OsUserFaultArm(kind, 1, ENOSPC);
    Request(&MvDbHistoryLogger::ExportLoggedEvents, R"({"fileName":")" + out + R"("})");
    f.Drain();
    EXPECT_TRUE(OsUserFaultDisarm(kind)) << kind;
    ASSERT_EQ(answers.list.size(), 1u) << kind;
    EXPECT_EQ(answers.list[0].error, 1823u) << kind;
    EXPECT_EQ(answers.list[0].data, "Writing to file (" + out + ") failed!" + '\0') << kind;
    EXPECT_EQ(ReadFile(out), "old\n") << kind;
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().find("keep.csv") != std::string::npos) ++files;
    EXPECT_EQ(files, 1) << kind;  // no half-written file left beside it
  }
}

TEST_F(HistoryJobs, ExportSelectsTheRowsOfTheReadWhateverColumnsItWrites) {
  // Raise times out of id order, so sorting by time differs from the default order.
  const uint64_t times[] = {50, 20, 70, 10, 40, 60, 30};
  for (int i = 0; i < 7; ++i) f.logger->LogMessageRaised(Message(10 + i, times[i]));
  // Sort columns, filters and limits over columns that the export does not write: it must still
  // select the rows of the read job, in its order.
  const char* cases[] = {
      R"({"sorting":{"f":6,"d":1}})",
      R"({"sorting":{"f":6,"d":0},"limit":{"t":1,"c":3,"o":0}})",
      R"({"sorting":{"f":6,"d":1},"limit":{"t":1,"c":2,"o":1}})",
      R"({"sorting":{"f":8,"d":1},"limit":{"t":0,"c":4,"o":2}})",
      R"({"filter":{"timeStamp":35,"types":0,"operator":3},"sorting":{"f":6,"d":0}})",
      R"({"filter":{"timeStamp":35,"types":0,"operator":2},"limit":{"t":1,"c":2,"o":0}})",
  };
  std::string out = dir.file("ids.csv");
  for (const char* settings : cases) {
    answers.list.clear();
    Request(&MvDbHistoryLogger::GetLoggedEvents2, std::string(R"({"settings":)") + settings + "}");
    std::string s = settings;
    s.insert(s.size() - 1, R"(,"withHeader":false,"fields":[{"id":4}])");
    Request(&MvDbHistoryLogger::ExportLoggedEvents,
            R"({"fileName":")" + out + R"(","settings":)" + s + "}");
    f.Drain();
    ASSERT_EQ(answers.list.size(), 2u) << settings;
    EXPECT_EQ(answers.list[1].error, 0u) << settings;
    std::string expected;
    for (const auto& r : Records(answers.list[0].data))
      expected += std::to_string(r.eventId) + "\n";
    EXPECT_FALSE(expected.empty()) << settings;
    EXPECT_EQ(ReadFile(out), expected) << settings;
  }
}

TEST_F(HistoryJobs, ExportWithTextsPerLanguage) {
  // A formatter over the fixture tree: class AAAAAAAA is "Motor", in German "Motor (de)".
  struct Tree : TextsTree {
    void TestBody() override {}
    void Up() { SetUp(); }
    void Down() { TearDown(); }
    MvEventLoggerUm::MvFormatterFolders Dirs() const { return Folders(); }
  } tree;
  tree.Up();
  auto* fmt = new MvEventLoggerUm::MvXmlFormatter(tree.Dirs());
  fmt->MvAddRef();
  {
    ManualJobQueue* q = nullptr;
    std::string db = dir.file("texts.db");
    auto* logger = new MvDbHistoryLogger(
        db.c_str(), nullptr, fmt, nullptr, 0,
        [&q](std::function<void(std::deque<MvDbHistoryLogger::Job>)> consumer, uint64_t cap) {
          auto m = std::make_unique<ManualJobQueue>(std::move(consumer), cap);
          q = m.get();
          return m;
        });
    logger->MvAddRef();
    EventFields s;
    s.eventClass = Guid(0xAAAAAAAA);
    s.eventId = 31;
    s.timeRaised = 1;
    logger->LogMessageRaised(SharedEvent(MakeEvent(s)));
    std::string out = dir.file("texts.csv");
    std::string req =
        R"({"fileName":")" + out +
        R"(","settings":{"languages":[{"l":1033,"t":"English"},{"l":1031,"t":"German"}],"fields":[{"id":3},{"id":5}]}})";
    logger->ExportLoggedEvents(&answers, 1, req.size(), req.data());
    q->Drain();
    ASSERT_EQ(answers.list.size(), 1u);
    EXPECT_EQ(answers.list[0].error, 0u);
    EXPECT_EQ(ReadFile(out),
              "Event Class Name(English);Event Class Name(German);Event Text(English);Event "
              "Text(German)\n\"Motor\";\"Motor (de)\";\"(0x001F) Thirty-one\";\"(0x001F) "
              "Thirty-one\"\n");
    logger->MvRelease();
  }
  fmt->MvRelease();
  tree.Down();
}

TEST_F(HistoryJobs, ClearAnswersAfterCommitAndBroadcasts) {
  LogMessages(3);
  f.logger->LogAlarmRaised(Alarm(9, true, 2, 50));
  f.logger->ClearLoggedEvents2(&answers, 1, 0, nullptr);
  f.Drain();
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].error, 0u);
  EXPECT_EQ(Q("SELECT count(*) FROM Entities"), 1);           // the active alarm stays
  EXPECT_EQ(f.broadcasts.changes, (std::vector<int>{3, 1}));  // created, then cleared

  // Settings that cannot be read: 1823 at once, nothing queued, nothing removed.
  LogMessages(2);
  f.Drain();
  answers.list.clear();
  for (const char* bad : {R"({"settings":{"filter":{"severity":"x","operator":0}}})",
                          R"({"settings":7})", R"({"settings":{"limit":)"}) {
    Request(&MvDbHistoryLogger::ClearLoggedEvents2, bad);
    EXPECT_EQ(f.queue->Pending(), 0u) << bad;
  }
  ASSERT_EQ(answers.list.size(), 3u);
  for (const auto& a : answers.list) {
    EXPECT_EQ(a.error, 1823u);
    EXPECT_EQ(a.data, std::string("Request data are invalid!", 26));
  }
  EXPECT_EQ(Q("SELECT count(*) FROM Entities"), 3);

  // A clear with a filter removes only what it selects.
  answers.list.clear();
  Request(&MvDbHistoryLogger::ClearLoggedEvents2,
          R"({"settings":{"filter":{"eventId":10,"operator":0}}})");
  f.Drain();
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].error, 0u);
  EXPECT_EQ(Q("SELECT count(*) FROM Entities"), 2);
}

TEST_F(HistoryJobs, FailedClearIsAnsweredAndKeepsTheBatch) {
  LogMessages(1);
  f.Drain();
  // A table the clear script needs is gone: the clear fails alone.
  SqliteCli(path, "DROP TABLE CauseRemedy;");
  LogMessages(2, 5000);
  f.logger->ClearLoggedEvents2(&answers, 1, 0, nullptr);
  LogMessages(1, 6000);
  f.Drain();
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].error, 1792u);
  EXPECT_EQ(Q("SELECT count(*) FROM Entities"), 4);        // nothing removed, nothing lost
  EXPECT_EQ(f.broadcasts.changes, (std::vector<int>{3}));  // created, never cleared
}

TEST_F(HistoryJobs, UnusableDatabaseAnswers1810) {
  // A file where the database's folder should be.
  { std::ofstream(dir.file("plain")) << "x"; }
  LoggerFixture bad(dir.file("plain") + "/LoggedEvents.db");
  bad.logger->GetLoggedEvents2(&answers, 1);
  bad.Drain();
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].error, 1810u);
  EXPECT_EQ(answers.list[0].data,
            std::string("Database access is not possible, MvEventLogger is in error state") + '\0');
}

// A request that finds the history queue full (events come faster than they are written) is
// answered at once with 1810: left unanswered, its client would wait for nothing. Once the queue
// has been worked off, requests are queued and answered again.
TEST_F(HistoryJobs, RequestRefusedByTheFullQueueAnswers1810) {
  LogMessages(2048);  // the queue's capacity
  Request(&MvDbHistoryLogger::GetLoggedEvents2, R"({"handle":5})");
  f.logger->GetLoggedEvents2(&answers, 1);
  Request(&MvDbHistoryLogger::ExportLoggedEvents, R"({"handle":6})");
  Request(&MvDbHistoryLogger::ClearLoggedEvents2, R"({"handle":7})");
  ASSERT_EQ(answers.list.size(), 4u);
  for (const auto& a : answers.list) {
    EXPECT_EQ(a.error, 1810u);
    EXPECT_EQ(a.data, std::string("The history is busy, the request was not queued") + '\0');
  }
  EXPECT_EQ(answers.list[0].handle, 5);
  answers.list.clear();
  f.Drain();
  EXPECT_EQ(Q("SELECT count(*) FROM Events"), 2048);
  f.logger->GetLoggedEvents2(&answers, 1);
  f.Drain();
  ASSERT_EQ(answers.list.size(), 1u);
  EXPECT_EQ(answers.list[0].error, 0u);
}

}  // namespace

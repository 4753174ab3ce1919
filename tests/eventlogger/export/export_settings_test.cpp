// Export and clear settings: reading them from requests, the exact SQL texts they build, each
// text prepared by the sqlite3 program on a fixture history database, clears with and without a
// filter (also a filter value that tries to end the statement), and reading page by page.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <set>
#include <vector>

#include "eventlogger/history/HistorySchema.h"
#include "eventlogger/history/MvClearSettings.h"
#include "eventlogger/export/MvExportSettings.h"
#include "eventlogger/streams/MvJsonStreamReader.h"
#include "tests/platform/TempDir.h"

using namespace MvEventLoggerUm;
using namespace MvEventLoggerCommon;

namespace {


// Six logged events: unique ids 1 to 6, severity = unique id % 3, source names "s<id>"; ids 2
// and 5 are active alarms, id 3 an alarm that is no longer active. Each class has its texts.
const char* kRows =
    "INSERT INTO Entities (Type,EventClass,EventId,ObjectId,Severity,SourceInfo,UniqueId) VALUES"
    " (0,'{C1}',1,0,1,'{\"name\":\"s1\"}',1),(1,'{C2}',2,0,2,'{\"name\":\"s2\"}',2),"
    " (1,'{C3}',3,0,0,'{\"name\":\"s3\"}',3),(0,'{C1}',4,0,1,'{\"name\":\"s4\"}',4),"
    " (1,'{C2}',5,0,2,'{\"name\":\"s5\"}',5),(0,'{C6}',6,0,0,'{\"name\":\"s6\"}',6);"
    "INSERT INTO Events (EntityId,Time,CategoryId) SELECT Id, 1000 * UniqueId, 1 FROM Entities;"
    "INSERT INTO AlarmState (EntityId,IsActive,IsRaised,ConfirmationState) VALUES"
    " (2,1,1,0),(3,0,0,0),(5,1,1,0);"
    "INSERT INTO EventTexts (EventClass,EventId) SELECT EventClass, EventId FROM Entities;"
    "INSERT INTO EventClassNames (EventClass) VALUES ('{C1}'),('{C2}'),('{C3}'),('{C6}');";

// Gives each test its own database file with the schema and the six events of kRows. The file is
// on disk, not in memory, because the sqlite3 program has to open it as well.
class HistoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open((dir / "LoggedEvents.db").c_str(), &db), SQLITE_OK);
    Exec(HistorySchema::kSchemaScript);
    Exec(kRows);
  }
  // Runs before the members are destroyed, so the connection is closed before dir goes. Closing a
  // null handle does nothing.
  void TearDown() override { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    // The message is allocated by sqlite3_exec and belongs to the caller. It is null after
    // success, which sqlite3_free accepts.
    sqlite3_free(err);
  }
  // Runs only the first statement of the text. If it can't be prepared, st stays null, the loop is
  // skipped and the result is empty beside the reported failure. A NULL cell reads as 0.
  std::vector<int64_t> Column(const std::string& sql, int col = 0) {
    std::vector<int64_t> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, col));
    sqlite3_finalize(st);
    return out;
  }
  // The text becomes a subquery, so it must be a single SELECT without a closing semicolon.
  // Callers compare the order of the ids too, and so rely on SQLite handing on the order of the
  // inner query.
  std::vector<int64_t> UniqueIds(const std::string& select) {
    return Column("SELECT UniqueId FROM (" + select + ")");
  }
  // The sqlite3 program runs the text inside a transaction that it rolls back.
  void PreparedByCli(const std::string& sql) {
    std::string script = dir / "script.sql";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The texts come without a final semicolon, so it is added here. BEGIN and ROLLBACK leave the
    // fixture's rows as they were for the next text, which also means that a text can't open a
    // transaction of its own.
    std::fprintf(f, "BEGIN;\n%s;\nROLLBACK;\n", sql.c_str());
    std::fclose(f);
    // With -bail the program stops at the first error instead of running on to the ROLLBACK, and
    // the exit status tells the test. The output is dropped, so a failure reports just the SQL.
    std::string cmd =
        "sqlite3 -bail " + (dir / "LoggedEvents.db") + " < " + script + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << sql;
  }

  TempDir dir;
  sqlite3* db = nullptr;
};

template <class Settings>
void Read(Settings& s, const std::string& json) {
  MvJsonStreamReader r(json.c_str());
  EXPECT_TRUE(s.Serialize(&r));
}

// Taken from the class, so the expected texts spell out only the part before it. Those parts leave
// the bracket of "IN (" open, and the tail has to close it.
const std::string kTailText = MvClearSettings::kTail;

TEST(ExportSettings, Defaults) {
  MvExportSettings s;
  EXPECT_EQ(s.CreateQuery(), "SELECT * FROM ExportView ORDER BY UniqueId DESC");
  ASSERT_EQ(s.fields.size(), 13u);
  std::string order;
  // Joins number and header into one string, so a single comparison covers the numbers, the
  // headers and their order. The order is not numeric: the source fields 9 to 11 stand before the
  // times, and 8 stands before 7.
  for (const auto& f : s.fields) order += std::to_string(f.field) + ":" + f.header + ",";
  EXPECT_EQ(order,
            "0:Id,1:Severity Level,2:Event Class,3:Event Class Name,4:Event Id,5:Event Text,"
            "9:Source Name,10:Source Id,11:Source Guid,6:Time Raised,8:Time Cleared,"
            "7:Time Confirmed,12:Json Attribute,");
  ASSERT_EQ(s.languages.size(), 1u);
  EXPECT_EQ(s.languages[0].first, 1033);
  EXPECT_FALSE(s.timeFormat.has_value());
  EXPECT_FALSE(s.Serialize(nullptr));
  MvClearSettings c;
  EXPECT_EQ(c.CreateQuery(), MvClearSettings::kClearAll);
}

// Direction 1 sorts ascending and 0 descending. SQLite takes OFFSET only after a LIMIT, so an
// offset without a positive count gets LIMIT -1, which means no bound. A limit of type 1 takes
// rows from the end: with count 5 on a descending order, the inner query sorts ascending and takes
// 5, and the outer one restores the descending order. Field 13, one past the last known field,
// falls back to UniqueId.
TEST(ExportSettings, SelectTexts) {
  struct Case {
    uint16_t field, direction, type;
    int32_t count, offset;
    const char* sql;
  } cases[] = {
      {1, 1, 0, 10, 20, "SELECT * FROM ExportView ORDER BY Severity ASC LIMIT 10 OFFSET 20"},
      {0, 0, 0, 0, 5, "SELECT * FROM ExportView ORDER BY UniqueId DESC LIMIT -1 OFFSET 5"},
      {0, 0, 1, 0, 0, "SELECT * FROM ExportView ORDER BY UniqueId DESC"},  // inactive
      {0, 0, 1, 5, 0,
       "SELECT * FROM (SELECT * FROM ExportView ORDER BY UniqueId ASC LIMIT 5) ORDER BY "
       "UniqueId DESC"},
      {13, 0, 0, -4, 2, "SELECT * FROM ExportView ORDER BY UniqueId DESC LIMIT -1 OFFSET 2"},
      {8, 1, 1, 3, 0,
       "SELECT * FROM (SELECT * FROM ExportView ORDER BY TimeCleared DESC LIMIT 3) ORDER BY "
       "TimeCleared ASC"},
  };
  for (const Case& c : cases) {
    MvExportSettings s;
    s.sorting = MvEventSorting(c.field, c.direction);
    s.SetLimit(static_cast<MvEventLimitType>(c.type), c.count, c.offset);
    EXPECT_EQ(s.CreateQuery(), c.sql);
  }
}

TEST(ExportSettings, ReadFromRequest) {
  MvExportSettings s;
  // The key "other" is unknown and holds a nested array and object. The reader must step over all
  // of it, or the keys behind it would be lost.
  Read(s, R"({"delimiter":",","withHeader":false,"locale":1031,"format":2,"other":[1,{"a":2}],
             "timeFormat":{"k":5,"l":1,"d":65535,"langId":1031,"formatString":"%H.%f"},
             "languages":[{"l":1033,"t":"English"},{"l":1031,"t":"German"}],
             "fields":[{"id":5},{"id":12,"header":"J","path":"/a"},{"id":40}],
             "sorting":{"f":6,"d":1},"limit":{"t":1,"c":5,"o":0},
             "filter":{"severity":2,"operator":0}})");
  EXPECT_EQ(s.csv.delimiter, ",");
  EXPECT_EQ(s.csv.withHeader, 0);
  EXPECT_EQ(s.csv.lcid, 1031);
  EXPECT_EQ(s.format, 2);
  ASSERT_TRUE(s.timeFormat.has_value());
  EXPECT_EQ(s.timeFormat->kind, 5);
  EXPECT_EQ(s.timeFormat->local, 1);
  // 65535 has all 16 bits set and arrives as the signed value -1.
  EXPECT_EQ(s.timeFormat->digits, -1);
  EXPECT_EQ(s.timeFormat->lcid, 1031);
  EXPECT_EQ(s.timeFormat->pattern, "%H.%f");
  ASSERT_EQ(s.languages.size(), 2u);
  EXPECT_EQ(s.languages[1].second, "German");
  // The three requested fields replace the thirteen defaults instead of joining them. A field
  // without a header gets the default one of its number, and the unknown number 40 is kept under a
  // placeholder header.
  ASSERT_EQ(s.fields.size(), 3u);
  EXPECT_EQ(s.fields[0].header, "Event Text");
  EXPECT_EQ(s.fields[1].header, "J");
  EXPECT_EQ(s.fields[1].path, "/a");
  EXPECT_EQ(s.fields[2].header, "Unknown field");
  EXPECT_EQ(s.CreateQuery(),
            "SELECT * FROM (SELECT * FROM ExportView WHERE Severity = 2 ORDER BY TimeRaised DESC "
            "LIMIT 5) ORDER BY TimeRaised ASC");
}

// The condition on IsActive sits inside the limited query, so the limit counts only rows that may
// go. COALESCE is needed because an event without alarm state has NULL there, and NULL != 1 is not
// true in SQL: plain messages would never be cleared. The inner query also selects the sort
// column, since the outer ORDER BY needs it.
TEST(ClearSettings, DeleteTexts) {
  MvClearSettings a;
  Read(a, R"({"sorting":{"f":6,"d":0},"limit":{"t":1,"c":100,"o":0}})");
  EXPECT_EQ(a.CreateQuery(),
            "DELETE FROM Entities WHERE Id IN (SELECT EntityId FROM (SELECT EntityId, TimeRaised "
            "FROM ExportView WHERE COALESCE(IsActive, 0) != 1  ORDER BY TimeRaised ASC LIMIT 100) "
            "ORDER BY TimeRaised DESC" +
                kTailText);
  MvClearSettings b;
  Read(b, R"({"sorting":{"f":1,"d":1},"filter":{"eventId":4,"operator":0}})");
  EXPECT_EQ(b.CreateQuery(),
            "DELETE FROM Entities WHERE Id IN (SELECT EntityId FROM ExportView WHERE "
            "COALESCE(IsActive, 0) != 1 AND (EventId = 4)  ORDER BY Severity ASC" +
                kTailText);
  // The count goes 1, then 2 with the successful query. The refused query adds nothing and sets
  // the pointer to null, so the two releases return 1 and 0.
  EXPECT_EQ(b.MvAddRef(), 1u);
  void* out = nullptr;
  EXPECT_EQ(b.MvQueryInterface(IID_IMvUnknown, &out), MV_S_OK);
  EXPECT_EQ(out, static_cast<IMvUnknown*>(&b));
  EXPECT_EQ(b.MvQueryInterface(IID_IMvStreamReader, &out), MV_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(b.MvRelease(), 1u);
  EXPECT_EQ(b.MvRelease(), 0u);  // not deleted: its owner destroys it
}

TEST_F(HistoryFixture, EveryTextIsPreparedBySqlite3) {
  std::vector<std::string> texts;
  MvExportSettings e1;
  texts.push_back(e1.CreateQuery());
  MvExportSettings e2;
  // This test shows only that the text runs. That such a value is compared as text is checked by
  // the rows left in ClearWithFilterAndLimit.
  Read(e2, R"({"sorting":{"f":9,"d":1},"limit":{"t":1,"c":2,"o":1},
              "filter":{"sourceName":"x'); DELETE FROM Entities; --","operator":0}})");
  texts.push_back(e2.CreateQuery());
  MvClearSettings c1, c2, c3;
  Read(c2, R"({"sorting":{"f":6,"d":0},"limit":{"t":1,"c":100,"o":0}})");
  Read(c3, R"({"sorting":{"f":1,"d":1},"filter":{"eventId":4,"operator":0}})");
  texts.push_back(c1.CreateQuery());
  texts.push_back(c2.CreateQuery());
  texts.push_back(c3.CreateQuery());
  for (const auto& t : texts) PreparedByCli(t);
}

TEST_F(HistoryFixture, ClearWithoutFilterKeepsActiveAlarms) {
  MvClearSettings c;
  Exec(c.CreateQuery());
  // Alarm 3 goes with the messages because it is no longer active.
  EXPECT_EQ(Column("SELECT UniqueId FROM Entities ORDER BY UniqueId"),
            (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(Column("SELECT EventId FROM EventTexts ORDER BY EventId"),
            (std::vector<int64_t>{2, 5}));
  // The two remaining alarms share class C2, so one of the four class names is left.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM EventClassNames"), (std::vector<int64_t>{1}));
}

TEST_F(HistoryFixture, ClearKeepsTheTextsOfClassesThatRemainingEventsReferTo) {
  // The remaining alarm 2 refers to class C6, whose only entity goes.
  Exec("INSERT INTO ReferencedEventClasses (EventId, EventClass) VALUES (2, '{C6}');");
  // Both rounds work on the same database without a rollback between them. The first clears
  // everything that isn't active, including the C6 entity, so the second finds no event of
  // severity 0 left and checks that a filtered clear keeps the referenced texts too.
  for (const char* request : {"{}", R"({"filter":{"severity":0,"operator":0}})"}) {
    MvClearSettings c;
    Read(c, request);
    Exec(c.CreateQuery());
    EXPECT_EQ(Column("SELECT COUNT(*) FROM Entities WHERE EventClass = '{C6}'"),
              (std::vector<int64_t>{0}))
        << request;
    EXPECT_EQ(Column("SELECT COUNT(*) FROM EventClassNames WHERE EventClass = '{C6}'"),
              (std::vector<int64_t>{1}))
        << request;
    EXPECT_EQ(Column("SELECT COUNT(*) FROM EventTexts WHERE EventClass = '{C6}'"),
              (std::vector<int64_t>{1}))
        << request;
  }
}

// Without a sorting, a clear counts from the lowest unique id, unlike an export, which starts at
// the highest. The same limit of the first two therefore removes 1 and 3 here but selects 6 and 5
// in ReadPageByPage.
TEST_F(HistoryFixture, ClearWithFilterAndLimit) {
  struct Case {
    const char* request;
    std::vector<int64_t> left;
  } cases[] = {
      // severity 2: ids 2 and 5, both active: nothing goes
      {R"({"filter":{"severity":2,"operator":0}})", {1, 2, 3, 4, 5, 6}},
      // severity 1: ids 1 and 4
      {R"({"filter":{"severity":1,"operator":0}})", {2, 3, 5, 6}},
      // the first two of the ascending order that are not active: 1 and 3
      {R"({"limit":{"t":0,"c":2,"o":0}})", {2, 4, 5, 6}},
      // the last two of the ascending order that are not active: 4 and 6
      {R"({"limit":{"t":1,"c":2,"o":0}})", {1, 2, 3, 5}},
      // a value that tries to end the statement is compared as text
      {R"({"filter":{"sourceName":"'); DELETE FROM Entities; --","operator":0}})",
       {1, 2, 3, 4, 5, 6}},
      {R"({"filter":{"sourceName":"s3","operator":0}})", {1, 2, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    Exec("SAVEPOINT t");
    MvClearSettings s;
    Read(s, c.request);
    Exec(s.CreateQuery());
    EXPECT_EQ(Column("SELECT UniqueId FROM Entities ORDER BY UniqueId"), c.left) << c.request;
    // ROLLBACK TO brings the six events back but leaves the savepoint open. RELEASE ends it, so
    // the next case starts outside a transaction instead of nesting in this one.
    Exec("ROLLBACK TO t; RELEASE t");
  }
}

TEST_F(HistoryFixture, ReadPageByPage) {
  std::vector<int64_t> all;
  for (int32_t offset = 0;; offset += 4) {
    MvExportSettings s;
    s.SetLimit(LimitFirst, 4, offset);
    std::vector<int64_t> page = UniqueIds(s.CreateQuery());
    // Offset 0 gives 6, 5, 4, 3 and offset 4 gives 2, 1. Offset 8 lies past the end, and its empty
    // page is the only way out of the loop.
    if (page.empty()) break;
    EXPECT_LE(page.size(), 4u);
    all.insert(all.end(), page.begin(), page.end());
  }
  EXPECT_EQ(all, (std::vector<int64_t>{6, 5, 4, 3, 2, 1}));
  // The last n of the default order (newest first) are the oldest n, still newest first.
  MvExportSettings last;
  // The inner query takes 1 and 2 in ascending order, and the outer one turns them into 2, 1.
  last.SetLimit(LimitLast, 2, 0);
  EXPECT_EQ(UniqueIds(last.CreateQuery()), (std::vector<int64_t>{2, 1}));
  MvExportSettings first;
  first.SetLimit(LimitFirst, 2, 0);
  EXPECT_EQ(UniqueIds(first.CreateQuery()), (std::vector<int64_t>{6, 5}));
}

}  // namespace

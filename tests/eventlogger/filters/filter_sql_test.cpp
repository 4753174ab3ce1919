// SQL rendering of filters: the texts of every kind and of the structural items, and agreement
// with the in-memory test, for filters read from a stream, over a database made by the history's
// own schema script and SQL functions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <set>

#include "EventTestUtil.h"
#include "eventlogger/base/StringHelpers.h"
#include "eventlogger/history/HistorySchema.h"
#include "eventlogger/history/SQLiteFunctions.h"

using namespace MvEventLoggerCommon;
using namespace MvTest;
using namespace MvEventLoggerUm;

namespace {

// Both text tests and SelectSql go through here, so the expected texts and the selected rows come
// from the same rendering. The sql stream owns its text, so f can be released before the return. A
// filter without a root renders as an empty string.
std::string Render(const std::string& json) {
  MvEventFilter* f = FilterFromJson(json);
  std::stringstream sql;
  if (f->Root()) f->Root()->CreateWhereClause(sql);
  f->MvRelease();
  return sql.str();
}

// The order flips because Data1 is stored little-endian: the bytes of kLowClass start 00 00 00 01
// and those of kHighClass 02 00 00 00, so memcmp puts kLowClass first. As text, "00000002" comes
// before "01000000".
const _GUID kLowClass{0x01000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};   // text orders high
const _GUID kHighClass{0x00000002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};  // text orders low
// The tail bytes 01 00 00 80 read as a little-endian word give 0x80000001, or 2147483649, which
// does not fit a signed 32-bit integer. DocumentedDifferences needs such a product code.
const _GUID kBigProduct{0x28111931, 2, 0, {0x01, 0, 0, 0x80, 5, 0, 0, 0}};
const _GUID kSourceGuid{0xABCDEF01, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Holds the same 60 events twice, as rows of an in-memory database and as records in a vector, so
// that a filter can be run both ways and the unique ids compared. SetUp runs before each test, so
// every test starts from fresh data.
class FilterSql : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, HistorySchema::kSchemaScript, nullptr, nullptr, nullptr),
              SQLITE_OK);
    // SQLite functions belong to one connection, so they are registered on db itself. Without them
    // a condition that calls EtherCAT_VendorId could not be prepared.
    ASSERT_EQ(RegisterExtensionFunctions(db), 0);
    const _GUID classes[] = {kClassA, kEtherCATClass, kLowClass, kHighClass, kBigProduct};
    const char* names[] = {"Axis", "axis 2", "O'Neil", "Spindle"};
    const char* jsons[] = {R"({"state":"On"})", R"({"state":"Off","count":5})",
                           R"({"list":["a","b"]})"};
    // The fields follow different moduli of i, so that values and gaps mix. For i = 7: unique id
    // 8, class kLowClass, event id 4707, an alarm that is not raised, confirmation state 2,
    // cleared at 2007, no source id, name "Spindle", and the JSON text with "count":5.
    for (uint32_t i = 0; i < 60; ++i) {
      EventFields s;
      s.uniqueId = i + 1;
      s.eventClass = classes[i % 5];
      s.eventId = 4700 + i % 13;
      s.severity = static_cast<int16_t>(i % 5);
      // Every third event is a message. The JSON text is also picked by i % 3, so {"state":"On"}
      // occurs on messages only and the other two texts on alarms only.
      s.type = i % 3 == 0 ? 0 : 1;
      s.timeRaised = 1000 + i;
      if (s.type == 1) {
        s.raised = i % 4 == 1 ? 1 : 0;
        s.confirmationState = static_cast<uint16_t>(i % 5);  // 0-4, 2 waits
        // An alarm that is no longer raised gets exactly one end time: odd i is cleared, even i is
        // disposed. The conditional expression picks the field that is assigned.
        if (!s.raised) (i % 2 ? s.timeCleared : s.timeDisposed) = 2000 + i;
        if (s.confirmationState >= 3) s.timeConfirmed = 3000 + i;
      }
      // For i = 0 and i = 42 the id, the GUID and the name are all left out, so unique ids 1 and
      // 43 have no source at all.
      if (i % 7 != 0) s.sourceId = 70000 + i % 10;
      if (i % 11 == 3) s.sourceGuid = kSourceGuid;
      if (i % 6 != 0) s.sourceName = names[i % 4];
      if (i % 4 != 0) s.json = jsons[i % 3];
      Insert(s);
    }
  }
  void TearDown() override { sqlite3_close(db); }

  // ASSERT macros return from the enclosing function, which must therefore return void. A failure
  // here leaves Exec alone, and Insert carries on with its next statement.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
  }

  // Stores one event in both places. The rows depend on each other: the entity comes first, its
  // row id goes into each Events row and into AlarmState, and the id of the first Events row goes
  // into JsonAttributes.
  void Insert(const EventFields& s) {
    events.push_back(MakeEvent(s));
    std::string src;
    // Each member is written with a trailing comma and the last comma is then overwritten by the
    // closing brace, which works because at least one member is present here. Source id 70001 with
    // name "axis 2" gives {"id":70001,"name":"axis 2"}. Names are not escaped, so they must hold
    // no double quote or backslash.
    if (s.sourceId || s.sourceGuid || s.sourceName) {
      src = "{";
      if (s.sourceId) src += "\"id\":" + std::to_string(*s.sourceId) + ",";
      if (s.sourceGuid)
        src += "\"guid\":\"" + StringHelpers::GuidToString(*s.sourceGuid, StringHelpers::Upper) +
               "\",";
      if (s.sourceName) src += "\"name\":\"" + *s.sourceName + "\",";
      src.back() = '}';
    }
    sqlite3_stmt* st = nullptr;
    // ObjectId is the literal 0 and takes no parameter, so the source info is parameter 5 and the
    // unique id is parameter 6. Binding also lets the name O'Neil through without SQL quoting.
    sqlite3_prepare_v2(db,
                       "INSERT INTO Entities (Type, EventClass, EventId, ObjectId, Severity, "
                       "SourceInfo, UniqueId) VALUES (?,?,?,0,?,?,?)",
                       -1, &st, nullptr);
    // Upper case matters: the rendered condition holds the GUID in upper case, and = on text is
    // case-sensitive in SQLite.
    std::string cls = StringHelpers::GuidToString(s.eventClass, StringHelpers::Upper);
    sqlite3_bind_int(st, 1, s.type);
    sqlite3_bind_text(st, 2, cls.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, s.eventId);
    sqlite3_bind_int(st, 4, s.severity);
    // An event without a source stores NULL, since an empty text would not be valid JSON.
    if (src.empty())
      sqlite3_bind_null(st, 5);
    else
      sqlite3_bind_text(st, 5, src.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 6, s.uniqueId);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    // The row id has to be read before the next INSERT on this connection, which would replace it.
    int64_t entity = sqlite3_last_insert_rowid(db);
    std::string e = std::to_string(entity);
    // The first Events row carries the raise time, in category 2 for an alarm and 1 for a message.
    // The later rows use 3 for cleared, 4 for disposed and 5 for confirmed.
    Exec("INSERT INTO Events (EntityId, Time, CategoryId) VALUES (" + e + "," +
         std::to_string(s.timeRaised) + "," + (s.type ? "2" : "1") + ")");
    // This is the id of the Events row; JsonAttributes.EventId refers to it and not to the event
    // id stored in Entities.
    int64_t raise = sqlite3_last_insert_rowid(db);
    if (!s.json.empty()) {
      sqlite3_prepare_v2(db, "INSERT INTO JsonAttributes (EventId, Json) VALUES (?, ?)", -1, &st,
                         nullptr);
      sqlite3_bind_int64(st, 1, raise);
      sqlite3_bind_text(st, 2, s.json.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    // Messages get no AlarmState row, which is why their alarm columns are NULL in the view. A
    // time of 0 means that the step did not happen and adds no row.
    if (s.type == 1) {
      if (s.timeCleared)
        Exec("INSERT INTO Events (EntityId, Time, CategoryId) VALUES (" + e + "," +
             std::to_string(s.timeCleared) + ",3)");
      if (s.timeDisposed)
        Exec("INSERT INTO Events (EntityId, Time, CategoryId) VALUES (" + e + "," +
             std::to_string(s.timeDisposed) + ",4)");
      if (s.timeConfirmed)
        Exec("INSERT INTO Events (EntityId, Time, CategoryId) VALUES (" + e + "," +
             std::to_string(s.timeConfirmed) + ",5)");
      // An alarm also counts as active while it waits for confirmation. The event with i = 7 is
      // not raised but has state 2, so it is stored with IsActive 1.
      bool active = s.raised || s.confirmationState == 2;
      Exec("INSERT INTO AlarmState (EntityId, IsActive, IsRaised, ConfirmationState) VALUES (" + e +
           "," + (active ? "1" : "0") + "," + std::to_string(s.raised) + "," +
           std::to_string(s.confirmationState) + ")");
    }
  }

  // Unique ids of the rows that the rendered condition selects.
  std::set<uint32_t> SelectSql(const std::string& filter) {
    std::set<uint32_t> ids;
    // The condition must not be empty, because the statement would then end after WHERE and fail
    // to prepare.
    std::string sql = "SELECT UniqueId FROM ExportView WHERE " + Render(filter);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
    // A statement that failed to prepare is null: the loop is skipped, finalizing null does
    // nothing, and the failure has already been reported above.
    while (st && sqlite3_step(st) == SQLITE_ROW)
      ids.insert(static_cast<uint32_t>(sqlite3_column_int64(st, 0)));
    sqlite3_finalize(st);
    return ids;
  }
  // Runs the filter over the records in events, without SQL. The check on Root reports a filter
  // that was not read, whose result would otherwise look like an ordinary set.
  std::set<uint32_t> SelectMemory(const std::string& filter) {
    std::set<uint32_t> ids;
    MvEventFilter* f = FilterFromJson(filter);
    EXPECT_NE(f->Root(), nullptr) << filter;
    for (const EventRecord& e : events)
      if (Passes(*f, e)) ids.insert(e.get()->uniqueId);
    f->MvRelease();
    return ids;
  }
  // Gives the expected ids from a plain C++ condition, independent of both the rendering and the
  // in-memory filter test.
  std::set<uint32_t> Where(const std::function<bool(const MvEventEntity&)>& pred) {
    std::set<uint32_t> ids;
    for (const EventRecord& e : events)
      if (pred(*e.get())) ids.insert(e.get()->uniqueId);
    return ids;
  }

  sqlite3* db = nullptr;
  // Filled by Insert in step with the Entities table; the unique id is what links a record to its
  // row.
  std::vector<EventRecord> events;
};

// The double quotes are part of the result, so it can be joined into a JSON filter as a complete
// string value.
std::string Guid(const _GUID& g) {
  return "\"" + StringHelpers::GuidToString(g, StringHelpers::Upper) + "\"";
}

}  // namespace

// Compares the rendered text of single comparisons character by character. It covers quoting, the
// choice of the time column, the translation of JSON paths and operator numbers outside the known
// range.
TEST(FilterSqlText, Kinds) {
  struct Case {
    // For numbers the operators 0 to 5 stand for =, <>, <, >, <= and >=, and the event id cases
    // with 7 and -3 fall back to =. For texts 2 is LIKE, 3 is IS NULL and 4 is IS NOT NULL, and
    // the constant is dropped for the last two. Severity is a signed 16-bit value, so 65535
    // becomes -1.
    const char* filter;
    // Spacing counts, including the two spaces after a function call. A path segment that is a
    // number, even 0x1F, becomes an array index, and a path without a leading slash leaves just
    // '$'. A quote is doubled, and a NUL character is spliced in with char(0). The constant
    // 672209201 is 0x28111931, hence the prefix {28111931-.
    const char* sql;
  } cases[] = {
      {R"({"eventId":5,"operator":0})", "EventId = 5"},
      {R"({"eventId":5,"operator":7})", "EventId = 5"},
      {R"({"eventId":5,"operator":-3})", "EventId = 5"},
      {R"({"timeStamp":500,"types":1,"operator":3})", "TimeConfirmed > 500"},
      {R"({"timeStamp":500,"types":0,"operator":3})", "TimeRaised > 500"},
      {R"({"timeStamp":500,"types":2,"operator":3})", "TimeCleared > 500"},
      {R"({"sourceId":70000,"operator":0})", "SourceId = 70000"},
      {R"({"sourceName":"Ax%","operator":2})", "SourceName LIKE 'Ax%'"},
      {R"({"sourceName":"Ax%","operator":3})", "SourceName IS NULL"},
      {R"({"sourceName":"x","operator":4})", "SourceName IS NOT NULL"},
      {R"({"sourceName":"O'Neil","operator":0})", "SourceName = 'O''Neil'"},
      {R"({"sourceName":"x' OR 1=1 --","operator":1})", "SourceName <> 'x'' OR 1=1 --'"},
      {R"({"sourceName":"a\u0000b","operator":0})", "SourceName = 'a'||char(0)||'b'"},
      {R"({"jsonAttribute":"x","path":"/a/b/c","operator":0})",
       "json_extract(jsonAttribute,'$.a.b.c')  = 'x'"},
      {R"({"jsonAttribute":"x","operator":0})", "jsonAttribute = 'x'"},
      {R"({"jsonAttribute":"x","path":"state","operator":0})",
       "json_extract(jsonAttribute,'$')  = 'x'"},
      {R"({"jsonAttribute":"x","path":"/list/2","operator":0})",
       "json_extract(jsonAttribute,'$.list[2]')  = 'x'"},
      {R"({"jsonAttribute":"x","path":"/list/","operator":0})",
       "json_extract(jsonAttribute,'$.list.')  = 'x'"},
      {R"({"jsonAttribute":"x","path":"/list/0x1F","operator":0})",
       "json_extract(jsonAttribute,'$.list[0x1F]')  = 'x'"},
      {R"({"jsonAttribute":"x","path":"/it's","operator":0})",
       "json_extract(jsonAttribute,'$.it''s')  = 'x'"},
      {R"({"eventClass":"{0ce05b06-7004-4b2e-9849-a9de40b03eaa}","operator":1})",
       "EventClass <> '{0CE05B06-7004-4B2E-9849-A9DE40B03EAA}'"},
      {R"({"sourceGuid":"{0CE05B06-7004-4B2E-9849-A9DE40B03EAA}","operator":5})",
       "sourceGuid >= '{0CE05B06-7004-4B2E-9849-A9DE40B03EAA}'"},
      {R"({"isEtherCATDeviceEvent":672209201,"operator":0})", "EventClass LIKE '{28111931-%}'"},
      {R"({"isEtherCATDeviceEvent":672209201,"operator":1})", "EventClass NOT LIKE '{28111931-%}'"},
      {R"({"etherCATDeviceVendorId":2,"operator":4})", "EtherCAT_VendorId(EventClass)  <= 2"},
      {R"({"etherCATDeviceProductCode":4294967295,"operator":0})",
       "EtherCAT_ProductCode(EventClass)  = 4294967295"},
      {R"({"etherCATDeviceRevisionNo":5,"operator":2})", "EtherCAT_RevisionNo(EventClass)  < 5"},
      {R"({"isActive":true,"operator":0})", "IsActive = 1"},
      {R"({"isRaised":false,"operator":1})", "IsRaised <> 0"},
      {R"({"isWaitForConfirmation":true,"operator":0})", "ConfirmationState = 2"},
      {R"({"isWaitForConfirmation":false,"operator":0})", "(ConfirmationState = 2) = 0"},
      {R"({"confirmationState":3,"operator":5})", "ConfirmationState >= 3"},
      {R"({"uniqueId":9,"operator":3})", "UniqueId > 9"},
      {R"({"type":1,"operator":0})", "Type = 1"},
      {R"({"severity":65535,"operator":3})", "Severity > -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.filter), c.sql) << c.filter;

  // Built through the filter's interface.
  MvEventFilter* f = new MvEventFilter();
  f->MvAddRef();
  // This call takes no true or false constant; with MvEqual it must render the same text as a
  // stream filter with the value true.
  f->AddIsWaitForConfirmationExpression(MvEqual);
  std::stringstream sql;
  f->Root()->CreateWhereClause(sql);
  EXPECT_EQ(sql.str(), "ConfirmationState = 2");
  f->MvRelease();
}

// Checks where parentheses appear. An operand that is itself a logical item gets them when its
// operator renders differently from the outer one, as with OR under AND, and a chain of the same
// operator gets none. NOT brings its own leading space, so two spaces follow AND.
TEST(FilterSqlText, StructuralItems) {
  const char* id1 = R"({"eventId":1,"operator":0})";
  const char* id2 = R"({"eventId":2,"operator":0})";
  const char* act = R"({"isActive":true,"operator":0})";
  // "left" has to be written before "right", because the reader does not find the operands in the
  // other order.
  auto logical = [](int op, const std::string& l, const std::string& r) {
    return "{\"logicalOperator\":" + std::to_string(op) + ",\"left\":" + l + ",\"right\":" + r +
           "}";
  };
  auto notOf = [](const std::string& x) { return "{\"notOperator\":" + x + "}"; };
  auto group = [](const std::string& x) { return "{\"group\":" + x + "}"; };
  struct Case {
    std::string filter;
    // Incomplete filters render too: an empty group gives an empty text, and an OR without a right
    // operand ends after the operator. Operator 5 renders as OR, so an OR inside it needs no
    // parentheses.
    const char* sql;
  } cases[] = {
      {logical(0, R"({"eventId":5,"operator":0})", R"({"severity":2,"operator":5})"),
       "EventId = 5 AND Severity >= 2"},
      {logical(1, id1, logical(0, id2, act)), "EventId = 1 OR (EventId = 2 AND IsActive = 1)"},
      {logical(0, logical(1, id1, id2), act), "(EventId = 1 OR EventId = 2) AND IsActive = 1"},
      {logical(0, logical(0, id1, id2), act), "EventId = 1 AND EventId = 2 AND IsActive = 1"},
      {logical(5, id1, logical(1, id2, act)), "EventId = 1 OR EventId = 2 OR IsActive = 1"},
      {notOf(logical(0, id1, id2)), " NOT (EventId = 1 AND EventId = 2)"},
      {logical(
           0, group(logical(1, R"({"severity":3,"operator":0})", R"({"severity":4,"operator":0})")),
           notOf(R"({"isRaised":true,"operator":0})")),
       "(Severity = 3 OR Severity = 4) AND  NOT IsRaised = 1"},
      {group("{}"), ""},
      {R"({"logicalOperator":1,"left":{"eventId":1,"operator":0}})", "EventId = 1 OR "},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.filter), c.sql) << c.filter;
}

// Runs each filter both ways and requires the same unique ids. Only filters on which both sides
// agree belong in this list; the known exceptions are in the next test.
TEST_F(FilterSql, RenderedConditionSelectsWhatTheTestSelects) {
  // The three conditions overlap enough to expose wrong grouping. The event with i = 6 meets a but
  // not c, so (a OR b) AND c rejects it, while a OR (b AND c) would accept it.
  const std::string a = R"({"eventId":4705,"operator":1})";
  const std::string b = R"({"severity":2,"operator":5})";
  const std::string c = R"({"type":1,"operator":0})";
  auto logical = [](int op, const std::string& l, const std::string& r) {
    return "{\"logicalOperator\":" + std::to_string(op) + ",\"left\":" + l + ",\"right\":" + r +
           "}";
  };
  // Event id 4705 occurs at i = 5, 18, 31, 44 and 57, so the first filter must give unique ids 6,
  // 19, 32, 45 and 58. In "sourceId not equal 70005" the rows without a source id are NULL in SQL
  // and drop out, so the in-memory test has to drop them as well.
  const std::string filters[] = {
      R"({"eventId":4705,"operator":0})",
      R"({"eventId":4710,"operator":2})",
      R"({"severity":2,"operator":5})",
      R"({"severity":65535,"operator":3})",
      R"({"type":1,"operator":0})",
      R"({"uniqueId":10,"operator":4})",
      "{\"eventClass\":" + Guid(kClassA) + ",\"operator\":0}",
      "{\"eventClass\":" + Guid(kClassA) + ",\"operator\":1}",
      R"({"sourceId":70005,"operator":3})",
      R"({"sourceId":70005,"operator":1})",
      R"({"sourceName":"Axis","operator":0})",
      R"({"sourceName":"ax%","operator":2})",
      R"({"sourceName":"O'Neil","operator":0})",
      R"({"sourceName":"","operator":3})",
      R"({"sourceName":"","operator":4})",
      R"({"sourceName":"Ax\u0000is","operator":0})",
      "{\"sourceGuid\":" + Guid(kSourceGuid) + ",\"operator\":0}",
      R"({"jsonAttribute":"On","path":"/state","operator":0})",
      R"({"jsonAttribute":"b","path":"/list/1","operator":0})",
      R"({"jsonAttribute":"","path":"/missing","operator":3})",
      R"({"jsonAttribute":"{\"state\":\"On\"}","operator":0})",
      R"({"jsonAttribute":"%Off%","operator":2})",
      R"({"timeStamp":1030,"types":0,"operator":3})",
      R"({"timeStamp":3020,"types":1,"operator":3})",
      R"({"timeStamp":2030,"types":2,"operator":5})",
      R"({"isActive":true,"operator":0})",
      R"({"isRaised":true,"operator":0})",
      R"({"isWaitForConfirmation":true,"operator":0})",
      R"({"confirmationState":3,"operator":0})",
      R"({"isEtherCATDeviceEvent":672209201,"operator":0})",
      R"({"isEtherCATDeviceEvent":672209201,"operator":1})",
      R"({"etherCATDeviceVendorId":2,"operator":0})",
      R"({"etherCATDeviceProductCode":16,"operator":0})",
      R"({"etherCATDeviceRevisionNo":5,"operator":0})",
      R"({"etherCATDeviceVendorId":2,"operator":1})",
      logical(0, a, b),
      logical(1, a, b),
      logical(0, logical(1, a, b), c),
      logical(1, logical(0, a, b), c),
      logical(0, c, logical(1, a, b)),
      R"({"notOperator":)" + logical(0, a, b) + "}",
      R"({"notOperator":)" + logical(1, a, c) + "}",
      logical(0, R"({"notOperator":)" + a + "}", R"({"group":)" + logical(1, b, c) + "}"),
  };
  // Two empty sets also count as agreement, as for the name with a NUL character inside, which no
  // event has. The rendered condition is printed to help with a mismatch.
  for (const std::string& f : filters)
    EXPECT_EQ(SelectSql(f), SelectMemory(f)) << f << "\n  " << Render(f);
}

// Fixes the result of both sides wherever they differ, so a change to either one shows up here.
TEST_F(FilterSql, DocumentedDifferences) {
  // A NULL column fails every comparison in SQL; in memory the property reads as 0.
  std::string f = R"({"isActive":true,"operator":1})";
  std::set<uint32_t> messages = Where([](const MvEventEntity& e) { return e.eventType == 0; });
  std::set<uint32_t> sql = SelectSql(f), mem = SelectMemory(f);
  // Messages have no AlarmState row, so IsActive <> 1 is NULL for them and selects nothing, while
  // 0 <> 1 holds in memory. The loop after this checks that this is a one-way difference: whatever
  // SQL selects, memory selects too.
  for (uint32_t id : messages) EXPECT_TRUE(mem.count(id) && !sql.count(id));
  for (uint32_t id : sql) EXPECT_TRUE(mem.count(id));

  // GUIDs order as text in SQL, by bytes in memory with the constant on the left.
  f = "{\"eventClass\":" + Guid(kClassA) + ",\"operator\":2}";
  std::string classA = StringHelpers::GuidToString(kClassA, StringHelpers::Upper);
  EXPECT_EQ(SelectSql(f), Where([&](const MvEventEntity& e) {
              return StringHelpers::GuidToString(e.eventClass, StringHelpers::Upper) < classA;
            }));
  // With the constant on the left, "less" selects the classes whose bytes are greater than those
  // of kClassA.
  EXPECT_EQ(SelectMemory(f), Where([](const MvEventEntity& e) {
              return std::memcmp(&kClassA, &e.eventClass, 16) < 0;
            }));
  // The data must keep the two orders apart; kLowClass and kHighClass are among the classes for
  // that.
  EXPECT_NE(SelectSql(f), SelectMemory(f));

  // The EtherCAT functions are signed: a word of 0x80000000 or more never equals the constant.
  f = R"({"etherCATDeviceProductCode":2147483649,"operator":0})";
  // 2147483649 is 0x80000001, which a signed 32-bit function returns as -2147483647, so the
  // comparison with the positive constant fails for every row.
  EXPECT_TRUE(SelectSql(f).empty());
  EXPECT_EQ(SelectMemory(f),
            Where([](const MvEventEntity& e) { return GuidEquals(e.eventClass, kBigProduct); }));
  // Without this check, the comparison above would also hold if no event had that product code.
  EXPECT_FALSE(SelectMemory(f).empty());

  // json_extract gives numbers as numbers, which never equal a quoted text.
  f = R"({"jsonAttribute":"5","path":"/count","operator":0})";
  EXPECT_TRUE(SelectSql(f).empty());
  // In memory the number 5 under "count" does match the text "5".
  EXPECT_FALSE(SelectMemory(f).empty());

  // isEtherCATDeviceEvent renders every operator but 0 as NOT LIKE.
  f = R"({"isEtherCATDeviceEvent":672209201,"operator":2})";
  EXPECT_EQ(SelectSql(f),
            Where([](const MvEventEntity& e) { return e.eventClass.Data1 != 0x28111931; }));
  EXPECT_EQ(SelectMemory(f),
            Where([](const MvEventEntity& e) { return e.eventClass.Data1 < 0x28111931; }));

  // A logical operator other than 0 and 1 renders OR; in memory it is AND.
  f = R"({"logicalOperator":2,"left":{"type":1,"operator":0},"right":{"severity":2,"operator":0}})";
  // The event with i = 12 tells the two apart: it is a message with severity 2, so OR accepts it
  // and AND does not.
  EXPECT_EQ(SelectSql(f),
            Where([](const MvEventEntity& e) { return e.eventType == 1 || e.severity == 2; }));
  EXPECT_EQ(SelectMemory(f),
            Where([](const MvEventEntity& e) { return e.eventType == 1 && e.severity == 2; }));

  // A text operator outside 0-4 renders as equal; in memory it is false.
  f = R"({"sourceName":"Axis","operator":9})";
  EXPECT_FALSE(SelectSql(f).empty());
  EXPECT_TRUE(SelectMemory(f).empty());
}

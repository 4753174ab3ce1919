// Comparison items of the filter: what each kind reads from the event and how it compares,
// LIKE agreeing with SQLite, and JSON Pointer lookups in event attributes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "EventTestUtil.h"
#include "eventlogger/filters/CompareHelper.h"
#include "eventlogger/filters/FilterComparisonItems.h"

using namespace MvEventLoggerCommon;
using namespace MvTest;

namespace {

// Builds the filter from its JSON form, tests one event and gives back the reference that
// FilterFromJson handed over. The result is kept in r because the filter has to live until the
// test is done.
bool Eval(const std::string& filterJson, const EventFields& ev) {
  MvEventFilter* f = FilterFromJson(filterJson);
  bool r = Passes(*f, MakeEvent(ev));
  f->MvRelease();
  return r;
}

// Starts from default fields and lets fn change the few that matter, so an event can be written
// inside a table row.
EventFields With(std::function<void(EventFields&)> fn) {
  EventFields s;
  fn(s);
  return s;
}

}  // namespace

// The operator number is read by kind: 2 means less than for an event id but LIKE for a source
// name. For numbers the event is on the left, so event id 9 passes against 10 with operator 2.
// GUIDs are the other way round: there the constant must be the smaller one. Severity 65535 has to
// lie below both 0 and 4, so it counts as -1 in 16 signed bits.
TEST(FilterItems, KindsReadTheirPropertyAndCompare) {
  // The two GUIDs differ in their first field alone, so their order is settled there and equality
  // with low tells a strict comparison from one that allows equal values.
  const _GUID low{0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  const _GUID high{0x00000002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  // Some rows pin down what a missing property does. Without a source id even "not equal" is
  // false, and so it is for a vendor id when the class is not an EtherCAT one. A cleared time of
  // 501 with a disposed time of 400 fails "greater than 500", because the disposed time is the one
  // compared.
  struct Case {
    const char* filter;
    EventFields event;
    bool expected;
  } cases[] = {
      {R"({"eventId":10,"operator":2})", With([](EventFields& s) { s.eventId = 9; }), true},
      {R"({"eventId":10,"operator":2})", With([](EventFields& s) { s.eventId = 10; }), false},
      {R"({"eventId":10,"operator":2})", With([](EventFields& s) { s.eventId = 11; }), false},
      {R"({"eventId":10,"operator":7})", With([](EventFields& s) { s.eventId = 10; }), true},
      {R"({"eventId":10,"operator":7})", With([](EventFields& s) { s.eventId = 11; }), false},
      {R"({"eventId":10,"operator":-1})", With([](EventFields& s) { s.eventId = 10; }), true},
      {R"({"severity":65535,"operator":3})", With([](EventFields& s) { s.severity = 0; }), true},
      {R"({"severity":65535,"operator":3})", With([](EventFields& s) { s.severity = 4; }), true},
      {R"({"type":1,"operator":0})", With([](EventFields& s) { s.type = 1; }), true},
      {R"({"uniqueId":7,"operator":5})", With([](EventFields& s) { s.uniqueId = 8; }), true},
      {R"({"confirmationState":3,"operator":4})",
       With([](EventFields& s) { s.confirmationState = 4; }), false},
      // GUIDs: the constant on the left, bytes in memory order.
      {R"({"eventClass":"{00000001-0000-0000-0000-000000000000}","operator":2})",
       With([&](EventFields& s) { s.eventClass = high; }), true},
      {R"({"eventClass":"{00000001-0000-0000-0000-000000000000}","operator":2})",
       With([&](EventFields& s) { s.eventClass = low; }), false},
      {R"({"eventClass":"{00000001-0000-0000-0000-000000000000}","operator":9})",
       With([&](EventFields& s) { s.eventClass = low; }), false},
      {R"({"sourceGuid":"{00000001-0000-0000-0000-000000000000}","operator":0})",
       With([&](EventFields& s) { s.sourceGuid = low; }), true},
      {R"({"sourceGuid":"{00000001-0000-0000-0000-000000000000}","operator":1})", EventFields{},
       false},
      // Source id: false whatever the operator without a source id entry.
      {R"({"sourceId":5,"operator":1})", EventFields{}, false},
      {R"({"sourceId":5,"operator":1})", With([](EventFields& s) { s.sourceId = 6; }), true},
      // Source name: the empty text without a name entry.
      {R"({"sourceName":"","operator":3})", EventFields{}, true},
      {R"({"sourceName":"","operator":3})", With([](EventFields& s) { s.sourceName = ""; }), true},
      {R"({"sourceName":"","operator":4})", With([](EventFields& s) { s.sourceName = "x"; }), true},
      {R"({"sourceName":"AX%","operator":2})", With([](EventFields& s) { s.sourceName = "axis1"; }),
       true},
      {R"({"sourceName":"O'Neil","operator":0})",
       With([](EventFields& s) { s.sourceName = "O'Neil"; }), true},
      {R"({"sourceName":"x","operator":5})", With([](EventFields& s) { s.sourceName = "x"; }), false},
      // Time stamps by their type; type 2 takes the disposed time when there is one.
      {R"({"timeStamp":500,"types":0,"operator":3})",
       With([](EventFields& s) { s.timeRaised = 501; }), true},
      {R"({"timeStamp":500,"types":1,"operator":3})",
       With([](EventFields& s) { s.timeConfirmed = 501; }), true},
      {R"({"timeStamp":500,"types":2,"operator":3})",
       With([](EventFields& s) { s.timeCleared = 501; }), true},
      {R"({"timeStamp":500,"types":2,"operator":3})",
       With([](EventFields& s) { s.timeCleared = 501, s.timeDisposed = 400; }), false},
      {R"({"timeStamp":500,"types":3,"operator":1})", With([](EventFields& s) { s.timeRaised = 1; }),
       false},
      // Alarm state.
      {R"({"isActive":true,"operator":0})", With([](EventFields& s) { s.confirmationState = 2; }),
       true},
      {R"({"isActive":true,"operator":0})", With([](EventFields& s) { s.raised = 1; }), true},
      {R"({"isActive":true,"operator":0})", EventFields{}, false},
      {R"({"isRaised":true,"operator":1})", EventFields{}, true},
      {R"({"isWaitForConfirmation":true,"operator":0})",
       With([](EventFields& s) { s.confirmationState = 2; }), true},
      {R"({"isWaitForConfirmation":false,"operator":0})",
       With([](EventFields& s) { s.confirmationState = 3; }), true},
      // EtherCAT: class field 0x28111931, then the words of the class GUID.
      {R"({"isEtherCATDeviceEvent":672209201,"operator":0})",
       With([](EventFields& s) { s.eventClass = kEtherCATClass; }), true},
      {R"({"isEtherCATDeviceEvent":672209201,"operator":1})",
       With([](EventFields& s) { s.eventClass = kClassA; }), true},
      {R"({"etherCATDeviceVendorId":2,"operator":0})",
       With([](EventFields& s) { s.eventClass = kEtherCATClass; }), true},
      {R"({"etherCATDeviceProductCode":16,"operator":0})",
       With([](EventFields& s) { s.eventClass = kEtherCATClass; }), true},
      {R"({"etherCATDeviceRevisionNo":5,"operator":0})",
       With([](EventFields& s) { s.eventClass = kEtherCATClass; }), true},
      {R"({"etherCATDeviceVendorId":2,"operator":1})",
       With([](EventFields& s) { s.eventClass = kClassA; }), false},
  };
  // The filter text is the failure message, since the rows have no names; rows that share a filter
  // are told apart by their expected value or their order.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.filter, c.event), c.expected) << c.filter;
}

// A string is compared without its quotes, while other values are compared as compact JSON text: 5
// as "5", [1, 2] as "[1,2]" and a JSON null as the four letters "null". A member or list index
// that does not exist, or text that does not parse, gives the empty text, which operator 3
// accepts.
TEST(FilterItems, JsonAttributeLookups) {
  struct Case {
    const char* filter;
    const char* json;
    bool expected;
  } cases[] = {
      {R"({"jsonAttribute":"On","path":"/state","operator":0})", R"({"state":"On"})", true},
      {R"({"jsonAttribute":"On","path":"/state","operator":0})", R"({"state":"Off"})", false},
      {R"({"jsonAttribute":"5","path":"/count","operator":0})", R"({"count":5})", true},
      {R"({"jsonAttribute":"","path":"/count","operator":3})", R"({"other":5})", true},
      {R"({"jsonAttribute":"b","path":"/list/1","operator":0})", R"({"list":["a","b"]})", true},
      {R"({"jsonAttribute":"","path":"/list/2","operator":3})", R"({"list":["a","b"]})", true},
      {R"({"jsonAttribute":"[1,2]","path":"/a","operator":0})", R"({"a":[1, 2]})", true},
      {R"({"jsonAttribute":"null","path":"/a","operator":0})", R"({"a":null})", true},
      {R"({"jsonAttribute":"true","path":"/a/b","operator":0})", R"({"a":{"b":true}})", true},
      {R"({"jsonAttribute":"x","path":"#/a","operator":0})", R"({"a":"x"})", true},
      {R"({"jsonAttribute":"","path":"/a","operator":3})", R"(not json)", true},
      // An empty path compares the stored text unchanged, white space included.
      {R"({"jsonAttribute":"{ \"a\": 1 }","operator":0})", R"({ "a": 1 })", true},
      {R"({"jsonAttribute":"{\"a\":1}","operator":0})", R"({ "a": 1 })", false},
      {R"({"jsonAttribute":"","operator":3})", "", true},
  };
  for (const Case& c : cases) {
    EventFields s;
    s.json = c.json;
    EXPECT_EQ(Eval(c.filter, s), c.expected) << c.filter << " on " << c.json;
  }
  // A path that is not a JSON Pointer selects the whole attribute, as compact JSON.
  BinaryJsonAttributeExpression item(nullptr, "state", "", 0);
  // Here the text is parsed and written again, so the blanks go; with an empty path, as in the
  // table above, they would stay.
  EXPECT_EQ(item.ExtractJson(R"({ "a" : [1, 2] })"), R"({"a":[1,2]})");
  // Text that does not parse gives "null" when the whole attribute is selected, unlike the empty
  // text a lookup by pointer gives.
  EXPECT_EQ(item.ExtractJson("{oops"), "null");
  // A deeply nested attribute neither overflows the stack nor matches.
  BinaryJsonAttributeExpression deep(nullptr, "/a", "", 0);
  // 200000 nested lists would take one call level each in a recursive parser. The result is the
  // same empty text as for a path that finds nothing.
  EXPECT_EQ(deep.ExtractJson(std::string(200000, '[') + std::string(200000, ']')), "");
}

// SQLite itself supplies the expected result for each pair of pattern and text, so a filter tested
// in memory and a LIKE in a query select the same events.
TEST(FilterItems, LikeAgreesWithSqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // The numbered parameters let the pattern be bound first and the text second, although SQL
  // writes the text on the left.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?2 LIKE ?1", -1, &st, nullptr), SQLITE_OK);
  // The accented letters, in UTF-8, check two things: LIKE ignores case for ASCII letters alone,
  // and "_" stands for one character, not one byte.
  const char* patterns[] = {"AX%", "a_c",  "%", "\xC3\xA9%", "100%",      "%b%",       "_",
                            "%_",  "a%%c", "",  "A",         "%\xC3\x89", "_\xC3\xA9", "%x_"};
  // The last text is a lone lead byte, an incomplete UTF-8 character, on which both sides must
  // still agree.
  const char* texts[] = {
      "axis1", "AX",   "abc", "ac", "",    "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9",
      "100",   "1000", "b",   "a",  "xyz", "x\xC3\xA9",         "\xC3"};
  for (const char* p : patterns) {
    for (const char* t : texts) {
      // SQLITE_STATIC makes SQLite use the text without copying it, which is fine here because
      // string literals outlive the statement. The length -1 means up to the terminating zero.
      sqlite3_bind_text(st, 1, p, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, t, -1, SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      bool sql = sqlite3_column_int(st, 0) == 1;
      // The statement must be reset before new values can be bound to it; without this the binds
      // of the next pair would fail.
      sqlite3_reset(st);
      // patternCompare returns 0 for a match, whereas Compare below returns true. Both take the
      // pattern first.
      EXPECT_EQ(SQLiteCompare::patternCompare(p, t) == 0, sql) << p << " / " << t;
      EXPECT_EQ(CompareHelper::Compare(MvStrLike, p, t), sql) << p << " / " << t;
    }
  }
  // The statement goes before the connection, since sqlite3_close refuses to close while a
  // statement is still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  // The documented cases.
  EXPECT_TRUE(CompareHelper::Compare(MvStrLike, "AX%", "AX"));
  // "_" needs exactly one character, and "ac" has none between its letters; "%" in the other cases
  // may also stand for nothing.
  EXPECT_FALSE(CompareHelper::Compare(MvStrLike, "a_c", "ac"));
  EXPECT_TRUE(CompareHelper::Compare(MvStrLike, "%", ""));
  EXPECT_FALSE(CompareHelper::Compare(MvStrLike, "\xC3\xA9%", "\xC3\x89t\xC3\xA9"));
  EXPECT_TRUE(CompareHelper::Compare(MvStrLike, "100%", "1000"));
}

TEST(FilterItems, ValueProviderTakesPrecedence) {
  // Every value here differs from what the event record holds, so a match shows which of the two
  // was read. The getters return pointers to members, so the provider has to outlive each Execute
  // call.
  struct Provider : IMvEventFilterItem {
    uint32_t id = 42;
    _GUID guid = kClassA;
    void GetJsonAttribute(std::string& json) const override { json = R"({"state":"On"})"; }
    const uint32_t* GetSourceId() const override { return &id; }
    const _GUID* GetSourceGuid() const override { return &guid; }
    const char* GetSourceName() const override { return "provided"; }
  } provider;
  EventFields s;
  s.sourceId = 1;
  s.sourceName = "own";
  EventRecord e = MakeEvent(s);
  for (const char* filter :
       {R"({"sourceId":42,"operator":0})", R"({"sourceName":"provided","operator":0})",
        R"({"jsonAttribute":"On","path":"/state","operator":0})",
        R"({"sourceGuid":"{11111111-2222-3333-4444-555555555555}","operator":0})"}) {
    MvEventFilter* f = FilterFromJson(filter);
    bool r = false;
    // The same filter and event are tested twice, with the provider and then without it, and must
    // match just the first time. That rules out a filter that would accept the event's own data.
    EXPECT_EQ(f->Execute(e.get(), &provider, r), 0);
    EXPECT_TRUE(r) << filter;
    EXPECT_FALSE(Passes(*f, e)) << filter;
    f->MvRelease();
  }
}

TEST(FilterItems, SourceTableOutsideTheRecordIsNotRead) {
  EventFields s;
  s.sourceId = 5;
  s.sourceName = "name";
  EventRecord e = MakeEvent(s);
  // The record is changed in place through its header, after MakeEvent has built it correctly; s
  // stays as it was.
  auto* h = reinterpret_cast<MvEventEntity*>(e.storage.data());
  h->sourceInfo.count = 1000000;  // a table far beyond the record's own size
  // Eval builds a new record from s, so this shows that the filter does match when the table is
  // intact.
  EXPECT_TRUE(Eval(R"({"sourceId":5,"operator":0})", s));  // the intact record
  MvEventFilter* f = FilterFromJson(R"({"sourceId":5,"operator":0})");
  // With a count that does not fit the record, the event is treated as having no source id, and
  // the comparison is false.
  EXPECT_FALSE(Passes(*f, e));
  f->MvRelease();
}

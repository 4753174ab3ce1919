// Filters and subscriber settings in both stream forms: round trips, the reading rules of the
// serialized form, the depth limit on read, and the settings' keys and validation.
#include <gtest/gtest.h>

#include <cstring>

#include "EventTestUtil.h"
#include "StreamTestUtil.h"
#include "eventlogger/publishing/MvAdsNotificationSettings.h"
#include "eventlogger/streams/MvBinaryStreamReader.h"

using namespace MvEventLoggerCommon;
using namespace MvTest;

namespace {

// A filter with one of every kind and every structural item.
void BuildAll(MvEventFilter* f) {
  // Becomes the group in f: a source name and a JSON comparison joined by OR, so the group holds a
  // tree of its own.
  MvEventFilter* inner = new MvEventFilter();
  inner->MvAddRef();
  EXPECT_EQ(inner->AddSourceNameExpression("Ax%", MvStrLike), 0);
  EXPECT_EQ(inner->AddLogicalOperator(MvOr), 0);
  EXPECT_EQ(inner->AddJsonAttributeExpression("/state", "On", MvStrEqual), 0);
  // The order of these calls shapes the tree. C++ evaluates the elements of a braced list from
  // left to right, so the array collects the results without disturbing that order. AddNotOperator
  // has to be followed by the expression it negates.
  int32_t results[] = {
      f->AddExpressionGroup(inner),
      f->AddEventTypeExpression(MvEventAlarm, MvEqual),
      f->AddEventClassExpression(kClassA, MvNotEqual),
      f->AddEventIdExpression(4711, MvLess),
      f->AddSeverityExpression(MvSeverityWarning, MvGreaterOrEqual),
      f->AddTimeStampExpression(MvTimeConfirmed, 500, MvGreater),
      f->AddSourceGuidExpression(kClassA, MvNotEqual),
      f->AddSourceIdExpression(70000, MvLessOrEqual),
      f->AddJsonAttributeExpression("", "{}", MvStrNotEqual),
      f->AddIsEtherCATDeviceEventExpression(MvNotEqual),
      f->AddEtherCATDeviceVendorIdExpression(2, MvNotEqual),
      f->AddEtherCATDeviceProductCodeExpression(16, MvNotEqual),
      f->AddEtherCATDeviceRevisionNoExpression(5, MvNotEqual),
      f->AddLogicalOperator(MvOr),
      f->AddIsRaisedExpression(MvEqual),
      f->AddIsWaitForConfirmationExpression(MvNotEqual),
      f->AddConfirmationStateExpression(MvEventConfirmationState(3), MvEqual),
      f->AddUniqueIdExpression(9, MvGreater),
      f->AddLogicalOperator(MvOr),
      f->AddNotOperator(),
      f->AddIsActiveExpression(MvEqual),
  };
  // The step number is the position in the list above: 0 is the group and 20 is the IsActive
  // comparison.
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], 0) << "step " << i;
  // Gives back only the reference taken in this function; the callers go on using f with its
  // group.
  inner->MvRelease();
}

// Json and Binary run the same Serialize call and differ only in the writer. The JSON result
// includes a terminating NUL, which is why the expected texts in this file append '\0'.
std::string Json(const IMvStreamSerializable& s) {
  return WriteJson([&](IMvStreamWriter& w) { s.Serialize(&w); });
}
std::string Binary(const IMvStreamSerializable& s) {
  return WriteBinary([&](IMvStreamWriter& w) { s.Serialize(&w); });
}

// Returns the filter with one reference, which the caller has to release. The result of Serialize
// is not passed on, so a failed read shows only in what the filter holds afterwards.
MvEventFilter* ReadBinary(const std::string& bytes) {
  auto* f = new MvEventFilter();
  f->MvAddRef();
  MvBinaryStreamReader r(bytes.data(), bytes.size());
  f->Serialize(&r);
  return f;
}

std::string Sql(const MvEventFilter* f) {
  std::stringstream sql;
  if (f->Root()) f->Root()->CreateWhereClause(sql);
  return sql.str();
}

// The six bits of i switch class and type, raised, source id, source name, the choice of texts,
// and JSON, so each combination occurs once. For i = 45 this gives an EtherCAT alarm that is not
// raised, with source id 70035, name "Spindle" and JSON "{}".
std::vector<EventRecord> SampleEvents() {
  std::vector<EventRecord> out;
  for (int i = 0; i < 64; ++i) {
    EventFields s;
    s.eventClass = (i & 1) ? kEtherCATClass : kClassA;
    // The values lie on both sides of the constants in BuildAll: event ids 4700 to 4763 around
    // 4711, confirmation times 480 to 543 around 500, and source ids 69994 to 70053 around 70000.
    s.eventId = 4700 + i;
    s.severity = static_cast<int16_t>(i % 5);
    s.type = static_cast<uint16_t>(i & 1);
    s.uniqueId = i;
    s.raised = (i & 2) ? 1 : 0;
    s.confirmationState = static_cast<uint16_t>(i % 4 + 1);
    s.timeConfirmed = 480 + i;
    if (i & 4) s.sourceId = 69990 + i;
    if (i & 8) s.sourceName = (i & 16) ? "Axis" : "Spindle";
    if (i & 32) s.json = (i & 16) ? R"({"state":"On"})" : "{}";
    out.push_back(MakeEvent(s));
  }
  return out;
}

}  // namespace

// Writes one filter in both forms, reads each back and compares the copies in three ways: by their
// JSON text, by their SQL text and by their verdict on the sample events.
TEST(FilterStream, RoundTripsInBothFormsToEqualTrees) {
  MvEventFilter* f = new MvEventFilter();
  f->MvAddRef();
  BuildAll(f);
  std::string json = Json(*f);
  MvEventFilter* fromJson = FilterFromJson(json);
  MvEventFilter* fromBinary = ReadBinary(Binary(*f));
  // Size is 0 for a filter read from a stream even though its tree is filled, so Size does not
  // tell whether such a filter is empty.
  EXPECT_EQ(fromJson->Size(), 0u);
  EXPECT_EQ(Json(*fromJson), json);
  EXPECT_EQ(Json(*fromBinary), json);
  EXPECT_EQ(Sql(fromJson), Sql(fromBinary));
  for (const EventRecord& e : SampleEvents()) {
    EXPECT_EQ(Passes(*fromJson, e), Passes(*f, e));
    EXPECT_EQ(Passes(*fromBinary, e), Passes(*f, e));
  }
  // Starts as false, so the check below fails if Validate leaves it untouched.
  bool valid = false;
  fromBinary->Validate(valid);
  EXPECT_TRUE(valid);
  fromJson->MvRelease();
  fromBinary->MvRelease();
  f->MvRelease();
}

TEST(FilterStream, WrittenForm) {
  MvEventFilter* f = new MvEventFilter();
  f->MvAddRef();
  EXPECT_EQ(Json(*f), std::string("{}") + '\0');  // an empty filter: an empty object
  f->AddEventIdExpression(1, MvEqual);
  f->AddLogicalOperator(MvOr);
  f->AddNotOperator();
  f->AddTimeStampExpression(MvTimeRaised, 500, MvGreater);
  // An operator takes what was there before as its left operand, and NOT takes the expression
  // added after it. MvOr is written as 1, MvTimeRaised as 0 and MvGreater as 3.
  EXPECT_EQ(Json(*f),
            std::string(R"({"logicalOperator":1,"left":{"eventId":1,"operator":0},)"
                        R"("right":{"notOperator":{"timeStamp":500,"types":0,"operator":3}}})") +
                '\0');
  // The same object is used again, so the next text also shows that nothing of the old tree is
  // left.
  f->Clear();
  f->AddJsonAttributeExpression("", "x", MvStrEqual);  // no "path" member for an empty path
  EXPECT_EQ(Json(*f), std::string(R"({"jsonAttribute":"x","operator":0})") + '\0');
  f->MvRelease();
}

TEST(FilterStream, ReadingRules) {
  // Reading depends on key order and is lenient with values. An unknown kind leaves an empty
  // filter that counts as valid, while an operator without its operand still renders but is
  // invalid. The text "x" gives the constant 0, a missing operator means equal, and missing types
  // mean the raise time.
  struct Case {
    const char* json;
    bool valid;
    const char* sql;
  } cases[] = {
      // "right" before "left": IsNextKey("left") consumes "right", no operand is read.
      {R"({"logicalOperator":0,"right":{"eventId":1,"operator":0},"left":{"eventId":2,"operator":0}})",
       false, " AND "},
      // A NOT with 0 has no operand.
      {R"({"notOperator":0})", false, " NOT "},
      {R"({"unknownKind":5})", true, ""},
      {R"({})", true, ""},
      {R"({"group":{"severity":3,"operator":0}})", true, "(Severity = 3)"},
      // Missing constant and operator: zero and equal.
      {R"({"eventId":"x"})", true, "EventId = 0"},
      {R"({"timeStamp":5,"operator":3})", true, "TimeRaised > 5"},
      // Values convert: a text constant and an operator given as text.
      {R"({"eventId":"12","operator":"1"})", true, "EventId <> 12"},
  };
  for (const Case& c : cases) {
    MvEventFilter* f = FilterFromJson(c.json);
    // Starts as the opposite of the expected value, so Validate must really set it.
    bool valid = !c.valid;
    f->Validate(valid);
    EXPECT_EQ(valid, c.valid) << c.json;
    EXPECT_EQ(Sql(f), c.sql) << c.json;
    f->MvRelease();
  }
  // A group read from a stream tests like its tree and takes nothing behind it.
  MvEventFilter* g = FilterFromJson(R"({"group":{"eventId":1,"operator":0}})");
  EventFields s;
  s.eventId = 1;
  EXPECT_TRUE(Passes(*g, MakeEvent(s)));
  // A group added with AddExpressionGroup accepts a following expression, as in BuildAll; a group
  // read from a stream answers with this error code.
  EXPECT_EQ(g->AddEventIdExpression(2, MvEqual), static_cast<int32_t>(0x98110712));
  g->MvRelease();
}

TEST(FilterStream, DeepFiltersAreRefused) {
  // Each NOT adds one level and the innermost comparison one more, so nested(63) has 64 levels and
  // nested(64) has 65.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"notOperator":)";
    s += R"({"eventId":1,"operator":0})";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
  };
  // 63 NOT items around a comparison: 64 levels, accepted.
  MvEventFilter* ok = FilterFromJson(nested(63));
  EXPECT_NE(ok->Root(), nullptr);
  ok->MvRelease();
  // One more level, or a hundred thousand, is refused: the filter stays empty, the reader stops.
  for (int depth : {64, 100000}) {
    std::string text = nested(depth);
    auto* f = new MvEventFilter();
    f->MvAddRef();
    MvJsonStreamReader r(text.c_str());
    // A refusal must show in three places: the return value, the empty tree and the error state of
    // the reader.
    EXPECT_FALSE(f->Serialize(&r));
    EXPECT_EQ(f->Root(), nullptr);
    EXPECT_TRUE(r.HasError());
    f->MvRelease();
  }
  // The same in the binary form, inside subscriber settings.
  MvEventFilter* deep = FilterFromJson(nested(63));
  std::string bytes = WriteBinary([&](IMvStreamWriter& w) {
    w.StartObject();
    w.Key("filter");
    // Writes {"filter":{"notOperator":...}} by hand, because a filter this deep is put together
    // here from its parts rather than read.
    w.StartObject(), w.Key("notOperator");
    deep->Serialize(&w);
    w.EndObject();
    w.EndObject();
  });
  deep->MvRelease();
  auto* settings = new MvAdsNotificationSettings();
  settings->MvAddRef();
  MvBinaryStreamReader r(bytes.data(), bytes.size());
  EXPECT_FALSE(settings->Serialize(&r));
  EXPECT_TRUE(r.HasError());
  // The settings have created a filter object by the time the read fails, so GetFilter is not
  // null, but its tree is empty.
  ASSERT_NE(settings->GetFilter(), nullptr);
  EXPECT_EQ(static_cast<MvEventFilter*>(settings->GetFilter())->Root(), nullptr);
  settings->MvRelease();
}

// Checks which keys set which property, then that both written forms read back to the same JSON
// text.
TEST(FilterStream, SettingsKeysAndRoundTrip) {
  struct Case {
    const char* json;
    // Only preloadTranslations3 turns preloading on; the two other spellings mark the protocol as
    // unsupported. Keys are expected in a fixed order: in the last case the unknown key "other"
    // stands in the way, and the preload key behind it has no effect.
    bool preload, without, unsupported, filter;
  } cases[] = {
      {"{}", false, false, false, false},
      {R"({"preloadTranslations3":true})", true, false, false, false},
      {R"({"preloadTranslations2":true})", false, false, true, false},
      {R"({"preloadTranslations":true,"preloadTranslations3":true})", true, false, true, false},
      {R"({"withoutNotification":true,"filter":{"eventId":1,"operator":0},"preloadTranslations3":true})",
       true, true, false, true},
      {R"({"withoutNotification":true,"other":1,"preloadTranslations3":true})", false, true, false,
       false},
  };
  for (const Case& c : cases) {
    auto* s = new MvAdsNotificationSettings();
    void* itf = nullptr;
    // The query on a new object takes its first reference, which the MvRelease at the end of the
    // loop gives back.
    ASSERT_EQ(s->MvQueryInterface(IID_IMvAdsNotificationSettings, &itf), 0);
    MvJsonStreamReader r(c.json);
    s->Serialize(&r);
    EXPECT_EQ(s->GetPreloadTranslations(), c.preload) << c.json;
    EXPECT_EQ(s->GetWithoutNotification(), c.without) << c.json;
    EXPECT_EQ(s->GetUnsupportedProtocol(), c.unsupported) << c.json;
    EXPECT_EQ(s->GetFilter() != nullptr, c.filter) << c.json;
    if (c.filter) {
      EXPECT_EQ(static_cast<MvEventFilter*>(s->GetFilter())->Size(), 0u);
      // Size is 0 for a filter that was read, so two events are used to show that the tree is
      // there: id 1 passes and id 2 does not.
      EventFields e;
      e.eventId = 1;
      EXPECT_TRUE(Passes(*s->GetFilter(), MakeEvent(e)));
      e.eventId = 2;
      EXPECT_FALSE(Passes(*s->GetFilter(), MakeEvent(e)));
    }
    // Both forms read back to the same settings.
    std::string json = Json(*s);
    std::string bin = Binary(*s);
    auto* back = new MvAdsNotificationSettings();
    back->MvAddRef();
    MvBinaryStreamReader br(bin.data(), bin.size());
    EXPECT_TRUE(back->Serialize(&br));
    EXPECT_EQ(Json(*back), json);
    back->MvRelease();
    s->MvRelease();
  }
  // Written keys in their order; an empty filter is written as an empty object and reads back.
  auto* s = new MvAdsNotificationSettings();
  s->MvAddRef();
  MvEventFilter* empty = new MvEventFilter();
  empty->MvAddRef();
  EXPECT_EQ(s->AddFilter(empty), 0);
  // The settings keep the filter after this release, since it is written below.
  empty->MvRelease();
  // A null filter is refused with E_POINTER, and the one added before stays in place. The flags
  // are at their defaults and are not written.
  EXPECT_EQ(s->AddFilter(nullptr), static_cast<int32_t>(0x80004003));
  EXPECT_EQ(Json(*s), std::string(R"({"filter":{}})") + '\0');
  MvJsonStreamReader r(R"({"filter":{}})");
  // This reads into settings that already hold a filter.
  EXPECT_TRUE(s->Serialize(&r));
  EXPECT_NE(s->GetFilter(), nullptr);
  EXPECT_FALSE(r.HasError());
  s->MvRelease();
}

TEST(FilterStream, SettingsValidation) {
  auto* s = new MvAdsNotificationSettings();
  s->MvAddRef();
  bool valid = false;
  IMvValidationResult* res = nullptr;
  EXPECT_EQ(s->Validate(valid, &res), 0);
  EXPECT_TRUE(valid);
  EXPECT_STREQ(res->GetDescriptionData(), "Valid");
  char buf[8];
  // GetDescription takes the buffer size in size and reports through it. With 4 bytes it stores
  // "Val" and a terminator and returns 24. With a null buffer it returns 0 and sets size to 6, for
  // five letters and the terminator. A real buffer with size 0 is an error.
  uint32_t size = 4;
  EXPECT_EQ(res->GetDescription(buf, size), 24);
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(buf, "Val");
  size = 0;
  EXPECT_EQ(res->GetDescription(nullptr, size), 0);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(res->GetDescription(buf, size), 0);
  EXPECT_STREQ(buf, "Valid");
  size = 0;
  EXPECT_EQ(res->GetDescription(buf, size), static_cast<int32_t>(0x98110705));
  // Each result handed out by Validate is a reference that the caller releases.
  res->MvRelease();

  MvJsonStreamReader r(R"({"filter":{"logicalOperator":1,"left":{"eventId":1,"operator":0}}})");
  s->Serialize(&r);
  // Validate returns 0 for invalid settings as well; the verdict is in the flag and in the result
  // object. The filter is invalid because its OR has no right operand.
  EXPECT_EQ(s->Validate(valid, &res), 0);
  EXPECT_FALSE(valid);
  bool v = true;
  res->IsValid(v);
  EXPECT_FALSE(v);
  EXPECT_STREQ(res->GetDescriptionData(), "Filter settings are invalid!");
  res->MvRelease();
  // The result object is optional, so a caller that wants only the flag may pass null.
  EXPECT_EQ(s->Validate(valid, nullptr), 0);

  MvValidationResult empty("", true);
  size = 0;
  EXPECT_EQ(empty.GetDescription(buf, size), static_cast<int32_t>(0x98110705));
  // Here size shrinks from 3 to 1, the terminator alone, so it reports the bytes used when the
  // text fits.
  size = 3;
  EXPECT_EQ(empty.GetDescription(buf, size), 0);
  EXPECT_EQ(size, 1u);
  // Starts as a non-null value, so the check below shows that a refused query clears the pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(s->MvQueryInterface(IID_IMvUnknown, &out), static_cast<int32_t>(0x9811071A));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(s->MvQueryInterface(IID_IMvValidation, &out), 0);
  // The successful query added a second reference, so two releases are needed and the last one
  // must return 0.
  s->MvRelease();
  EXPECT_EQ(s->MvRelease(), 0u);
}

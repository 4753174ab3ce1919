// Event filter object: building by precedence, refusals, the item limit, validation, cloning,
// groups and interface lookup.
#include <gtest/gtest.h>

#include <functional>

#include "EventTestUtil.h"
#include "eventlogger/filters/MvEventFilter.h"

using namespace MvEventLoggerCommon;
using namespace MvTest;

namespace {

// The cast is needed because the code has its top bit set and does not fit a positive int32_t; as
// a result code it is negative, which marks a failure.
constexpr int32_t kInvalidState = static_cast<int32_t>(0x98110712);
constexpr int32_t kFull = static_cast<int32_t>(0x98110716);

// Holds one reference for the length of a scope, so the filter is given back even when an ASSERT
// leaves the test early.
struct Filter {
  Filter() : f(new MvEventFilter()) { f->MvAddRef(); }
  ~Filter() { f->MvRelease(); }
  MvEventFilter* operator->() { return f; }
  MvEventFilter* f;
};

EventRecord Ev(uint32_t id, int16_t severity) {
  EventFields s;
  s.eventId = id;
  s.severity = severity;
  return MakeEvent(s);
}

// Events (id, severity) for id 1-3 and severity 0-4, as a string of 0/1 in that order.
std::string Matches(MvEventFilter* f) {
  // The character for an event is at (id - 1) * 5 + severity, so id 2 with severity 3 is at index
  // 8. The expected strings are split into one literal of five per id.
  std::string out;
  for (uint32_t id = 1; id <= 3; ++id)
    for (int16_t sev = 0; sev <= 4; ++sev) out += Passes(*f, Ev(id, sev)) ? '1' : '0';
  return out;
}

}  // namespace

// AND binds tighter than OR: "id1 OR id2 AND sev3" passes every severity of id 1 but just severity
// 3 of id 2, where a left-to-right reading would give "00010" for both. The refused cases also
// show that the failing step leaves the filter as it was, since their matches are those of the
// steps before it.
TEST(FilterBuild, PrecedenceOfNotAndOr) {
  using Step = std::function<int32_t(MvEventFilter*)>;
  // Each step is a closure that returns the result code of its call, so a table row can list a
  // whole build and the loop can check every call.
  auto id = [](uint32_t v) {
    return Step([v](MvEventFilter* f) { return f->AddEventIdExpression(v, MvEqual); });
  };
  auto sev = [](int16_t v) {
    return Step(
        [v](MvEventFilter* f) { return f->AddSeverityExpression(MvEventSeverity(v), MvEqual); });
  };
  Step And = [](MvEventFilter* f) { return f->AddLogicalOperator(MvAnd); };
  Step Or = [](MvEventFilter* f) { return f->AddLogicalOperator(MvOr); };
  Step Not = [](MvEventFilter* f) { return f->AddNotOperator(); };
  // An empty matches string skips the match check; the two cases that use it end with an operator
  // still waiting for its operand.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int32_t lastResult;
    std::string matches;  // ids 1..3 x severities 0..4
  } cases[] = {
      {"id1 OR id2 AND sev3",
       {id(1), Or, id(2), And, sev(3)},
       0,
       "11111"
       "00010"
       "00000"},
      {"id1 AND sev3 OR id2",
       {id(1), And, sev(3), Or, id(2)},
       0,
       "00010"
       "11111"
       "00000"},
      {"id1 sev3 (implied AND)",
       {id(1), sev(3)},
       0,
       "00010"
       "00000"
       "00000"},
      {"id1 AND NOT sev3",
       {id(1), And, Not, sev(3)},
       0,
       "11101"
       "00000"
       "00000"},
      {"NOT id1",
       {Not, id(1)},
       0,
       "00000"
       "11111"
       "11111"},
      {"NOT id1 OR id2",
       {Not, id(1), Or, id(2)},
       0,
       "00000"
       "11111"
       "11111"},
      {"operator first",
       {And},
       kInvalidState,
       "11111"
       "11111"
       "11111"},
      {"NOT NOT id1", {Not, Not, id(1)}, kInvalidState, ""},
      {"id1 AND NOT sev2 OR",
       {id(1), And, Not, sev(2), Or},
       kInvalidState,
       "11011"
       "00000"
       "00000"},
      {"id1 OR NOT sev2 AND",
       {id(1), Or, Not, sev(2), And},
       kInvalidState,
       "11111"
       "11011"
       "11011"},
      {"id1 AND NOT sev2 id3",
       {id(1), And, Not, sev(2), id(3)},
       kInvalidState,
       "11011"
       "00000"
       "00000"},
      {"NOT id1 id2",
       {Not, id(1), id(2)},
       kInvalidState,
       "00000"
       "11111"
       "11111"},
      {"id1 OR OR", {id(1), Or, Or}, kInvalidState, ""},
  };
  for (const Case& c : cases) {
    Filter f;
    int32_t last = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      last = c.steps[i](f.f);
      // Only the last step may be refused. So in "NOT NOT id1" the second NOT must still be
      // accepted, and the refusal comes at the expression behind it.
      if (i + 1 < c.steps.size()) {
        ASSERT_EQ(last, 0) << c.name << " step " << i;
      }
    }
    EXPECT_EQ(last, c.lastResult) << c.name;
    if (!c.matches.empty()) {
      EXPECT_EQ(Matches(f.f), c.matches) << c.name;
    }
  }
}

TEST(FilterBuild, ValidationAndEmptyFilter) {
  Filter f;
  bool valid = false;
  EXPECT_EQ(f->Validate(valid), 0);
  EXPECT_TRUE(valid);
  EXPECT_EQ(Matches(f.f), std::string(15, '1'));
  // An OR without its right side makes the filter invalid, though both calls are allowed on the
  // way to a complete one.
  f->AddEventIdExpression(1, MvEqual);
  f->AddLogicalOperator(MvOr);
  f->Validate(valid);
  EXPECT_FALSE(valid);
  EXPECT_EQ(f->AddLogicalOperator(MvAnd), kInvalidState);  // behind an incomplete operator
  // Clear must drop the waiting OR as well, otherwise the filter would stay invalid with no items
  // in it.
  f->Clear();
  EXPECT_EQ(f->Size(), 0u);
  f->Validate(valid);
  EXPECT_TRUE(valid);
}

TEST(FilterBuild, CountsAtMost256Items) {
  Filter f;
  for (int i = 0; i < 127; ++i) {
    // Operators count as items, the implied ones too: 127 expressions and 126 ANDs make 253. An
    // explicit AND, a NOT and one more expression then land exactly on 256.
    ASSERT_EQ(f->AddEventIdExpression(1, MvNotEqual), 0) << i;  // each but the first adds an AND
  }
  EXPECT_EQ(f->Size(), 253u);
  EXPECT_EQ(f->AddLogicalOperator(MvAnd), 0);
  EXPECT_EQ(f->AddNotOperator(), 0);
  EXPECT_EQ(f->AddEventIdExpression(2, MvEqual), 0);  // the 256th
  EXPECT_EQ(f->Size(), 256u);
  // The limit is reported ahead of the state: an expression directly behind a NOT operand gives
  // kInvalidState in a filter with room, but kFull here.
  EXPECT_EQ(f->AddEventIdExpression(3, MvEqual), kFull);
  EXPECT_EQ(f->AddLogicalOperator(MvOr), kFull);
  EXPECT_EQ(Matches(f.f),
            "00000"
            "00000"
            "11111");  // unchanged: id != 1 AND NOT id = 2
  EXPECT_EQ(f->Clear(), 0);
  EXPECT_EQ(f->AddEventIdExpression(2, MvEqual), 0);
  EXPECT_EQ(f->Size(), 1u);
}

TEST(FilterBuild, CloneTestsAlikeWithCountZero) {
  Filter f;
  // (cleared > 500 AND state = On) OR NOT severity < 3
  ASSERT_EQ(f->AddTimeStampExpression(MvTimeCleared, 500, MvGreater), 0);
  // No operator is added before this expression, so it joins the time stamp by the implied AND.
  ASSERT_EQ(f->AddJsonAttributeExpression("/state", "On", MvStrEqual), 0);
  ASSERT_EQ(f->AddLogicalOperator(MvOr), 0);
  ASSERT_EQ(f->AddNotOperator(), 0);
  ASSERT_EQ(f->AddSeverityExpression(MvSeverityError, MvLess), 0);
  IMvEventFilterCommon* copy = nullptr;
  ASSERT_EQ(f->Clone(&copy), 0);
  auto* c = static_cast<MvEventFilter*>(copy);
  // The count is not carried over to the copy, though its expressions are, as the equal matches
  // show.
  EXPECT_EQ(c->Size(), 0u);
  EXPECT_EQ(Matches(c), Matches(f.f));
  EventFields s;
  s.eventId = 2;
  // Severity 2 makes NOT severity < 3 false, so the result rests on the left side alone: 600 > 500
  // holds, and the state decides.
  s.severity = 2;
  s.timeCleared = 600;
  s.json = "{\"state\":\"On\"}";
  EXPECT_TRUE(Passes(*c, MakeEvent(s)));
  s.json = "{\"state\":\"Off\"}";
  EXPECT_FALSE(Passes(*c, MakeEvent(s)));
  // Clone hands its caller the sole reference, so this release brings the count to 0.
  EXPECT_EQ(c->MvRelease(), 0u);
  // 0x80004003 is E_POINTER.
  EXPECT_EQ(f->Clone(nullptr), static_cast<int32_t>(0x80004003));
}

TEST(FilterBuild, Groups) {
  // A group from an empty filter is valid and matches everything.
  Filter empty, f;
  ASSERT_EQ(f->AddExpressionGroup(empty.f), 0);
  bool valid = false;
  f->Validate(valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(Matches(f.f), std::string(15, '1'));

  // (id1 OR id2) AND sev3
  Filter inner, g;
  inner->AddEventIdExpression(1, MvEqual);
  inner->AddLogicalOperator(MvOr);
  inner->AddEventIdExpression(2, MvEqual);
  // The group is tested as one operand, so severity 3 applies to both ids. The same steps without
  // a group would let every severity of id 1 pass.
  g->AddExpressionGroup(inner.f);
  g->AddLogicalOperator(MvAnd);
  g->AddSeverityExpression(MvSeverityError, MvEqual);
  EXPECT_EQ(Matches(g.f),
            "00010"
            "00010"
            "00000");

  // A group from a null filter is not valid, fails its test and takes nothing behind it.
  Filter n;
  // The call itself succeeds; the missing filter shows up later, in Validate and Execute and in
  // the refusal of the next item.
  EXPECT_EQ(n->AddExpressionGroup(nullptr), 0);
  n->Validate(valid);
  EXPECT_FALSE(valid);
  bool result = true;
  EXPECT_EQ(n->Execute(Ev(1, 1).get(), nullptr, result), kInvalidState);
  EXPECT_EQ(n->AddEventIdExpression(1, MvEqual), kInvalidState);
}

TEST(FilterBuild, InterfacesAndArguments) {
  Filter f;
  // Starts as a non-null value so that the check below proves a failed lookup writes null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->MvQueryInterface(IID_IMvUnknown, &out), static_cast<int32_t>(0x9811071A));
  EXPECT_EQ(out, nullptr);
  for (const _GUID* iid :
       {&IID_IMvEventFilterCommon, &IID_IMvEventFilterCommand, &IID_IMvStreamSerializable}) {
    ASSERT_EQ(f->MvQueryInterface(*iid, &out), 0);
    EXPECT_NE(out, nullptr);
    // A successful lookup adds a reference, making two, so releasing it must leave the one held by
    // Filter.
    EXPECT_EQ(f->MvRelease(), 1u);
  }
  // A path that is not empty has to start like a JSON Pointer; "state" lacks the slash, and the
  // refused expression adds no item.
  EXPECT_EQ(f->AddJsonAttributeExpression("state", "x", MvStrEqual),
            static_cast<int32_t>(0x98110706));
  EXPECT_EQ(f->Size(), 0u);
  // A null value is accepted with MvStrIsNull, and an empty or null path is no error either.
  EXPECT_EQ(f->AddJsonAttributeExpression("", nullptr, MvStrIsNull), 0);
  EXPECT_EQ(f->AddJsonAttributeExpression(nullptr, "x", MvStrNotEqual), 0);

  // A NOT item rejects a null event; a comparison item too.
  Filter n;
  n->AddNotOperator();
  n->AddEventIdExpression(1, MvEqual);
  bool r = false;
  EXPECT_EQ(n->Execute(nullptr, nullptr, r), static_cast<int32_t>(0x80004003));
}

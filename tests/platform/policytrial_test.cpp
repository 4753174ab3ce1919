// The choice between the default and the batch scheduling policy from trials of both: the batch
// policy is kept only where it carried clearly more work, a change of the work during a trial is
// no reason to change, a plainly worse policy is given up early, and the trial follows its
// timetable.
#include <gtest/gtest.h>

#include "platform/OsUserPolicyTrial.h"

namespace {

using P = COsPolicyTrial;

// Drives one trial from `now` to its decision, the work growing by `rate(policy, step)` units per
// second until each of its steps (0: the time kept; 1: the kept policy counted; 2 to 4: the other
// one tried, settling, up to the look and the rest of its count; 5 and 6: the kept one again,
// settling and counted; a tried policy given up at the look takes one step less). Returns the
// policy kept after it; *triedNs: how long the trial ran the other policy.
template <typename Rate>
P::Policy RunTrial(P& t, int64_t& now, uint64_t& work, Rate rate, int64_t* triedNs = nullptr) {
  P::Policy kept = t.Current();
  int step = 0;
  if (triedNs != nullptr) *triedNs = 0;
  do {
    int64_t next = t.NextStepAt();
    work += static_cast<uint64_t>(rate(t.Current(), step) * static_cast<double>(next - now) / 1e9);
    if (triedNs != nullptr && t.Current() != kept) *triedNs += next - now;
    now = next;
    t.Step(now, work);
    ++step;
  } while (t.InTrial());
  return t.Current();
}

P::Policy RunTrial(P& t, int64_t& now, uint64_t& work, double batchRate, double defaultRate) {
  return RunTrial(t, now, work,
                  [&](P::Policy p, int) { return p == P::kBatch ? batchRate : defaultRate; });
}

TEST(PolicyTrial, KeepsTheBatchPolicyOnlyWhereItCarriesATenthMore) {
  struct Case {
    double batch, other;  // units per second under each policy
    P::Policy kept;
  } cases[] = {
      {400000, 100000, P::kBatch},    // batching gathers the work of many connections
      {100000, 400000, P::kDefault},  // busy programs hold the processors: waits are only delays
      {105000, 100000, P::kDefault},  // a tie: the default policy lets a woken thread run at once
      {120000, 100000, P::kBatch},   {1000, 0, P::kDefault},  // too little work to tell anything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.batch) + " against " + std::to_string(c.other));
    int64_t now = 1000;
    uint64_t work = 0;
    P t(now);
    EXPECT_EQ(t.Current(), P::kDefault);
    EXPECT_EQ(t.NextStepAt(), now + P::kKeepNs);
    EXPECT_EQ(RunTrial(t, now, work, c.batch, c.other), c.kept);
    // The next trial, from the kept policy, comes to the same.
    EXPECT_EQ(RunTrial(t, now, work, c.batch, c.other), c.kept);
  }
}

TEST(PolicyTrial, ALoadThatStartsOrStopsDuringATrialChangesNothing) {
  // The same rate under both policies; the load starts during the first count of the kept
  // policy, or stops during its last one (steps 1, 3 and 5 are the counts). One of the kept
  // policy's counts saw the load as the tried one's did.
  struct Case {
    const char* what;
    double first, last;
  } cases[] = {{"starts", 20000, 200000}, {"stops", 200000, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (P::Policy kept : {P::kDefault, P::kBatch}) {
      int64_t now = 0;
      uint64_t work = 0;
      P t(now);
      if (kept == P::kBatch) {
        ASSERT_EQ(RunTrial(t, now, work, 400000, 100000), P::kBatch);
      }
      // From the batch policy the tried default policy must carry as much as batch's best count
      // less a tenth: the load is the same, so it does.
      auto rate = [&](P::Policy, int s) { return s <= 1 ? c.first : s >= 5 ? c.last : 200000.0; };
      EXPECT_EQ(RunTrial(t, now, work, rate), P::kDefault) << "kept " << kept;
    }
  }
}

TEST(PolicyTrial, APlainlyWorsePolicyIsGivenUpAtTheLook) {
  // From each kept policy the other is tried at a rate against the kept one's: below half it is
  // given up after the look, at or above half (or where the kept count saw too little work to
  // judge) it is counted in full.
  struct Case {
    P::Policy kept;
    double kept_rate, tried_rate;
    bool given_up;
    P::Policy chosen;
  } cases[] = {
      // alone: under the default policy every frame costs a thread switch
      {P::kBatch, 400000, 100000, true, P::kBatch},
      // beside busy programs: the batch policy waits for their slices
      {P::kDefault, 100000, 20000, true, P::kDefault},
      {P::kDefault, 100000, 60000, false, P::kDefault},  // not plainly worse
      {P::kDefault, 1000, 0, false, P::kDefault},  // too little work to judge by: 50 units in 50 ms
      {P::kDefault, 100000, 400000, false, P::kBatch},  // better
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kept_rate) + " then " + std::to_string(c.tried_rate));
    int64_t now = 0;
    uint64_t work = 0;
    P t(now);
    if (c.kept == P::kBatch) {
      ASSERT_EQ(RunTrial(t, now, work, 400000, 100000), P::kBatch);
    }
    int64_t tried = 0;
    auto rate = [&](P::Policy p, int) { return p == c.kept ? c.kept_rate : c.tried_rate; };
    P::Policy chosen = RunTrial(t, now, work, rate, &tried);
    EXPECT_EQ(tried, P::kSettleNs + (c.given_up ? P::kLookNs : P::kCountNs));
    EXPECT_EQ(chosen, c.chosen);
  }
}

TEST(PolicyTrial, TrialsThatKeepThePolicyComeLessOftenAndAChangeBringsThemBack) {
  int64_t now = 0;
  uint64_t work = 0;
  P t(now);
  EXPECT_EQ(t.NextStepAt(), P::kKeepNs);
  // Trials that keep the default policy: the time kept doubles, up to the longest.
  for (int64_t keep : {2 * P::kKeepNs, 4 * P::kKeepNs, P::kLongestKeepNs, P::kLongestKeepNs}) {
    EXPECT_EQ(RunTrial(t, now, work, 100000, 300000), P::kDefault);
    EXPECT_EQ(t.NextStepAt(), now + keep);
  }
  // A change: the next trial comes at the shortest time again, and then later.
  EXPECT_EQ(RunTrial(t, now, work, 300000, 100000), P::kBatch);
  EXPECT_EQ(t.NextStepAt(), now + P::kKeepNs);
  EXPECT_EQ(RunTrial(t, now, work, 300000, 100000), P::kBatch);
  EXPECT_EQ(t.NextStepAt(), now + 2 * P::kKeepNs);
}

TEST(PolicyTrial, StepsBeforeTheirTimeChangeNothing) {
  int64_t now = 0;
  P t(now);
  for (int64_t at : {int64_t{1}, P::kKeepNs / 2, P::kKeepNs - 1})
    EXPECT_EQ(t.Step(at, 1000000), P::kDefault);
  EXPECT_EQ(t.NextStepAt(), P::kKeepNs);
  // Late steps (no work came for a while) are taken when they come, rated over the time passed.
  t.Step(5 * P::kKeepNs, 0);
  EXPECT_EQ(t.NextStepAt(), 5 * P::kKeepNs + P::kCountNs);
  EXPECT_EQ(t.Step(5 * P::kKeepNs + P::kCountNs, 1000), P::kBatch);  // the trial begins
}

}  // namespace

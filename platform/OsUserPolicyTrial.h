// The choice between the default scheduling policy and the batch policy for the threads of a
// process that carry its work (see OsUserThreadPreferThroughput): the process keeps one policy
// for all of them and now and then tries the other (less often while trials keep it), and keeps
// the batch policy only while it carries clearly more work per second than the default one. A
// trial counts the work under the kept policy, the other one, and the kept one again, and
// credits each policy with its best count, so that a load that starts or stops during the trial
// is no reason to change; a tried policy that plainly carries less is given up early. Pure
// logic: the caller brings the time and the work counted so far and applies the policy it is told.
#pragma once

#include <cstdint>

class COsPolicyTrial {
 public:
  enum Policy { kDefault, kBatch };

  // How long a policy is kept before the next trial, how long the work is counted under each
  // policy of a trial, and how long the threads settle after a change before counting starts.
  // After a trial that keeps the policy the next one comes twice as late, up to kLongestKeepNs;
  // after one that changes it, kKeepNs after it again.
  static constexpr int64_t kKeepNs = 500 * 1000 * 1000LL;
  static constexpr int64_t kLongestKeepNs = 2000 * 1000 * 1000LL;
  static constexpr int64_t kCountNs = 50 * 1000 * 1000LL;
  static constexpr int64_t kSettleNs = 5 * 1000 * 1000LL;
  // A look at the tried policy's count after kLookNs: where it carried less than kGiveUp times
  // the kept policy's first count (of at least kLeastWork units), the trial goes back at once;
  // the batch policy could not win it, and a clearly worse policy costs every answer meanwhile.
  static constexpr int64_t kLookNs = 10 * 1000 * 1000LL;
  static constexpr double kGiveUp = 0.5;
  // The batch policy is kept only where it carried at least this much more work per second than
  // the default one, and at least kLeastWork units in its count: on a tie the default policy,
  // under which a woken thread gets its processor at once, is the better one.
  static constexpr double kBatchGain = 1.1;
  static constexpr uint64_t kLeastWork = 64;

  // Starts under the default policy at `now`; the first trial comes after kKeepNs.
  explicit COsPolicyTrial(int64_t now);

  // Takes the time and the work counted so far (a total that only grows); returns the policy the
  // threads must run under from now on. Calls before NextStepAt() change nothing.
  Policy Step(int64_t now, uint64_t work);
  int64_t NextStepAt() const { return m_next; }
  Policy Current() const { return m_current; }
  bool InTrial() const { return m_phase != kKeeping; }

 private:
  enum Phase {
    kKeeping,
    kCountingKept,
    kSettlingTrial,
    kCountingTrial,  // until the look
    kCountingTrialRest,
    kSettlingBack,
    kCountingBack
  };
  Phase m_phase = kKeeping;
  Policy m_kept = kDefault;     // the policy kept between trials
  Policy m_current = kDefault;  // the policy the threads run under now
  int64_t m_next;
  int64_t m_keep = kKeepNs;  // how long the policy is kept after this trial
  int64_t m_countFrom = 0;   // start of the current count
  uint64_t m_workFrom = 0;
  // Units per second counted in this trial under the kept policy (before and after the other
  // one) and under the other one.
  double m_before = 0, m_tried = 0;
  uint64_t m_triedWork = 0;
  double Rate(int64_t now, uint64_t work) const;
  static uint64_t CountOf(double rate);
  void Count(int64_t now, uint64_t work, Phase phase);
  void EndTried(int64_t now, uint64_t work);
};

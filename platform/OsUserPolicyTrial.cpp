// The trial of the default and the batch scheduling policy (see OsUserPolicyTrial.h).
#include "platform/OsUserPolicyTrial.h"

#include <algorithm>

COsPolicyTrial::COsPolicyTrial(int64_t now) : m_next(now + kKeepNs) {}

double COsPolicyTrial::Rate(int64_t now, uint64_t work) const {
  return now > m_countFrom
             ? static_cast<double>(work - m_workFrom) * 1e9 / static_cast<double>(now - m_countFrom)
             : 0;
}

// The units a count of kCountNs holds at `rate` units per second.
uint64_t COsPolicyTrial::CountOf(double rate) {
  return static_cast<uint64_t>(rate * static_cast<double>(kCountNs) / 1e9);
}

void COsPolicyTrial::Count(int64_t now, uint64_t work, Phase phase) {
  m_phase = phase;
  m_countFrom = now;
  m_workFrom = work;
  m_next = now + kCountNs;
}

// Ends the count of the tried policy; then the kept one again.
void COsPolicyTrial::EndTried(int64_t now, uint64_t work) {
  m_tried = Rate(now, work);
  m_triedWork = work - m_workFrom;
  m_current = m_kept;
  m_phase = kSettlingBack;
  m_next = now + kSettleNs;
}

COsPolicyTrial::Policy COsPolicyTrial::Step(int64_t now, uint64_t work) {
  if (now < m_next) return m_current;
  switch (m_phase) {
    case kKeeping: Count(now, work, kCountingKept); break;
    case kCountingKept:  // then the other policy
      m_before = Rate(now, work);
      m_current = m_kept == kBatch ? kDefault : kBatch;
      m_phase = kSettlingTrial;
      m_next = now + kSettleNs;
      break;
    case kSettlingTrial:
      Count(now, work, kCountingTrial);
      m_next = now + kLookNs;
      break;
    case kCountingTrial:  // the look: give a plainly worse policy up
      if (CountOf(m_before) >= kLeastWork && Rate(now, work) < kGiveUp * m_before) {
        EndTried(now, work);
      } else {
        m_phase = kCountingTrialRest;
        m_next = m_countFrom + kCountNs;
      }
      break;
    case kCountingTrialRest: EndTried(now, work); break;
    case kSettlingBack: Count(now, work, kCountingBack); break;
    case kCountingBack: {
      // Each policy is credited with its best count: where the load started or stopped during the
      // trial, one of the kept policy's counts still saw it as the tried one did.
      double kept = std::max(m_before, Rate(now, work));
      bool batchTried = m_kept == kDefault;
      double batch = batchTried ? m_tried : kept, other = batchTried ? kept : m_tried;
      uint64_t batchWork = batchTried ? m_triedWork : CountOf(kept);
      Policy chosen = batchWork >= kLeastWork && batch > kBatchGain * other ? kBatch : kDefault;
      m_keep = chosen != m_kept ? kKeepNs : std::min(2 * m_keep, kLongestKeepNs);
      m_kept = m_current = chosen;
      m_phase = kKeeping;
      m_next = now + m_keep;
      break;
    }
  }
  return m_current;
}

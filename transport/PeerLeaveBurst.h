// CPeerLeaveBurst: when the memory that peers of one kind used goes back to the system. What a
// peer that has left used lies free in the heaps, partly between blocks still in use, where the
// heaps do not give it back by themselves. Once a burst of such peers has come and at most half
// of the most there were since the last time remain, a round of giving back is due; the owner
// asks for it with OsUserHeapReturnFreedSoon, so that peers which leave together cost one round,
// not one each, and a single peer that comes and goes among many costs none.
//
// Not locked: the owner's lock over its list of these peers guards it.
#pragma once

#include <cstddef>

class CPeerLeaveBurst {
 public:
  // Fewer peers than this at their most are no burst.
  static constexpr size_t kBurst = 16;

  // A peer has joined; `present` is how many there are now.
  void Joined(size_t present) {
    if (present > m_peak) m_peak = present;
  }
  // A peer has left; `present` is how many remain. True when a round of giving back is due.
  bool Left(size_t present) {
    // Once a burst has begun to leave, down to its last peer.
    const bool burst = m_peak >= kBurst || m_returning;
    if (!burst || present * 2 > m_peak) return false;
    m_peak = present;
    m_returning = present != 0;
    return true;
  }

 private:
  size_t m_peak = 0;         // the most peers there were since the last round
  bool m_returning = false;  // a burst is leaving
};

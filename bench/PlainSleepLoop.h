// The plain equivalent of a 1-ms cyclic thread, shared by the tick and the cycle benchmarks: a
// clock_nanosleep(TIMER_ABSTIME) loop on CLOCK_MONOTONIC, and the clock reading both take their
// times with.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

inline int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

// Sleeps `cycles` times to deadlines `periodNs` apart, the first one a period from now, and
// appends each wake-up time to `times` and its lateness (wake-up minus deadline) to `late`
// (either may be null). A deadline already passed is not skipped: the loop catches up.
inline void PlainSleepLoop(int cycles, int64_t periodNs, std::vector<int64_t>* times,
                           std::vector<int64_t>* late) {
  int64_t deadline = MonotonicNs() + periodNs;
  for (int i = 0; i < cycles; ++i) {
    timespec ts{static_cast<time_t>(deadline / 1000000000),
                static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
    int64_t now = MonotonicNs();
    if (times) times->push_back(now);
    if (late) late->push_back(now - deadline);
    deadline += periodNs;
  }
}

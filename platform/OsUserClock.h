// The monotonic clock that deadlines of the system are taken from (OsUserGetTickCount reads it),
// the waits on such deadlines, and a test clock: while a test runs one, the clock stands still
// until the test advances it, and a wait through OsUserWaitFor ends when its condition holds or
// the test clock has passed its deadline. Outside tests a wait is the condition variable's own
// timed wait and a reading costs one relaxed load more than the monotonic clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// True while a test runs the test clock.
extern std::atomic<bool> gOsUserTestClockOn;
// Waits in progress on the test clock.
extern std::atomic<int> gOsUserTestClockWaits;

// Milliseconds of the monotonic clock, or of the test clock while one runs.
uint64_t OsUserClockMs();

// Starts the test clock at the monotonic clock's reading; it stands still until advanced.
void OsUserTestClockStart();
// Moves the test clock `ms` forward; waits whose deadline it passes end within about a
// millisecond.
void OsUserTestClockAdvance(uint64_t ms);
// Back to the monotonic clock.
void OsUserTestClockStop();
// Runs the test clock for the scope it lives in.
struct OsUserTestClockScope {
  OsUserTestClockScope() { OsUserTestClockStart(); }
  ~OsUserTestClockScope() { OsUserTestClockStop(); }
  OsUserTestClockScope(const OsUserTestClockScope&) = delete;
  OsUserTestClockScope& operator=(const OsUserTestClockScope&) = delete;
};
// How many threads wait on the test clock now (a test advances it once its waiter waits).
inline int OsUserTestClockWaits() { return gOsUserTestClockWaits.load(); }

// How often a wait on the test clock looks at it again (real time).
constexpr std::chrono::milliseconds kOsUserTestClockLook{1};

// Waits on `cv` (its mutex held in `lk`) until `pred` holds or `ms` milliseconds of the clock
// have passed; the result of `pred` at the end.
template <class Pred>
bool OsUserWaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint64_t ms,
                   Pred pred) {
  if (__builtin_expect(!gOsUserTestClockOn.load(std::memory_order_relaxed), 1))
    return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
  const uint64_t end = OsUserClockMs() + ms;
  bool met = pred();
  gOsUserTestClockWaits.fetch_add(1);
  while (!met && OsUserClockMs() < end) {
    cv.wait_for(lk, kOsUserTestClockLook);
    met = pred();
  }
  gOsUserTestClockWaits.fetch_sub(1);
  return met;
}

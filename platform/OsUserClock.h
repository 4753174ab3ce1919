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
// How many waits on the test clock end at or before `at` (clock milliseconds): a test that
// advances the clock to `at` first waits until the thread it drives has taken its deadline from
// the clock and waits on one that the advance passes.
int OsUserTestClockWaitsUntil(uint64_t at);
// How many waits on the test clock end exactly at `at`.
int OsUserTestClockWaitsAt(uint64_t at);

// Marks a wait on the test clock that ends at `at` for the scope it lives in (counted by
// OsUserTestClockWaits and OsUserTestClockWaitsUntil).
class OsUserTestClockWaiter {
 public:
  explicit OsUserTestClockWaiter(uint64_t at);
  ~OsUserTestClockWaiter();
  OsUserTestClockWaiter(const OsUserTestClockWaiter&) = delete;
  OsUserTestClockWaiter& operator=(const OsUserTestClockWaiter&) = delete;

 private:
  uint64_t m_at;
};

// How often a wait on the test clock looks at it again (real time).
constexpr std::chrono::milliseconds kOsUserTestClockLook{1};

// The wait of OsUserWaitUntil on the test clock: looks at `pred` and the clock every
// kOsUserTestClockLook.
template <class Pred>
bool OsUserTestClockWaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                              uint64_t at, Pred pred) {
  bool met = pred();
  OsUserTestClockWaiter waiter(at);
  while (!met && OsUserClockMs() < at) {
    cv.wait_for(lk, kOsUserTestClockLook);
    met = pred();
  }
  return met;
}

// Waits on `cv` (its mutex held in `lk`) until `pred` holds or the clock reaches `at`
// (milliseconds of OsUserClockMs); the result of `pred` at the end. A deadline taken from the
// clock before the wait is kept exactly, however long the thread took to get here.
template <class Pred>
bool OsUserWaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint64_t at,
                     Pred pred) {
  if (__builtin_expect(!gOsUserTestClockOn.load(std::memory_order_relaxed), 1)) {
    const uint64_t now = OsUserClockMs();
    return cv.wait_for(lk, std::chrono::milliseconds(at > now ? at - now : 0), pred);
  }
  return OsUserTestClockWaitUntil(cv, lk, at, pred);
}

// Waits on `cv` (its mutex held in `lk`) until `pred` holds or `ms` milliseconds of the clock
// have passed; the result of `pred` at the end.
template <class Pred>
bool OsUserWaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint64_t ms,
                   Pred pred) {
  if (__builtin_expect(!gOsUserTestClockOn.load(std::memory_order_relaxed), 1))
    return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
  return OsUserTestClockWaitUntil(cv, lk, OsUserClockMs() + ms, pred);
}

// The monotonic clock of the system's deadlines and the test clock that tests put in its place.
#include "platform/OsUserClock.h"

#include <ctime>
#include <iterator>
#include <mutex>
#include <set>

#include "platform/OsUserBase.h"

// Supplies millisecond time from either the monotonic clock or a counter that tests move, chosen
// by this flag on each reading. Waits on the test clock register their deadlines here, so a test
// can see who is waiting before it advances.
std::atomic<bool> gOsUserTestClockOn{false};
std::atomic<int> gOsUserTestClockWaits{0};

namespace {

std::atomic<uint64_t> gTestClockMs{0};

// The deadlines of the waits in progress on the test clock.
std::mutex gWaitsLock;  // guards gWaitEnds
std::multiset<uint64_t> gWaitEnds;

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

uint64_t OsUserClockMs() {
  if (__builtin_expect(gOsUserTestClockOn.load(std::memory_order_acquire), 0))
    return gTestClockMs.load(std::memory_order_acquire);
  return MonotonicMs();
}

void OsUserTestClockStart() {
  // Set before the flag, so a reader that sees the flag also sees a valid start time.
  gTestClockMs.store(MonotonicMs());
  gOsUserTestClockOn.store(true);
}

void OsUserTestClockAdvance(uint64_t ms) { gTestClockMs.fetch_add(ms); }

void OsUserTestClockStop() { gOsUserTestClockOn.store(false); }

OsUserTestClockWaiter::OsUserTestClockWaiter(uint64_t at) : m_at(at) {
  std::lock_guard<std::mutex> lk(gWaitsLock);
  gWaitEnds.insert(at);
  gOsUserTestClockWaits.fetch_add(1);
}

OsUserTestClockWaiter::~OsUserTestClockWaiter() {
  std::lock_guard<std::mutex> lk(gWaitsLock);
  gOsUserTestClockWaits.fetch_sub(1);
  // Erases through an iterator to remove one entry; erasing by value would also drop other waits
  // with the same deadline.
  gWaitEnds.erase(gWaitEnds.find(m_at));
}

int OsUserTestClockWaitsUntil(uint64_t at) {
  std::lock_guard<std::mutex> lk(gWaitsLock);
  // With deadlines 100, 200, 200 and 300, at = 200 gives 3.
  return static_cast<int>(std::distance(gWaitEnds.begin(), gWaitEnds.upper_bound(at)));
}

int OsUserTestClockWaitsAt(uint64_t at) {
  std::lock_guard<std::mutex> lk(gWaitsLock);
  return static_cast<int>(gWaitEnds.count(at));
}

DWORD OsUserGetTickCount() { return static_cast<DWORD>(OsUserClockMs()); }

// The monotonic clock of the system's deadlines and the test clock that tests put in its place.
#include "platform/OsUserClock.h"

#include <ctime>

#include "platform/OsUserBase.h"

std::atomic<bool> gOsUserTestClockOn{false};
std::atomic<int> gOsUserTestClockWaits{0};

namespace {

std::atomic<uint64_t> gTestClockMs{0};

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
  gTestClockMs.store(MonotonicMs());
  gOsUserTestClockOn.store(true);
}

void OsUserTestClockAdvance(uint64_t ms) { gTestClockMs.fetch_add(ms); }

void OsUserTestClockStop() { gOsUserTestClockOn.store(false); }

DWORD OsUserGetTickCount() { return static_cast<DWORD>(OsUserClockMs()); }

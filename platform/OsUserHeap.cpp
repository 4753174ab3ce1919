// The heap policy of the process over glibc's mallopt and malloc_trim (see OsUserHeap.h).
#include "platform/OsUserHeap.h"

#include <malloc.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;

// The pending round: when it is due, and whether a thread waits for it. Never destroyed, so that
// a waiting thread may outlive the process's static objects.
struct PendingReturn {
  std::mutex lock;  // guards due and waiting
  std::condition_variable changed;
  Clock::time_point due;
  bool waiting = false;
};

PendingReturn& Pending() {
  static PendingReturn* p = new PendingReturn;
  return *p;
}

void WaitAndReturn() {
  PendingReturn& p = Pending();
  std::unique_lock<std::mutex> lk(p.lock);
  for (;;) {
    // A later call moves the round further out.
    Clock::time_point due = p.due;
    if (p.changed.wait_until(lk, due, [&] { return p.due != due; })) continue;
    lk.unlock();
    malloc_trim(0);
    lk.lock();
    if (p.due == due) break;  // nothing was freed since the round was asked for
  }
  p.waiting = false;
}
}  // namespace

bool OsUserHeapKeepFreedBlocks(size_t largestBlock) {
  // Room for the allocator's own header and a little slack above the largest block.
  size_t mmapThreshold = largestBlock + 64 * 1024;
  if (mmapThreshold > static_cast<size_t>(INT_MAX)) return false;
  // Either setting turns off glibc's own adjustment of both, so both are set.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThreshold)) == 1 &&
         mallopt(M_TRIM_THRESHOLD, static_cast<int>(OS_USER_HEAP_KEPT_TOP)) == 1 &&
         mallopt(M_MXFAST, 0) == 1;
}

void OsUserHeapReturnFreed() { malloc_trim(0); }

void OsUserHeapReturnFreedSoon(unsigned quietMs) {
  PendingReturn& p = Pending();
  {
    std::lock_guard<std::mutex> lk(p.lock);
    p.due = Clock::now() + std::chrono::milliseconds(quietMs);
    if (p.waiting) {
      p.changed.notify_all();
      return;
    }
    p.waiting = true;
    try {
      std::thread(WaitAndReturn).detach();
      return;
    } catch (...) {
      p.waiting = false;
    }
  }
  malloc_trim(0);  // no thread to wait with: at once
}

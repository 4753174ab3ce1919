// Wake-up descriptors over eventfd, and the wait on a descriptor and a wake-up descriptor.
#include "platform/OsUserWakeFd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/OsUserClock.h"

// Non-blocking, so that draining a descriptor nobody has signalled returns at once instead of
// hanging; close-on-exec keeps it out of programs this process starts.
int OsUserWakeFdCreate() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Each write adds 1 to the eventfd counter, so signals sent before a drain merge into one wake-up.
void OsUserWakeFdSignal(int wakeFd) {
  if (wakeFd < 0) return;
  uint64_t one = 1;
  ssize_t n;
  do {
    n = write(wakeFd, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

void OsUserWakeFdDrain(int wakeFd) {
  if (wakeFd < 0) return;
  uint64_t value;
  ssize_t n;
  do {
    // One read takes the whole counter and resets it to zero, however many signals came before.
    n = read(wakeFd, &value, sizeof(value));
  } while (n < 0 && errno == EINTR);
}

void OsUserWakeFdClose(int wakeFd) {
  if (wakeFd >= 0) close(wakeFd);
}

int OsUserWaitDescriptor(int fd, int wakeFd, int ms, bool forWrite) {
  using Clock = std::chrono::steady_clock;
  // Fixed once before the loop, so repeated interruptions cannot stretch the wait. With ms 100 and
  // a signal after 30 ms, the next poll gets at most 70.
  auto end = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  pollfd p[2] = {{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                 {wakeFd, POLLIN, 0}};
  nfds_t count = wakeFd >= 0 ? 2 : 1;
  int wait = ms;
  for (;;) {
    int n = poll(p, count, wait);
    if (n > 0) {
      if (count == 2 && p[1].revents) return OS_WAIT_FD_WOKEN;
      return OS_WAIT_FD_READY;
    }
    if (n == 0) return OS_WAIT_FD_TIMEOUT;
    if (errno != EINTR) return OS_WAIT_FD_ERROR;
    if (ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return OS_WAIT_FD_TIMEOUT;
      wait = static_cast<int>(left.count());
    }
  }
}

int OsUserWaitDescriptorOnClock(int fd, int wakeFd, int ms, bool forWrite) {
  // Zero and negative limits have no deadline to measure, so they go straight to the plain wait.
  if (ms <= 0 || __builtin_expect(!gOsUserTestClockOn.load(std::memory_order_relaxed), 1))
    return OsUserWaitDescriptor(fd, wakeFd, ms, forWrite);
  const uint64_t at = OsUserClockMs() + static_cast<uint64_t>(ms);
  OsUserTestClockWaiter waiter(at);
  const int slice = static_cast<int>(kOsUserTestClockLook.count());
  for (;;) {
    int w = OsUserWaitDescriptor(fd, wakeFd, slice, forWrite);
    // A slice that merely runs out ends the wait only when the test clock has reached the
    // deadline; ready, woken and error results return at once.
    if (w != OS_WAIT_FD_TIMEOUT || OsUserClockMs() >= at) return w;
  }
}

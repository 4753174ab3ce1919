// The fault-injection countdowns (see OsUserFault.h) and the write, fsync and allocation calls
// that consult them.
#include "platform/OsUserFault.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

struct Countdown {
  std::atomic<unsigned long> left{0};
  std::atomic<int> error{0};
  std::atomic<bool> fired{false};
};

Countdown gFaults[OS_FAULT_KINDS];

}  // namespace

std::atomic<unsigned> gOsUserFaultArmed{0};

void OsUserFaultArm(OsUserFaultKind kind, unsigned long countdown, int error) {
  Countdown& c = gFaults[kind];
  c.error.store(error);
  c.fired.store(false);
  c.left.store(countdown);
  if (countdown != 0)
    gOsUserFaultArmed.fetch_or(1u << kind);
  else
    gOsUserFaultArmed.fetch_and(~(1u << kind));
}

bool OsUserFaultDisarm(OsUserFaultKind kind) {
  Countdown& c = gFaults[kind];
  c.left.store(0);
  gOsUserFaultArmed.fetch_and(~(1u << kind));
  return c.fired.exchange(false);
}

bool OsUserFaultHit(OsUserFaultKind kind) {
  Countdown& c = gFaults[kind];
  unsigned long n = c.left.load(std::memory_order_relaxed);
  while (n != 0) {
    if (c.left.compare_exchange_weak(n, n - 1)) {
      if (n != 1) return false;
      c.fired.store(true);
      errno = c.error.load();
      return true;
    }
  }
  return false;
}

bool OsUserWriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (OsUserFaultHit(OS_FAULT_WRITE)) return false;
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int OsUserSyncFile(int fd) {
  if (OsUserFaultHit(OS_FAULT_SYNC)) return -1;
  return ::fsync(fd);
}

void* OsUserFaultMalloc(size_t size) {
  if (OsUserFaultHit(OS_FAULT_ALLOC)) return nullptr;
  return std::malloc(size);
}

// Waits for a child process of a test to end, through a process handle: no polling, bounded.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

// True when the process `pid` has ended (it can be reaped then) within `ms` milliseconds; false
// when it still runs then or no handle could be had for it.
inline bool ProcessEndsWithin(pid_t pid, int ms) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd end{fd, POLLIN, 0};
  int ready = poll(&end, 1, ms < 0 ? 0 : ms);
  close(fd);
  return ready == 1;
}

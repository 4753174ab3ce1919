// Waits for a child process of a test, or threads of any process, to end, through process and
// thread handles: no polling, bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL  // a handle of one thread, readable once that thread has ended
#endif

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

// True when each of the threads `tids` has ended within `ms` milliseconds, each watched through a
// thread handle of its own (Linux 6.9 and later); false when one still runs then, or when no
// handle could be had for a thread that had not ended yet.
inline bool ThreadsEndWithin(const std::vector<pid_t>& tids, int ms) {
  std::vector<pollfd> running;
  bool watched = true;
  for (pid_t t : tids) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, t, PIDFD_THREAD));
    if (fd >= 0)
      running.push_back({fd, POLLIN, 0});
    else if (errno != ESRCH)  // ESRCH: ended already
      watched = false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!running.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || poll(running.data(), running.size(), static_cast<int>(left)) <= 0) break;
    for (size_t i = running.size(); i-- > 0;)
      if (running[i].revents != 0) {
        close(running[i].fd);
        running.erase(running.begin() + static_cast<long>(i));
      }
  }
  for (const pollfd& p : running) close(p.fd);
  return watched && running.empty();
}

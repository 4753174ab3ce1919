// Waits for a child process of a test, or threads of any process, to end, through process and
// thread handles: no polling, bounded; and lists the threads and descriptors of this process.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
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

// The entries of a directory of /proc, such as the threads (/proc/self/task) or the descriptors
// (/proc/self/fd) of this process.
inline std::set<std::string> ProcEntries(const char* dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir);
  if (!d) return names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.insert(e->d_name);
  closedir(d);
  return names;
}

// The threads of this process that are not among `before` (ProcEntries("/proc/self/task")).
inline std::vector<pid_t> ThreadsBeyond(const std::set<std::string>& before) {
  std::vector<pid_t> added;
  for (const std::string& t : ProcEntries("/proc/self/task"))
    if (!before.count(t)) added.push_back(static_cast<pid_t>(std::stoi(t)));
  return added;
}

// This process's descriptors of sockets, each as "<descriptor> socket:[<inode>]". Other
// descriptors come and go with threads that outlive a test's step (a thread's statistics file,
// opened at its first look), a socket stays only where something still holds it.
inline std::set<std::string> SocketDescriptors() {
  std::set<std::string> sockets;
  for (const std::string& d : ProcEntries("/proc/self/fd")) {
    char target[128] = {};
    ssize_t n = readlink(("/proc/self/fd/" + d).c_str(), target, sizeof target - 1);
    if (n > 7 && std::string(target, 7) == "socket:") sockets.insert(d + " " + target);
  }
  return sockets;
}

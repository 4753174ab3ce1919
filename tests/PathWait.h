// Waits for a change that shows at a path (a file a child creates in a directory, a program a
// child starts, what a daemon or broker writes into its folder): the condition is looked at again
// each time inotify reports one of the events `mask` on `path`, and not after the bound. No
// polling.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

// The changes of the files in a folder: one created, written, closed after writing, moved in,
// deleted, or its attributes changed.
constexpr uint32_t kFolderChanges =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;

// True once `done()` holds; false when it does not within `ms` milliseconds, or when `path`
// cannot be watched and `done()` does not hold at once.
template <class Pred>
bool WaitAtPath(const std::string& path, uint32_t mask, Pred done, int ms) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  bool watched = fd >= 0 && inotify_add_watch(fd, path.c_str(), mask) >= 0;
  // The watch is in place before the first look: a change after that look is reported.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool held = done();
  while (!held && watched) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    alignas(inotify_event) char events[4096];
    while (read(fd, events, sizeof events) > 0) {
    }
    held = done();
  }
  if (fd >= 0) close(fd);
  return held || done();
}

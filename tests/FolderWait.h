// Waits for what another process writes into a folder (a pid file, a socket file, a log line),
// through the folder's change notices instead of looking again after a pause: bounded.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string>

// True once `holds()` is true, within `ms` milliseconds. It is looked at once and then again after
// each change in the folder `dir` (a file in it created, written, closed, moved in or deleted);
// false when it still does not hold after `ms`, or when the folder cannot be watched and it does
// not hold at once.
template <class Holds>
bool MvFolderChangesUntil(const std::string& dir, int ms, Holds holds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watch comes first, so that no change between the look and the wait is missed.
  if (watch >= 0 && inotify_add_watch(watch, dir.c_str(),
                                      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                          IN_DELETE | IN_ATTRIB) < 0) {
    close(watch);
    watch = -1;
  }
  bool held;
  while (!(held = holds()) && watch >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    pollfd changed{watch, POLLIN, 0};
    if (left <= 0 || poll(&changed, 1, static_cast<int>(left)) != 1) {
      held = holds();  // a last look at the end of the bound
      break;
    }
    alignas(inotify_event) char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
  }
  if (watch >= 0) close(watch);
  return held;
}

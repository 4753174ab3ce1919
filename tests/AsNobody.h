// Runs a piece of a test as another user of this machine: a child process that drops to the user
// and group nobody (65534, no supplementary groups) before it runs the piece. Only root can do
// that; tests check geteuid() first and skip otherwise.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "ProcessEnd.h"

constexpr uid_t kNobody = 65534;

// The piece's result (0-255) as the child's exit status; -1 when the child could not be made or
// could not drop its rights, or did not end within ms (it is killed then).
inline int RunAsNobody(const std::function<int()>& piece, int ms = 20000) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(255);
    _exit(piece() & 0xFF);
  }
  if (!ProcessEndsWithin(pid, ms)) kill(pid, SIGKILL);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  int code = WEXITSTATUS(status);
  return code == 255 ? -1 : code;
}

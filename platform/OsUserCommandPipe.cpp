// Program output through a pipe, with fork and execve. Reaping of other children is held back
// while the program runs, so that its own wait always collects it.
#include "platform/OsUserCommandPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "platform/OsUserBase.h"
#include "platform/OsUserCondition.h"
#include "platform/OsUserProcess.h"

namespace {

std::mutex g_toolLock;  // guards g_toolPath
std::string g_toolPath;
constexpr const char* kDefaultTool = "/usr/local/bin/MvSysExe.exe";

}  // namespace

void OsUserSetSysToolPath(const char* path) {
  std::lock_guard<std::mutex> lk(g_toolLock);
  g_toolPath = path ? path : "";
}

std::string OsUserGetSysToolPath() {
  std::lock_guard<std::mutex> lk(g_toolLock);
  return g_toolPath.empty() ? kDefaultTool : g_toolPath;
}

int OsUserReadCommandOutput(const char* path, const char* const* argv, std::string& output,
                            size_t pieceSize, size_t maxBytes, DWORD timeoutMs) {
  output.clear();
  if (!path || pieceSize == 0) return OS_PIPE_NO_START;
  // Everything the child needs is built before the fork: after it only async-signal-safe calls.
  std::vector<std::string> words;
  for (const char* const* a = argv; a && *a; ++a) words.emplace_back(*a);
  if (words.empty()) words.emplace_back(path);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  std::string program = path;
  char* envp[] = {nullptr};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return OS_PIPE_NO_START;
  OsUserBlockRemoveProcessZombies();
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    OsUserUnblockRemoveProcessZombies();
    return OS_PIPE_NO_START;
  }
  if (child == 0) {
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(1);
    if (close_range(3, ~0u, 0) != 0) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    }
    execve(program.c_str(), args.data(), envp);
    _exit(1);
  }
  close(fds[1]);

  uint64_t start = OsUserMonotonicMs();
  bool timedOut = false;
  std::vector<char> piece(pieceSize);
  for (;;) {
    DWORD left = OsUserTimeLeft(timeoutMs, OsUserMonotonicMs() - start);
    if (left == 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = read(fds[0], piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = maxBytes > output.size() ? maxBytes - output.size() : 0;
    output.append(piece.data(), static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  }
  close(fds[0]);
  // A program may close its output before it ends: it gets the rest of the time.
  int status;
  pid_t r;
  while (!timedOut && (r = waitpid(child, &status, WNOHANG)) != child) {
    if (r < 0 && errno != EINTR) break;
    if (OsUserTimeLeft(timeoutMs, OsUserMonotonicMs() - start) == 0)
      timedOut = true;
    else
      OsUserSleep(1);
  }
  if (timedOut) {
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  OsUserUnblockRemoveProcessZombies();
  return timedOut ? OS_PIPE_TIMED_OUT : OS_PIPE_OK;
}

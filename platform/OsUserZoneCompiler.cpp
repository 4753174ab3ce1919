// The zic run of the zone installation: the program is started with an argument vector (no
// shell) and an empty environment, and polled until it ends or the wait is over; a compiler that
// does not end in time is killed and collected.
#include "platform/OsUserZoneCompiler.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

bool OsUserRunZoneCompiler(const std::string& zic, const std::string& zoneinfoDir,
                           const std::string& source, DWORD waitMs) {
  std::string a0 = zic, a1 = "-b", a2 = "fat", a3 = "-d", a4 = zoneinfoDir, a5 = source;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid;
  if (posix_spawn(&pid, zic.c_str(), nullptr, nullptr, argv, envp) != 0) return false;
  const int64_t end = NowMs() + waitMs;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return false;
    if (NowMs() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    usleep(1000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Child processes: launcher, process calls and reaping (see OsUserProcess.h).
#include "platform/OsUserProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/OsUserBase.h"
#include "platform/OsUserCommandLine.h"
#include "platform/OsUserCondition.h"

namespace {

// Process-wide reaping state: while any launch or terminate waits for its own child, reaping
// of arbitrary children is deferred, so that the waiter always collects its own child.
class CWaitProcessHandler {
 public:
  static CWaitProcessHandler& Get() {
    static CWaitProcessHandler h;
    return h;
  }
  void Block() {
    pthread_mutex_lock(&mutex_);
    ++blocks_;
    pthread_mutex_unlock(&mutex_);
  }
  void Unblock() {
    pthread_mutex_lock(&mutex_);
    if (blocks_ > 0 && --blocks_ == 0 && pending_) {
      pending_ = false;
      ReapAll();
    }
    pthread_mutex_unlock(&mutex_);
  }
  void Remove() {
    pthread_mutex_lock(&mutex_);
    if (blocks_ > 0)
      pending_ = true;
    else
      ReapAll();
    pthread_mutex_unlock(&mutex_);
  }

 private:
  static void ReapAll() {
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;  // guards blocks_ and pending_
  int blocks_ = 0;
  bool pending_ = false;
};

std::atomic<DWORD> g_terminateGraceMs{5000};

// Waits up to `ms` for the child `pid` to end and reaps it. With a pid descriptor the wait
// blocks in poll; without one it polls waitpid in 1 ms steps. False on time-out or error.
bool ReapWithin(pid_t pid, int pidfd, DWORD ms, int* status) {
  uint64_t start = OsUserMonotonicMs();
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    DWORD left = OsUserTimeLeft(ms, OsUserMonotonicMs() - start);
    if (left == 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    } else {
      OsUserSleep(1);
    }
  }
}

// Starts `path` with `argv`, an empty environment, every descriptor from 3 up closed and `dir`
// (empty: the caller's) as working directory. A failure to enter the directory or to execute the
// program reaches the caller as the error of posix_spawn: 0, or that errno (also set in errno).
int Spawn(const std::string& path, char* const* argv, const std::string& dir, pid_t* child) {
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return errno = rc;
  rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  char* envp[] = {nullptr};
  if (rc == 0) rc = posix_spawn(child, path.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) errno = rc;
  return rc;
}

// True when the shell text is one simple command: no unquoted list, pipeline, background,
// subshell or command substitution (an '&' of a redirection such as 2>&1 is allowed).
bool IsSimpleCommand(const std::string& text) {
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      ++i;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      if (c == '`' || (c == '$' && i + 1 < text.size() && text[i + 1] == '(')) return false;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '&') {
      if (i == 0 || (text[i - 1] != '>' && text[i - 1] != '<')) return false;
    } else if (c == ';' || c == '|' || c == '(' || c == ')' || c == '`' || c == '\n') {
      return false;
    }
  }
  return quote == 0;
}

// The launcher's result for a failed spawn: the process could not be made, or it could not
// start the program.
int SpawnFailure(int error) {
  return error == EAGAIN || error == ENOMEM ? OS_LAUNCH_NO_FORK : OS_LAUNCH_FAILED;
}

// Launches `program` (one word, not yet resolved) with the shell command text `rest` after it.
int Launch(std::string program, const std::string& rest, LPCSTR workDir, LONG waitMs,
           LPDWORD exitCode, pid_t* pid) {
  if (program.empty()) {
    errno = ENOENT;
    return OS_LAUNCH_NOT_FOUND;
  }
  bool hasDir = workDir != nullptr && workDir[0] != '\0';
  if (hasDir && program.find('/') == std::string::npos) {
    std::string dir = workDir;
    if (dir.back() != '/') dir += '/';
    program = dir + program;
  }
  char* resolved = realpath(program.c_str(), nullptr);
  if (resolved == nullptr) return OS_LAUNCH_NOT_FOUND;
  std::string path = resolved;
  free(resolved);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return OS_LAUNCH_NOT_FOUND;
  // Only a file can be executed; the shell would report anything else after the start.
  if (!S_ISREG(st.st_mode)) {
    errno = EACCES;
    return OS_LAUNCH_FAILED;
  }
  if (access(path.c_str(), X_OK) != 0) return OS_LAUNCH_FAILED;

  // The shell runs the command: the resolved program, quoted as one word, and the rest as given.
  // A single simple command replaces the shell (as the controller's shell does by itself), so
  // that the child's id is the program's and signals to it reach the program.
  std::string command = OsUserQuoteCommandWord(path) + rest;
  if (IsSimpleCommand(command)) command = "exec " + command;
  std::string shell = "/bin/sh", dashC = "-c";
  char* argv[] = {shell.data(), dashC.data(), command.data(), nullptr};

  bool wait = waitMs > 0;
  CWaitProcessHandler& handler = CWaitProcessHandler::Get();
  if (wait) handler.Block();
  pid_t child = 0;
  int error = Spawn(shell, argv, hasDir ? workDir : "", &child);
  if (error != 0) {
    if (wait) handler.Unblock();
    return SpawnFailure(error);
  }
  if (pid != nullptr) *pid = child;

  if (!wait) {
    if (exitCode != nullptr) *exitCode = 0;
    return OS_LAUNCH_OK;
  }
  int status = 0;
  bool ended = false;
  uint64_t start = OsUserMonotonicMs();
  for (;;) {
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) {
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (OsUserMonotonicMs() - start > static_cast<uint64_t>(waitMs)) break;
    OsUserSleep(1);
  }
  handler.Unblock();
  if (!ended || !WIFEXITED(status)) return OS_LAUNCH_FAILED;
  if (exitCode != nullptr) *exitCode = static_cast<DWORD>(WEXITSTATUS(status));
  return OS_LAUNCH_OK;
}

}  // namespace

int OsUserLaunchProcessInternal(LPCSTR commandLine, LPCSTR workDir, int unused, LONG waitMs,
                                LPDWORD exitCode, pid_t* pid) {
  if (commandLine == nullptr) {
    errno = EINVAL;
    return OS_LAUNCH_NOT_FOUND;
  }
  // The program is the command line up to its first blank; the rest goes to the shell as given.
  std::string line = commandLine;
  size_t blank = line.find(' ');
  if (blank == std::string::npos) blank = line.size();
  return Launch(line.substr(0, blank), line.substr(blank), workDir, waitMs, exitCode, pid);
}

int OsUserLaunchProcess(LPCSTR commandLine, LONG waitMs, LPDWORD exitCode) {
  return OsUserLaunchProcessInternal(commandLine, nullptr, 0, waitMs, exitCode, nullptr);
}

int OsUserLaunchProcessEx(LPCSTR program, LPCSTR workDir, LPCSTR arguments, int unused, LONG waitMs,
                          LPDWORD exitCode) {
  if (program == nullptr) {
    errno = EINVAL;
    return OS_LAUNCH_NOT_FOUND;
  }
  std::string path;
  for (const char* p = program; *p != '\0'; ++p) {
    char c = *p == '\\' ? '/' : *p;
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path += c;
  }
  // The program stays one word, blanks in its path included.
  std::string rest;
  if (arguments != nullptr) {
    rest = " ";
    rest += arguments;
  }
  return Launch(path, rest, workDir, waitMs, exitCode, nullptr);
}

int OsUserCreateProcess(LPCSTR commandLine, LPCSTR workDir, _OS_USER_PROC_INFO* procInfo) {
  if (procInfo == nullptr) return OS_LAUNCH_NOT_FOUND;
  memset(procInfo, 0, sizeof(*procInfo));
  pid_t child = 0;
  int r = OsUserLaunchProcessInternal(commandLine, workDir, 0, 0, nullptr, &child);
  if (r != OS_LAUNCH_OK) return r;
  procInfo->dwProcessId = static_cast<DWORD>(child);
  return OS_LAUNCH_OK;
}

int OsUserTerminateProcess(_OS_USER_PROC_INFO* procInfo, DWORD exitCode) {
  if (procInfo == nullptr) return 2;
  DWORD id = procInfo->dwProcessId;
  if (id == 0 || id > static_cast<DWORD>(INT_MAX)) {  // never a group or every process
    errno = ESRCH;
    return 1;
  }
  pid_t pid = static_cast<pid_t>(id);
  CWaitProcessHandler& handler = CWaitProcessHandler::Get();
  // While reaping is blocked an unreaped child keeps its id, so the id cannot be reused
  // between this check and the signal.
  handler.Block();
  siginfo_t si{};
  if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    handler.Unblock();  // not an unreaped child of this process: signal nothing
    return 1;
  }
  int status = 0;
  bool ended;
  if (si.si_pid == pid) {  // ended already; only the reaping is left
    ended = waitpid(pid, &status, 0) == pid;
  } else {
    // The pid descriptor only lets the wait below block instead of polling.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    DWORD grace = g_terminateGraceMs.load();
    ended = kill(pid, SIGTERM) == 0 && ReapWithin(pid, pidfd, grace, &status);
    if (!ended && kill(pid, SIGKILL) == 0) ended = ReapWithin(pid, pidfd, grace, &status);
    if (pidfd >= 0) close(pidfd);
  }
  handler.Unblock();
  return ended ? 0 : 1;
}

int OsUserReleaseProcessHandle(_OS_USER_PROC_INFO* procInfo) { return 0; }

void OsUserSetTerminateGraceMs(DWORD ms) { g_terminateGraceMs = ms; }

void OsUserRemoveProcessZombies() { CWaitProcessHandler::Get().Remove(); }
void OsUserBlockRemoveProcessZombies() { CWaitProcessHandler::Get().Block(); }
void OsUserUnblockRemoveProcessZombies() { CWaitProcessHandler::Get().Unblock(); }

int OsUserSpawnProcess(LPCSTR path, const char* const* argv, LPCSTR workDir, pid_t* pid) {
  std::vector<std::string> words;
  for (const char* const* a = argv; a && *a; ++a) words.emplace_back(*a);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t child = 0;
  int error = Spawn(path ? path : "", args.data(), workDir ? workDir : "", &child);
  if (error != 0) return SpawnFailure(error);
  if (pid != nullptr) *pid = child;
  return OS_LAUNCH_OK;
}

bool OsUserChildHasEnded(pid_t pid) {
  if (pid <= 0) return true;
  CWaitProcessHandler& handler = CWaitProcessHandler::Get();
  handler.Block();
  siginfo_t si{};
  bool ended;
  if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    ended = true;  // reaped elsewhere already
  } else if (si.si_pid == pid) {
    int status;
    waitpid(pid, &status, 0);
    ended = true;
  } else {
    ended = false;
  }
  handler.Unblock();
  return ended;
}

bool OsUserSignalChild(pid_t pid, int sig) {
  if (pid <= 0) return false;
  CWaitProcessHandler& handler = CWaitProcessHandler::Get();
  // While reaping is blocked an unreaped child keeps its id.
  handler.Block();
  siginfo_t si{};
  bool sent = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              kill(pid, sig) == 0;
  handler.Unblock();
  return sent;
}

uint64_t OsUserRaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

uint64_t OsUserDescriptorsInUse() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return UINT64_MAX;
  uint64_t count = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the directory's own descriptor
}

bool OsUserDescriptorRoomForClient(size_t heldByClient) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return true;
  uint64_t limit = lim.rlim_cur;
  uint64_t reserve = limit / 8 < 32 ? 32 : limit / 8 > 512 ? 512 : limit / 8;
  uint64_t inUse = OsUserDescriptorsInUse();
  if (inUse >= limit) return false;
  uint64_t free = limit - inUse;
  return free > reserve || (heldByClient < 4 && free > reserve / 4);
}

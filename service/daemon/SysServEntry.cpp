// The process side of MvSystemService (see SysServEntry.h). Signal handlers only store to the
// variables below and write one byte to the self-pipe; the main loop reads them after every wake.
#include "service/daemon/SysServEntry.h"

#include <err.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

#include "ams/registry/MvRegistry.h"
#include "platform/OsUserSysCall.h"
#include "service/kernel/MvPeLdr.h"
#include "sysutil/syslog/MvLogSyslog.h"

namespace Service {
namespace {

// Element 0 is the read end and element 1 the write end; -1 means not open, which WakeLoop and
// CloseSignalPipe test for.
int g_sigPipe[2] = {-1, -1};
// The handlers run on whichever thread of the daemon the kernel picks, and the main loop reads
// the flags on its own: atomics shared between threads, not only between a handler and its thread.
std::atomic<int> g_bStop{0};
std::atomic<int> g_sigStopAction{0};
std::atomic<int> g_bChildSignal{0};
// A handler can interrupt the very thread that is using one of these variables; an atomic built on
// a lock could then deadlock, so the build refuses it.
static_assert(std::atomic<int>::is_always_lock_free);
// The last mode-change signal and its sender in one word, (pid << 32) | signal, so that the loop
// never sees the signal of one sender with the pid of another.
std::atomic<uint64_t> g_sigAction{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// Runs inside signal handlers, so it is limited to write(), which is async-signal-safe. errno is
// restored because the interrupted code may be about to read it. The result of write() is ignored:
// when the non-blocking pipe is full, the unread bytes already wake the loop.
void WakeLoop() {
  int fd = g_sigPipe[1];
  if (fd < 0) return;
  int saved = errno;
  char one = 1;
  (void)!write(fd, &one, 1);
  errno = saved;
}

// The flags are stored before the wake-up byte is written, so a loop woken by that byte finds them
// set.
void OnStop(int sig, siginfo_t*, void*) {
  g_bStop = 1;
  g_sigStopAction = sig;
  WakeLoop();
}

void OnModeChange(int sig, siginfo_t* info, void*) {
  uint32_t pid = info ? static_cast<uint32_t>(info->si_pid) : 0;
  // For example, pid 1234 (0x4D2) sending signal 10 is stored as 0x000004D20000000A. A second
  // signal before TakeModeSignal runs replaces the first.
  g_sigAction.store((static_cast<uint64_t>(pid) << 32) | static_cast<uint32_t>(sig));
  WakeLoop();
}

void OnChild(int, siginfo_t*, void*) {
  // A flag, not a count: several children ending close together can show up as a single true from
  // TakeChildSignal.
  g_bChildSignal = 1;
  WakeLoop();
}

using Handler = void (*)(int, siginfo_t*, void*);
const std::map<int, Handler> g_signals = {{SIGQUIT, OnStop},
                                          {SIGTERM, OnStop},
                                          {SIGCHLD, OnChild},
                                          {SIGUSR1, OnModeChange},
                                          {SIGUSR2, OnModeChange}};

// Holds four %s, so usage() must pass the program name four times.
const char kUsage[] =
    "\nUSAGE:\n%s [-f <hex_flags>] [-v] [-i <netid>] [-p <pidfile>]\n\nOPTIONS:\n-c <pidfile> "
    "Signal to the %s daemon, identified by the <pidfile> to switch to CONFIG mode.\n-f "
    "<hex_flags> Additional flags used by the daemon mode.\n-i <netid> Set the AmsNetId for the "
    "%s daemon.\n-p <pidfile> Enables daemon mode.\n-r <pidfile> Signal to the %s daemon, "
    "identified by the <pidfile> to switch to RUN mode.\n-v Show version information and "
    "exit.\n--registry-root-dir <directory> Set registry root directory to <directory>.\n";

// Reads the current flags first so that adding O_NONBLOCK keeps the others. Each text must contain
// exactly one %s, for the strerror message.
bool SetNonBlocking(int fd, const char* getText, const char* setText) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) {
    Log(3, getText, strerror(errno));
    return false;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    Log(3, setText, strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

void Log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  mv_log_vsyslog(level, format, ap);
  va_end(ap);
}

// Fills Options, with one side effect outside it: the registry root is set during parsing. Options
// that select another mode (-c, -r, -v or an unknown one) return at once, so whatever follows them
// is not parsed.
Options ParseOptions(int argc, char** argv) {
  Options o;
  // 'R' is only the code returned for the long option; it is missing from the short option string,
  // so "-R" ends in the usage case.
  static const option kLong[] = {{"registry-root-dir", required_argument, nullptr, 'R'},
                                 {nullptr, 0, nullptr, 0}};
  optind = 0;  // full re-initialisation, so that the parser can run more than once
  int c;
  while ((c = getopt_long(argc, argv, "c:f:i:p:r:v", kLong, nullptr)) != -1) {
    switch (c) {
      case 'R':
        if (optarg && *optarg) RegistrySetRootDir(optarg);
        break;
      // Base 16 with or without a prefix: "1F" and "0x1F" both give 31, and text without hex
      // digits gives 0.
      case 'f': o.flags = static_cast<uint32_t>(strtoul(optarg, nullptr, 16)); break;
      case 'i': o.netId = optarg; break;
      case 'p': o.pidFile = optarg; break;
      case 'c':
      case 'r':
        o.clientFile = optarg;
        // Must agree with the usage text: -c (CONFIG) sends SIGUSR2, -r (RUN) sends SIGUSR1.
        o.clientSignal = c == 'c' ? SIGUSR2 : SIGUSR1;
        return o;
      case 'v': o.version = true; return o;
      default: o.usage = true; return o;
    }
  }
  return o;
}

void usage(const char* program) {
  fprintf(stderr, kUsage, program, program, program, program);
  exit(1);
}

std::string MvOsSysPath() {
  static const char kInstalled[] = "/usr/local/bin/MvOsSys.dll";
  // The fallback is a bare file name whose existence is not checked here; a missing file shows up
  // when the module is loaded.
  return access(kInstalled, F_OK) == 0 ? kInstalled : "MvOsSys.dll";
}

// On failure desc carries the error text instead of the description and build is left untouched,
// so the caller must initialise build, as display_version does.
bool get_mvossys_version(char* desc, size_t descSize, char* build, size_t buildSize) {
  std::string path = MvOsSysPath();
  uint32_t status = 0;
  ExecModuleDef* module = MvLdrLoadModule(path.c_str(), status, nullptr, nullptr, nullptr, 8);
  if (!module) {
    snprintf(desc, descSize, "Error %d loading file %s!", static_cast<int>(status), path.c_str());
    return false;
  }
  MvLdrGetModuleFileDescription(module, desc, static_cast<uint32_t>(descSize));
  bool ok = false;
  if (const VS_FIXEDFILEINFO* info = MvLdrGetModuleFixedFileInfo(module)) {
    snprintf(build, buildSize, "%d.%d.%d.%d", (info->dwProductVersionMS >> 16) & 0xFF,
             info->dwProductVersionMS & 0xFF, (info->dwProductVersionLS >> 16) & 0xFFFF,
             info->dwProductVersionLS & 0xFFFF);
    ok = true;
  } else {
    snprintf(desc, descSize, "Getting module file info from %s failed!", path.c_str());
  }
  MvLdrFreeModule(module);
  return ok;
}

void display_version() {
  char desc[1024] = {}, build[1024] = {};
  bool ok = get_mvossys_version(desc, sizeof desc, build, sizeof build);
  printf("MvSystemService Version: %s\n", kProgramVersion);
  printf("MvOsSys Version: %s\n", desc);
  printf("Morvane Build: %s\n", build);
  exit(ok ? 0 : 1);
}

// Sends sig to the daemon named in the pid file and waits for the same signal to come back as the
// acknowledgement. Returns 0 once it arrives, and 1 on a bad pid, a failed send or a timeout.
int SignalDaemon(const std::string& pidFile, int sig, unsigned waitSeconds) {
  try {
    long long pid = 0;
    {
      // A missing file or one that doesn't start with a number leaves pid at 0, which the range
      // check below rejects.
      std::ifstream in(pidFile);
      in >> pid;
    }
    // Only a positive pid names one process: 0 and negative numbers would signal groups.
    if (pid <= 0 || pid > INT_MAX) {
      std::cerr << "Reading MvSystemService PID from '" << pidFile << "' failed\n";
      return 1;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // Blocked before kill(), because the answer may arrive before sigtimedwait is reached: a
    // blocked signal stays pending, while an unblocked SIGUSR1 or SIGUSR2 would by default end
    // this process.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (kill(static_cast<pid_t>(pid), sig) != 0) {
      std::cerr << "Sending '" << sig
                << "' to MvSystemService daemon failed with: " << strerror(errno) << "\n";
      return 1;
    }
    timespec wait{static_cast<time_t>(waitSeconds), 0};
    int got = sigtimedwait(&set, nullptr, &wait);
    if (got < 1) {
      std::cerr << "Waiting for MvSystemService daemon to acknowledge our mode change failed with: "
                << strerror(errno) << "\n";
      return 1;
    }
    if (got != sig) {
      std::cerr << "MvSystemService daemon acknowledged " << got << " but we expected " << sig
                << "\n";
      return 1;
    }
    return 0;
  } catch (...) {
    return 1;
  }
}

// Never returns null: errx prints the message and exits with status 1.
pidfh* open_pid_file(const char* path) {
  pidfh* h = pidfile_open(path, 0600, nullptr);
  if (!h) errx(1, "Cannot access '%s'\n", path);
  return h;
}

void install_signal_handler() {
  for (const auto& [sig, handler] : g_signals) {
    struct sigaction sa {};
    sa.sa_sigaction = handler;
    // Without SA_RESTART, a blocking call interrupted by a handler can fail with EINTR, which
    // callers have to expect.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) != 0) Log(1, "Installing signal handler for %d failed\n", sig);
  }
}

bool OpenSignalPipe() {
  int fds[2];
  if (pipe(fds) != 0) {
    Log(3, "Failed to create signal pipe: %s\n", strerror(errno));
    return false;
  }
  // Both ends must be non-blocking: the read end so that draining stops at an empty pipe, the
  // write end so that a handler never hangs on a full one.
  if (!SetNonBlocking(fds[0], "Failed to get flags for signal pipe read end: %s\n",
                      "Failed to set non-blocking mode for signal pipe read end: %s\n") ||
      !SetNonBlocking(fds[1], "Failed to get flags for signal pipe write end: %s\n",
                      "Failed to set non-blocking mode for signal pipe write end: %s\n")) {
    OsSys::close(fds[0]);
    OsSys::close(fds[1]);
    return false;
  }
  // Published only after both ends are set up, so a failure leaves the -1 values in place.
  g_sigPipe[0] = fds[0];
  g_sigPipe[1] = fds[1];
  return true;
}

void CloseSignalPipe() {
  for (int& fd : g_sigPipe) {
    if (fd != -1) OsSys::close(fd);
    fd = -1;
  }
}

int SignalPipeReadEnd() { return g_sigPipe[0]; }

// Returns after a wake-up byte, a timeout or an interrupted poll without telling which, so the
// caller checks the flags each time. The pipe is emptied before the flags are read; a signal
// arriving later writes a new byte and ends the next wait at once.
void WaitForSignal(int timeoutMs) {
  pollfd p{g_sigPipe[0], POLLIN, 0};
  if (OsSys::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return;
  char buf[256];
  for (;;) {
    ssize_t n = read(g_sigPipe[0], buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

// Stays true once set, unlike the Take functions below, which clear what they return.
bool StopRequested() { return g_bStop == 1; }
int StopSignal() { return g_sigStopAction; }

bool TakeChildSignal() { return g_bChildSignal.exchange(0) != 0; }

// Returns 0, with sender 0, when no mode change is pending; check the result before using sender,
// since kill() with pid 0 addresses the whole process group. The exchange reads and clears in one
// step, so a signal arriving meanwhile is kept for the next call.
int TakeModeSignal(pid_t& sender) {
  uint64_t v = g_sigAction.exchange(0);
  sender = static_cast<pid_t>(static_cast<uint32_t>(v >> 32));
  return static_cast<int>(v & 0xFFFFFFFFu);
}

}  // namespace Service

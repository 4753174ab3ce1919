// The daemon as a benchmark starts it, the way tools/run-daemon does: a temporary root with the
// registry file, the kernel image of the build linked in, the Boot, Target and socket
// directories, syslog lines to a datagram socket of the root; MvSystemService then detaches and
// boots the image through the in-process driver. Extra System-key values and a route file are
// the benchmark's own settings.
//
// Whatever ends the benchmark, the daemon ends with it: BenchGuardStart() forks a guard process
// first thing in main(); each root is announced to it through a pipe, and when the pipe closes
// (the benchmark returned, crashed or was killed) the guard stops any daemon still running in an
// announced root and removes the root.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchdaemon {

namespace fs = std::filesystem;

inline fs::path BuildDir() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}
inline fs::path Binary() { return BuildDir() / "service/MvSystemService"; }
inline fs::path Image() { return BuildDir() / "sim/mvossys/MvOsSys.dll"; }

inline int& GuardPipe() {
  static int fd = -1;
  return fd;
}

inline pid_t ReadPid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// True while pid runs the daemon's binary (a reused pid runs something else).
inline bool IsDaemon(pid_t pid) {
  if (pid <= 0) return false;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // A daemon whose binary was built anew while it ran shows the old one as deleted.
  return !ec && (exe == Binary() || exe.native() == Binary().native() + " (deleted)");
}

// SIGTERM, up to 10 s for the daemon to end, then SIGKILL. `reap`: the daemon is our child.
inline void StopPid(pid_t pid, bool reap) {
  if (!IsDaemon(pid)) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (reap ? waitpid(pid, nullptr, WNOHANG) == pid : !IsDaemon(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  if (reap) waitpid(pid, nullptr, 0);
}

// Hands a directory to the guard: removed (after its daemon is stopped) when the benchmark ends.
inline void GuardWatch(const std::string& root) {
  if (GuardPipe() < 0) return;
  std::string line = root + "\n";
  if (write(GuardPipe(), line.data(), line.size()) < 0) {
    // Without the guard the benchmark still stops what it started when it ends normally.
  }
}

inline void GuardMain(int in) {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) != 0)
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  size_t at = 0, nl;
  while ((nl = text.find('\n', at)) != std::string::npos) {
    fs::path root = text.substr(at, nl - at);
    at = nl + 1;
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    StopPid(ReadPid(root / "daemon.pid"), false);
    fs::remove_all(root, ec);
  }
}

// Call first in main(), before any thread exists.
inline void BenchGuardStart() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  pid_t guard = fork();
  if (guard == 0) {
    // A group of its own: a signal to the benchmark's process group must not end the guard.
    setpgid(0, 0);
    close(p[1]);
    GuardMain(p[0]);
    _exit(0);
  }
  close(p[0]);
  if (guard > 0)
    GuardPipe() = p[1];
  else
    close(p[1]);
  // The detached daemon becomes our child, so that its end can be waited for.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// True when nothing listens on TCP port `port` of this network namespace.
inline bool PortFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  const std::string& Root() const { return root_; }
  pid_t Pid() const { return pid_; }
  std::string UnixSocket() const { return root_ + "/sock/mvsyssrv.ams.sock"; }
  const std::string& Error() const { return error_; }

  // systemValues: extra <Value> elements of the System key; routes: StaticRoutes.xml's
  // RemoteConnections content. False (with Error()) when the daemon does not run.
  bool Start(const std::string& systemValues, const std::string& routes) {
    if (!fs::exists(Binary()) || !fs::exists(Image()))
      return Fail("the daemon or the kernel image is not built");
    // Clients connect to the fixed port: another daemon on it would be measured instead.
    if (!PortFree(48898))
      return Fail("TCP port 48898 is taken (another daemon?): run where it is free");
    char tmpl[] = "/tmp/mvbench-XXXXXX";
    if (!mkdtemp(tmpl)) return Fail("no temporary root");
    root_ = tmpl;
    GuardWatch(root_);
    for (const char* d : {"Boot", "Target", "sock"}) fs::create_directory(root_ + "/" + d);
    fs::create_symlink(Image(), root_ + "/MvOsSys.dll");
    std::ofstream(root_ + "/MvRegistry.xml")
        << "<MvRegistry><Key Name=\"HKLM\"><Key Name=\"Software\"><Key Name=\"Dranholm\">"
           "<Key Name=\"Morvane3\"><Value Name=\"CurrentVersion\" Type=\"SZ\">3.1</Value>"
           "<Key Name=\"System\"><Value Name=\"SyslogSocket\" Type=\"SZ\">"
        << root_ << "/syslog.sock</Value>" << systemValues
        << "</Key><Key Name=\"3.1\"><Value Name=\"AmsUnixSocketDir\" Type=\"SZ\">" << root_
        << "/sock</Value></Key></Key></Key></Key></Key></MvRegistry>";
    std::ofstream(root_ + "/Target/StaticRoutes.xml")
        << "<MvConfig><RemoteConnections>" << routes << "</RemoteConnections></MvConfig>";
    StartLogReader();
    std::string pidFile = root_ + "/daemon.pid";
    pid_t starter = fork();
    if (starter == 0) {
      if (chdir(root_.c_str()) != 0) _exit(99);
      std::string bin = Binary().string();
      execl(bin.c_str(), bin.c_str(), "-p", pidFile.c_str(), "--registry-root-dir", root_.c_str(),
            static_cast<char*>(nullptr));
      _exit(98);
    }
    int st = 0;
    if (starter < 0 || waitpid(starter, &st, 0) != starter || !WIFEXITED(st) ||
        WEXITSTATUS(st) != 0)
      return Fail("MvSystemService did not detach");
    for (int i = 0; i < 200 && !IsDaemon(pid_); ++i) {
      pid_ = ReadPid(pidFile);
      if (!IsDaemon(pid_)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!IsDaemon(pid_)) return Fail("MvSystemService did not start");
    return true;
  }

  void Stop() {
    if (pid_ > 0) StopPid(pid_, true);
    pid_ = 0;
    if (logFd_ >= 0) {
      stopLog_ = true;
      shutdown(logFd_, SHUT_RDWR);
      log_.join();
      close(logFd_);
      logFd_ = -1;
    }
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
      root_.clear();
    }
  }

  // The last lines the daemon logged, for a report of what went wrong.
  std::string LogTail() {
    std::lock_guard<std::mutex> g(logLock_);
    return logText_;
  }

  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }

 private:
  void StartLogReader() {
    logFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/syslog.sock", root_.c_str());
    bind(logFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    log_ = std::thread([this] {
      char buf[4096];
      while (!stopLog_) {
        ssize_t n = recv(logFd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> g(logLock_);
        logText_.append(buf, static_cast<size_t>(n)).append("\n");
        if (logText_.size() > 16384) logText_.erase(0, logText_.size() - 8192);
      }
    });
  }

  std::string root_, error_;
  pid_t pid_ = 0;
  int logFd_ = -1;
  std::atomic<bool> stopLog_{false};
  std::thread log_;
  std::mutex logLock_;
  std::string logText_;
};

}  // namespace benchdaemon

// A daemon under test: a temporary root with its own registry (syslog lines to a datagram socket
// of the root, the local AMS socket directory inside the root), the kernel image linked into the
// root, and MvSystemService started there as a real process. The test process makes itself the
// subreaper of its descendants, so that the detached daemon becomes its child and its exit status
// can be collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PathWait.h"
#include "ProcessEnd.h"

class DaemonProcess {
 public:
  static std::string Binary() { return std::string(MV_BINARY_DIR) + "/service/MvSystemService"; }

  // `systemValues`: extra <Value> elements of the System key; `parent`: the directory that gets
  // the root (a small file system of the test's own, say).
  explicit DaemonProcess(const std::string& systemValues = "", bool withImage = true,
                         const std::string& parent = "/tmp") {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string tmpl = parent + "/mvdaemon-XXXXXX";
    root_ = mkdtemp(tmpl.data());
    for (const char* d : {"Boot", "Target", "sock"}) mkdir((root_ + "/" + d).c_str(), 0755);
    if (withImage) symlink(MV_OSSYS_DLL, (root_ + "/MvOsSys.dll").c_str());
    std::ofstream(root_ + "/MvRegistry.xml")
        << "<MvRegistry><Key Name=\"HKLM\"><Key Name=\"Software\"><Key Name=\"Dranholm\">"
           "<Key Name=\"Morvane3\"><Value Name=\"CurrentVersion\" Type=\"SZ\">3.1</Value>"
           "<Key Name=\"3.1\"><Value Name=\"AmsUnixSocketDir\" Type=\"SZ\">"
        << root_ << "/sock</Value></Key><Key Name=\"System\"><Value Name=\"SyslogSocket\" "
        << "Type=\"SZ\">" << root_ << "/syslog.sock</Value>" << systemValues
        << "</Key></Key></Key></Key></Key></MvRegistry>";
    log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = root_ + "/syslog.sock";
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    bind(log_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The log is read all the time, also while a test waits for a client run or for the exit:
    // a full log socket would block the daemon's syslog writes and everything behind them.
    reader_ = std::thread([this] {
      char buf[8192];
      while (!stop_) {
        pollfd p{log_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        ssize_t n = recv(log_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) continue;
        {
          std::lock_guard<std::mutex> lock(mu_);
          std::string line(buf, static_cast<size_t>(n));
          if (line == kMark)
            ++marksRead_;
          else
            lines_.push_back(std::move(line));
        }
        logged_.notify_all();
      }
    });
  }
  ~DaemonProcess() {
    pid_t p = Pid();
    if (p > 0 && kill(p, 0) == 0) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    stop_ = true;
    reader_.join();
    close(log_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& Root() const { return root_; }
  std::string PidFile() const { return root_ + "/daemon.pid"; }

  // Runs the program in the root with the given arguments; its exit status, stdout and stderr.
  struct Result {
    int status = -1;
    std::string out, err;
  };
  Result Run(const std::vector<std::string>& args) const {
    std::string out = root_ + "/run.out", err = root_ + "/run.err";
    pid_t child = fork();
    if (child == 0) {
      if (chdir(root_.c_str()) != 0) _exit(99);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<std::string> all = {Binary()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& s : all) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(98);
    }
    Result r;
    int st = 0;
    waitpid(child, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

  // Starts the daemon with its pid file and the root as registry root; true once the pid file
  // names a running process.
  bool Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-p", PidFile(), "--registry-root-dir", root_};
    args.insert(args.end(), extra.begin(), extra.end());
    if (Run(args).status != 0) return false;
    // The detached daemon writes its pid into the file the starter created and locked.
    return WaitAtPath(
        root_, kFolderChanges, [&] { return Pid() > 0 && kill(Pid(), 0) == 0; }, 5000);
  }

  pid_t Pid() const { return static_cast<pid_t>(atoi(ReadFile(PidFile()).c_str())); }

  // Waits for the daemon (a child of this process, see above) to end; its exit status, or -1
  // after `ms` milliseconds.
  int Wait(int ms = 20000) {
    pid_t p = Pid();
    int st = 0;
    if (!ProcessEndsWithin(p, ms) || waitpid(p, &st, WNOHANG) != p) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Waits until a received syslog line contains `text` (true) or `ms` milliseconds passed.
  bool WaitForLog(const std::string& text, int ms = 15000) {
    std::unique_lock<std::mutex> lock(mu_);
    size_t seen = 0;
    return logged_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (; seen < lines_.size(); ++seen)
        if (lines_[seen].find(text) != std::string::npos) return true;
      return false;
    });
  }
  // Every line the daemon has logged so far: a mark sent to the log socket behind its lines comes
  // back after them (the socket keeps the order of what it receives), within a bound.
  std::string Log() {
    uint64_t mark = 0;
    {
      std::lock_guard<std::mutex> sending(markSend_);
      int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, (root_ + "/syslog.sock").c_str(), sizeof(a.sun_path) - 1);
      if (s >= 0 && sendto(s, kMark, sizeof kMark - 1, 0, reinterpret_cast<sockaddr*>(&a),
                           sizeof a) == static_cast<ssize_t>(sizeof kMark - 1))
        mark = ++marksSent_;
      if (s >= 0) close(s);
    }
    std::unique_lock<std::mutex> lock(mu_);
    logged_.wait_for(lock, std::chrono::seconds(5), [&] { return marksRead_ >= mark; });
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

  // Writes the static route list of the root with one TCP route.
  void WriteRoute(const char* name, const char* address, const char* netId) {
    std::ofstream(root_ + "/Target/StaticRoutes.xml")
        << "<MvConfig><RemoteConnections><Route><Name>" << name << "</Name><Address>" << address
        << "</Address><NetId>" << netId
        << "</NetId><Type>TCP_IP</Type></Route></RemoteConnections></MvConfig>";
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string root_;
  int log_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable logged_;  // a line was added
  std::vector<std::string> lines_;
  static constexpr char kMark[] = "\x01end of the lines so far";  // not a line of the daemon's
  std::mutex markSend_;     // a mark's number is its place among the marks sent
  uint64_t marksSent_ = 0;  // under markSend_
  uint64_t marksRead_ = 0;  // under mu_
  std::thread reader_;
};

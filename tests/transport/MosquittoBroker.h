// Test peers for the MQTT client: a mosquitto broker started on a free loopback port with its own
// configuration in a temporary directory, and child processes for mosquitto's own clients
// (mosquitto_pub, mosquitto_sub) with their output read line by line.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/FreePort.h"
#include "tests/PathWait.h"
#include "tests/ProcessEnd.h"

extern char** environ;

inline uint16_t MqttFreeLoopbackPort() { return MvHeldTcpPort(); }

inline bool MqttCanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// A child process started with an argument vector; its stdout can be read line by line.
class CChildProcess {
 public:
  CChildProcess() = default;
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;
  ~CChildProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }

  // Starts argv; stdout goes to a pipe (readOutput) or to `logPath`, stderr to `logPath` or is
  // dropped; stdin is empty or, with `input`, a pipe that receives `input` and is then closed.
  bool Start(const std::vector<std::string>& argv, bool readOutput,
             const std::string& logPath = "/dev/null", const std::string* input = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (readOutput) {
      if (pipe2(out, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (input) {
      if (pipe2(in, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&m_pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (readOutput) {
      close(out[1]);
      m_out = out[0];
    }
    if (input) {
      close(in[0]);
      size_t done = 0;
      while (rc == 0 && done < input->size()) {
        ssize_t n = write(in[1], input->data() + done, input->size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      close(in[1]);
    }
    if (rc != 0) m_pid = -1;
    return rc == 0;
  }

  // Next line of output without its line end; false at end of output or after `timeoutMs`.
  bool ReadLine(std::string& line, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = m_buf.find('\n');
      if (nl != std::string::npos) {
        line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return true;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || m_out < 0) return false;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char chunk[4096];
      ssize_t n = read(m_out, chunk, sizeof(chunk));
      if (n <= 0) return false;
      m_buf.append(chunk, size_t(n));
    }
  }

  // Reads lines until one equals `want`.
  bool WaitForLine(const std::string& want, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (std::chrono::steady_clock::now() < end) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count());
      if (!ReadLine(line, left)) return false;
      if (line == want) return true;
    }
    return false;
  }
  bool WaitForLineContaining(const std::string& part, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (std::chrono::steady_clock::now() < end) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count());
      if (!ReadLine(line, left)) return false;
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Exit status, or -1 when the process has not ended within `timeoutMs` (it is then killed).
  int Wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    int status = 0;
    if (!ProcessEndsWithin(m_pid, timeoutMs) || waitpid(m_pid, &status, WNOHANG) != m_pid) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
      return -1;
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int sig) {
    if (m_pid > 0) kill(m_pid, sig);
  }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buf;
};

// A mosquitto broker of the test's own: one loopback listener on a free port, anonymous access or
// a password file, no persistence.
class CMosquittoBroker {
 public:
  CMosquittoBroker() {
    char tmpl[] = "/tmp/mvmqtt.XXXXXX";
    if (mkdtemp(tmpl)) m_dir = tmpl;
    chmod(m_dir.c_str(), 0755);  // the broker may drop its privileges when started as root
    m_port = MqttFreeLoopbackPort();
  }
  ~CMosquittoBroker() {
    Stop();
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }

  uint16_t Port() const { return m_port; }
  const std::string& Dir() const { return m_dir; }
  std::string PortText() const { return std::to_string(m_port); }

  // Requires this user and password of every client.
  bool AddUser(const std::string& user, const std::string& password) {
    CChildProcess p;
    std::string file = m_dir + "/passwd";
    if (!p.Start({"mosquitto_passwd", "-b", "-c", file, user, password}, false, Log()))
      return false;
    if (p.Wait(10000) != 0) return false;
    chmod(file.c_str(), 0644);
    m_passwordFile = file;
    return true;
  }
  // Further configuration lines.
  void AddConfig(const std::string& lines) { m_extra += lines + "\n"; }

  bool Start() {
    std::string conf = m_dir + "/mosquitto.conf";
    {
      std::ofstream f(conf);
      f << "listener " << m_port << " 127.0.0.1\n";
      f << "allow_anonymous " << (m_passwordFile.empty() ? "true" : "false") << "\n";
      if (!m_passwordFile.empty()) f << "password_file " << m_passwordFile << "\n";
      // Debug lines too: tests wait for the broker's acknowledgements in its log.
      f << "persistence false\nlog_type all\n" << m_extra;
    }
    m_broker = std::make_unique<CChildProcess>();
    if (!m_broker->Start({"mosquitto", "-c", conf}, false, Log())) return false;
    // The broker writes its log as it opens its listener and once it runs: a connect is tried
    // again at each change of its folder.
    return WaitAtPath(
        m_dir, kFolderChanges, [&] { return MqttCanConnect(m_port); }, 5000);
  }

  void Stop() {
    if (!m_broker) return;
    m_broker->Signal(SIGTERM);
    m_broker->Wait(10000);
    m_broker.reset();
  }

  std::string Log() const { return m_dir + "/broker.log"; }

  // How many lines of the broker's log contain `text` (such as "Sending SUBACK to ").
  int CountInLog(const std::string& text) const {
    std::ifstream f(Log());
    std::string line;
    int n = 0;
    while (std::getline(f, line))
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  // Waits until at least `count` lines contain `text`.
  bool WaitForLog(const std::string& text, int count, int timeoutMs = 8000) const {
    return WaitAtPath(
        m_dir, kFolderChanges, [&] { return CountInLog(text) >= count; }, timeoutMs);
  }

 private:
  std::string m_dir;
  uint16_t m_port = 0;
  std::string m_passwordFile;
  std::string m_extra;
  std::unique_ptr<CChildProcess> m_broker;
};

// Test tools for the TLS transport: running openssl to make keys and certificates, an openssl
// s_server or s_client child on a loopback port with its stdin kept open (what the test writes
// there goes to the peer) and its stdout in a file (what the peer received), and a recording
// socket owner.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ams/routerlink/ITcpSocketOwner.h"
#include "tests/FreePort.h"
#include "transport/tls/TlsCert.h"

extern char** environ;

class TlsTempDir {
 public:
  TlsTempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "mvtls.XXXXXX").string();
    if (mkdtemp(t.data())) path_ = t;
  }
  ~TlsTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs argv to its end in workDir; returns its exit status, stdout in out (when given). The
// output goes to a file of this call's own, so that programs run at once (tests of other
// programs in the same folder) never read each other's.
inline int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
                      const std::string& workDir = "/tmp") {
  std::string outFile = workDir + "/.run_out.XXXXXX";
  int outFd = mkstemp(outFile.data());
  if (outFd < 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(outFd);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  if (rc == 0 && out) *out = ReadFileText(outFile);
  unlink(outFile.c_str());
  return rc != 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline uint16_t TlsFreePort() { return MvHeldTcpPort(); }

inline bool TlsCanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

inline bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A child whose stdin is a pipe the test writes to and whose stdout goes to a file.
class PeerProcess {
 public:
  ~PeerProcess() { Stop(); }
  bool Start(const std::vector<std::string>& argv, const std::string& outFile) {
    out_ = outFile;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (outFile + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc != 0) {
      close(in[1]);
      pid_ = -1;
      return false;
    }
    stdin_ = in[1];
    return true;
  }
  void Write(const std::string& s) { (void)!write(stdin_, s.data(), s.size()); }
  std::string Output() const { return ReadFileText(out_); }
  std::string Errors() const { return ReadFileText(out_ + ".err"); }
  bool Exited() {
    if (pid_ <= 0) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string out_;
};

// Keys and certificates made with openssl in a temporary directory: a CA, a leaf for
// "localhost" signed by it, a second unrelated CA, and a self-signed certificate.
struct TlsTestCerts {
  TlsTempDir dir;
  bool ok = false;
  std::string Path(const std::string& n) const { return dir / n; }

  TlsTestCerts() {
    auto req = [&](const std::string& key, const std::string& subj, const std::string& out,
                   bool ca) {
      std::vector<std::string> a = {"openssl", "req",     "-x509",   "-newkey", "rsa:2048",
                                    "-nodes",  "-keyout", Path(key), "-out",    Path(out),
                                    "-days",   "3650",    "-subj",   subj};
      if (ca) {
        a.push_back("-addext");
        a.push_back("basicConstraints=critical,CA:TRUE");
      }
      return RunProgram(a, nullptr, dir.path()) == 0;
    };
    ok = req("ca.key", "/CN=Test CA", "ca.pem", true) &&
         req("ca2.key", "/CN=Other CA", "ca2.pem", true) &&
         req("self.key", "/CN=localhost", "self.pem", false);
    ok = ok && RunProgram({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           Path("leaf.key"), "-out", Path("leaf.csr"), "-subj", "/CN=localhost"},
                          nullptr, dir.path()) == 0;
    std::ofstream(Path("leaf.ext")) << "basicConstraints=CA:FALSE\n";
    ok =
        ok && RunProgram({"openssl", "x509", "-req", "-in", Path("leaf.csr"), "-CA", Path("ca.pem"),
                          "-CAkey", Path("ca.key"), "-CAcreateserial", "-out", Path("leaf.pem"),
                          "-days", "3650", "-sha256", "-extfile", Path("leaf.ext")},
                         nullptr, dir.path()) == 0;
  }
  // The file as the loader gives it (PEM with its 0).
  std::string Load(const std::string& n, uint32_t type = PEM_CERTIFICATE) const {
    std::string t;
    TlsLoadFile(Path(n), t, type);
    return t;
  }
  // The SHA-256 fingerprint that openssl prints, as lower-case hex without colons.
  std::string OpensslFingerprint(const std::string& n) const {
    std::string out;
    RunProgram({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", Path(n)}, &out,
               dir.path());
    std::string hex;
    size_t eq = out.find('=');
    for (size_t i = eq == std::string::npos ? 0 : eq + 1; i < out.size(); ++i)
      if (isxdigit(static_cast<unsigned char>(out[i])))
        hex.push_back(static_cast<char>(tolower(out[i])));
    return hex;
  }
};

// An owner that records reports and unknown peers and answers PSK lookups from a table.
class RecordingOwner : public ITcpSocketOwner {
 public:
  std::function<void(CTcpSocket*)> onAccept;
  std::string pskIdentity;
  std::vector<uint8_t> pskKey;

  void ProcessPendingAccept(CTcpSocket* listener) override {
    if (onAccept) onAccept(listener);
  }
  void LogEvent(uint16_t, uint32_t, const char*, const char*, const char*) override {}
  int TlsCheckIndentity(mbedtls_ssl_context* ssl, const unsigned char* id, size_t n) override {
    if (std::string(reinterpret_cast<const char*>(id), n) != pskIdentity)
      return MBEDTLS_ERR_SSL_UNKNOWN_IDENTITY;
    return mbedtls_ssl_set_hs_psk(ssl, pskKey.data(), pskKey.size());
  }
  void TlsUnknownPeerCertificateFound(CTlsSocket*, const mbedtls_x509_crt*, bool server) override {
    std::lock_guard<std::mutex> g(m_);
    unknown_++;
    unknownServer_ = server;
  }
  uint32_t ReportLogV(CTcpSocket*, int64_t code, uint32_t level, uint32_t, const char* fmt,
                      va_list args) override {
    char buf[2048];
    vsnprintf(buf, sizeof(buf), fmt, args);
    std::lock_guard<std::mutex> g(m_);
    reports_.push_back({code, level, buf});
    return 0;
  }
  struct Rep {
    int64_t code;
    uint32_t level;
    std::string text;
  };
  std::vector<Rep> Reports() {
    std::lock_guard<std::mutex> g(m_);
    return reports_;
  }
  bool HasReport(const std::string& part) {
    for (const auto& r : Reports())
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
  int Unknown() {
    std::lock_guard<std::mutex> g(m_);
    return unknown_;
  }

 private:
  std::mutex m_;
  std::vector<Rep> reports_;
  int unknown_ = 0;
  bool unknownServer_ = false;
};

// A syslog receiver for tests: a Unix datagram socket in a temporary directory that the
// System-key value "SyslogSocket" of the test's registry names, so that the daemon's syslog lines
// arrive here instead of this machine's syslog.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ams/registry/MvRegistry.h"
#include "sysutil/regpath/MorvRegHelpers.h"

class SyslogReceiver {
 public:
  // Binds <dir>/syslog.sock and stores its path as "SyslogSocket" in the system key.
  explicit SyslogReceiver(const std::string& dir) : path_(dir + "/syslog.sock") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    unlink(path_.c_str());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    CMvOsRegKey k;
    ok_ = ok_ && OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0,
                                   nullptr, 0, 0, nullptr, &k, nullptr) == 0;
    ok_ = ok_ && OsRegSetValueExA(k, "SyslogSocket", 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(path_.c_str()),
                                  static_cast<DWORD>(path_.size() + 1)) == 0;
  }
  ~SyslogReceiver() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

  // The next line, or "<none>" after `ms` milliseconds.
  std::string Next(int ms = 2000) {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    if (poll(&p, 1, ms) != 1) return "<none>";
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }
  // The text after "]: " of the next line.
  std::string NextText(int ms = 2000) {
    std::string l = Next(ms);
    size_t p = l.find("]: ");
    return p == std::string::npos ? l : l.substr(p + 3);
  }
  // The priority number at the start of a line.
  static int Priority(const std::string& line) {
    return line.size() > 1 && line[0] == '<' ? atoi(line.c_str() + 1) : -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// A small stand-in for the daemon's local AMS endpoint, served by a test on a Unix socket or
// loopback TCP: it answers the local commands 0x1000-0x1003 and echoes every AMS frame back as a
// response with source and target switched. Options break the protocol on purpose; the endpoint
// can drop its clients or remove their ports.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
const uint8_t kNetId[6] = {5, 1, 2, 3, 1, 1};

// One-connection-at-a-time endpoint: answers the local commands and echoes frames with the
// addresses switched. Options break the protocol on purpose.
class FakeEndpoint {
 public:
  bool badConnectAnswer = false;
  bool closeAfterConnect = false;
  uint32_t runtimeType = 1;

  explicit FakeEndpoint(bool tcp) {
    if (tcp) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
      socklen_t len = sizeof(sin);
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
      port_ = ntohs(sin.sin_port);
    } else {
      char dir[] = "/tmp/mvlinkXXXXXX";
      dir_ = mkdtemp(dir);
      path_ = dir_ + "/ams.sock";
      fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      strcpy(sun.sun_path, path_.c_str());
      bind(fd_, reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
    }
    listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeEndpoint() {
    stop_ = true;
    thread_.join();
    close(fd_);
    if (!path_.empty()) {
      unlink(path_.c_str());
      rmdir(dir_.c_str());
    }
  }
  const std::string& Path() const { return path_; }
  uint16_t Port() const { return port_; }
  void DropClients() { drop_ = true; }
  // Tells the connected client that its port was removed (a router notice), and keeps the
  // connection open.
  void RemovePort() { removeNote_ = true; }
  std::atomic<int> connections{0};
  // AMS frames the endpoint has read (and echoed).
  std::atomic<int> frames{0};
  // True once every connection the endpoint accepted is closed on its side, within `ms`.
  bool WaitAllClosed(int ms) {
    std::unique_lock<std::mutex> lk(closedLock_);
    return closedCv_.wait_for(lk, std::chrono::milliseconds(ms),
                              [&] { return closed_ == connections.load(); });
  }

 private:
  bool ReadAll(int c, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
      if (removeNote_.exchange(false)) {
        const uint32_t removed = 2;
        Reply(c, 0x1001, &removed, 4);
      }
      pollfd pf{c, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) {
        if (stop_ || drop_) return false;
        continue;
      }
      ssize_t r = read(c, b, n);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Reply(int c, uint16_t cmd, const void* data, uint32_t len) {
    std::vector<uint8_t> m(6 + len);
    memcpy(&m[0], &cmd, 2);
    memcpy(&m[2], &len, 4);
    if (len) memcpy(&m[6], data, len);
    // A client that has gone already gets no signal for it.
    (void)!send(c, m.data(), m.size(), MSG_NOSIGNAL);
  }
  void Serve() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      connections++;
      drop_ = false;
      uint8_t prefix[6];
      while (ReadAll(c, prefix, 6)) {
        uint16_t cmd;
        uint32_t len;
        memcpy(&cmd, prefix, 2);
        memcpy(&len, prefix + 2, 4);
        std::vector<uint8_t> body(len);
        if (len && !ReadAll(c, body.data(), len)) break;
        if (cmd == 0x1000) {
          uint16_t want;
          memcpy(&want, body.data(), 2);
          uint8_t addr[8];
          memcpy(addr, kNetId, 6);
          uint16_t port = want ? want : 30001;
          memcpy(addr + 6, &port, 2);
          Reply(c, 0x1000, addr, badConnectAnswer ? 6 : 8);
          if (closeAfterConnect) break;
        } else if (cmd == 0x1002) {
          Reply(c, 0x1002, kNetId, 6);
        } else if (cmd == 0x1003) {
          Reply(c, 0x1003, &runtimeType, 4);
        } else if (cmd == 0) {
          frames++;
          // Echo with source and target switched.
          uint8_t tmp[8];
          memcpy(tmp, &body[0], 8);
          memcpy(&body[0], &body[8], 8);
          memcpy(&body[8], tmp, 8);
          body[18] |= 1;
          Reply(c, 0, body.data(), len);
        }
      }
      close(c);
      {
        std::lock_guard<std::mutex> lk(closedLock_);
        ++closed_;
      }
      closedCv_.notify_all();
    }
  }
  std::mutex closedLock_;
  std::condition_variable closedCv_;  // a connection was closed
  int closed_ = 0;                    // under closedLock_
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string dir_, path_;
  std::atomic<bool> stop_{false}, drop_{false}, removeNote_{false};
  std::thread thread_;
};

}  // namespace

// A local AMS endpoint for tests: the native router hosted in the test process, reachable by
// other processes over a Unix socket with the AMS/TCP prefix (0x1000 port connect, 0x1002 NetId,
// 0x1003 runtime type, 0 frames). Each connection gets an AMS port of its own at the router;
// frames go both ways, and the port goes when the connection closes. Ports of the test process
// itself reach the same router through the driver-device table.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RouterDevice.h"
#include "ams/ports/AmsR3Port.h"

namespace endpoint {

inline AmsNetId_ NetId() {
  AmsNetId_ id;
  id = "5.1.2.3.1.1";
  return id;
}

class BridgePort : public CAmsR3Port {
 public:
  BridgePort(int fd, std::mutex& wm) : CAmsR3Port(0, 0, "Bridge", 0), fd_(fd), wm_(wm) {}
  ~BridgePort() override { AmsDisconnect(); }
  void AmsReceive(AmsCmd* frame) override {
    uint32_t len = sizeof(AmsHead) + frame->head.cbData;
    std::vector<uint8_t> m(6 + len);
    uint16_t cmd = 0;
    memcpy(&m[0], &cmd, 2);
    memcpy(&m[2], &len, 4);
    memcpy(&m[6], frame, len);
    std::lock_guard<std::mutex> lk(wm_);
    (void)!send(fd_, m.data(), m.size(), MSG_NOSIGNAL);
  }

 private:
  int fd_;
  std::mutex& wm_;
};

class LocalEndpoint {
 public:
  LocalEndpoint() {
    AmsNetId_ id = NetId();
    installed_ = MvSimRouterDeviceInstall(id.b);
    char dir[] = "/tmp/mvepXXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/ams.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, path_.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
    listen(fd_, 16);
    accept_ = std::thread([this] { Accept(); });
  }
  ~LocalEndpoint() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    if (installed_) MvSimRouterDeviceUninstall();
  }
  bool Installed() const { return installed_; }
  const std::string& Path() const { return path_; }
  // The address text of a child process: "ux:<socket path>".
  std::string Address() const { return "ux:" + path_; }

 private:
  static bool ReadAll(int c, void* p, size_t n, const std::atomic<bool>& stop) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
      pollfd pf{c, POLLIN, 0};
      int r = poll(&pf, 1, 50);
      if (r <= 0) {
        if (stop) return false;
        continue;
      }
      ssize_t got = read(c, b, n);
      if (got <= 0) return false;
      b += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static void Reply(int c, std::mutex& wm, uint16_t cmd, const void* data, uint32_t len) {
    std::vector<uint8_t> m(6 + len);
    memcpy(&m[0], &cmd, 2);
    memcpy(&m[2], &len, 4);
    if (len) memcpy(&m[6], data, len);
    std::lock_guard<std::mutex> lk(wm);
    (void)!send(c, m.data(), m.size(), MSG_NOSIGNAL);
  }
  void Accept() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::mutex wm;
    std::unique_ptr<BridgePort> port;
    uint8_t prefix[6];
    while (ReadAll(c, prefix, 6, stop_)) {
      uint16_t cmd;
      uint32_t len;
      memcpy(&cmd, prefix, 2);
      memcpy(&len, prefix + 2, 4);
      if (len > AMS_MAX_FRAME_SIZE) break;
      std::vector<uint8_t> body(len);
      if (len && !ReadAll(c, body.data(), len, stop_)) break;
      if (cmd == 0x1000 && len >= 2 && !port) {
        uint16_t want;
        memcpy(&want, body.data(), 2);
        port = std::make_unique<BridgePort>(c, wm);
        uint8_t addr[8] = {};
        if (port->AmsConnect(want, 4096, 1000)) {
          AmsAddr_ a = port->AmsGetAddr();
          memcpy(addr, &a, 8);
        }
        Reply(c, wm, 0x1000, addr, 8);
      } else if (cmd == 0x1002) {
        AmsNetId_ id = NetId();
        Reply(c, wm, 0x1002, id.b, 6);
      } else if (cmd == 0x1003) {
        uint32_t type = 1;
        Reply(c, wm, 0x1003, &type, 4);
      } else if (cmd == 0 && port && len >= sizeof(AmsHead)) {
        port->AmsSend(reinterpret_cast<AmsCmd*>(body.data()));
      }
    }
    port.reset();
    close(c);
  }

  bool installed_ = false;
  int fd_ = -1;
  std::string dir_, path_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::list<std::thread> conns_;
};

}  // namespace endpoint

// A stand-in for the daemon's local AMS endpoint, served by a test on a Unix socket or loopback
// TCP with the AMS/TCP prefix: it answers the local commands 0x1000 (port connect), 0x1002 (NetId)
// and 0x1003 (runtime type), and takes AMS frames (command 0) in one of two ways:
// - Echo: every frame comes back as a response with source and target switched; options break
//   the protocol on purpose, and the endpoint can drop its clients or remove their ports.
// - Router: the native router runs in the test process (installed into the driver-device table,
//   where the test's own ports reach it too); each connection gets an AMS port of its own there,
//   frames go both ways, and the port goes when the connection closes. Other processes reach
//   that router through this endpoint.
// Every connection is served on a thread of its own.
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
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RouterDevice.h"
#include "ams/ports/AmsR3Port.h"

namespace {
const uint8_t kNetId[6] = {5, 1, 2, 3, 1, 1};

// The endpoint's NetId as the ports see it.
inline AmsNetId_ FakeEndpointNetId() {
  AmsNetId_ id;
  memcpy(id.b, kNetId, 6);
  return id;
}

enum class EndpointFrames { Echo, Router };

class FakeEndpoint {
 public:
  // Echo options.
  bool badConnectAnswer = false;
  bool closeAfterConnect = false;
  uint32_t runtimeType = 1;

  explicit FakeEndpoint(bool tcp, EndpointFrames frames = EndpointFrames::Echo) : frames_(frames) {
    if (frames_ == EndpointFrames::Router) installed_ = MvSimRouterDeviceInstall(kNetId);
    if (tcp) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)!bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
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
      (void)!bind(fd_, reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
    }
    listen(fd_, 16);
    accept_ = std::thread([this] { Accept(); });
  }
  ~FakeEndpoint() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
    if (!path_.empty()) {
      unlink(path_.c_str());
      rmdir(dir_.c_str());
    }
    if (installed_) MvSimRouterDeviceUninstall();
  }
  // Router: whether the native router could be installed.
  bool Installed() const { return installed_; }
  const std::string& Path() const { return path_; }
  uint16_t Port() const { return port_; }
  // The address text of a child process: "ux:<socket path>".
  std::string Address() const { return "ux:" + path_; }
  // Closes the connections open now; later ones are served.
  void DropClients() { dropRound_++; }
  // Tells the connected client that its port was removed (a router notice), and keeps the
  // connection open.
  void RemovePort() { removeNote_ = true; }
  std::atomic<int> connections{0};
  // AMS frames the endpoint has read (and echoed or handed to the router).
  std::atomic<int> frames{0};
  // True once every connection the endpoint accepted is closed on its side, within `ms`.
  bool WaitAllClosed(int ms) {
    std::unique_lock<std::mutex> lk(closedLock_);
    return closedCv_.wait_for(lk, std::chrono::milliseconds(ms),
                              [&] { return closed_ == connections.load(); });
  }

 private:
  // One connection: its socket and the lock that keeps whole messages apart (the router's
  // thread writes frames to it while the connection's thread answers local commands).
  struct Conn {
    int fd;
    std::mutex write;
    int round;  // dropRound_ when it was accepted
  };

  class BridgePort : public CAmsR3Port {
   public:
    explicit BridgePort(FakeEndpoint& ep, Conn& c)
        : CAmsR3Port(0, 0, "Bridge", 0), ep_(ep), c_(c) {}
    ~BridgePort() override { AmsDisconnect(); }
    void AmsReceive(AmsCmd* frame) override {
      ep_.Reply(c_, 0, frame, static_cast<uint32_t>(sizeof(AmsHead) + frame->head.cbData));
    }

   private:
    FakeEndpoint& ep_;
    Conn& c_;
  };

  bool ReadAll(Conn& c, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
      if (removeNote_.exchange(false)) {
        const uint32_t removed = 2;
        Reply(c, 0x1001, &removed, 4);
      }
      pollfd pf{c.fd, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) {
        if (stop_ || dropRound_ != c.round) return false;
        continue;
      }
      ssize_t r = read(c.fd, b, n);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Reply(Conn& c, uint16_t cmd, const void* data, uint32_t len) {
    std::vector<uint8_t> m(6 + len);
    memcpy(&m[0], &cmd, 2);
    memcpy(&m[2], &len, 4);
    if (len) memcpy(&m[6], data, len);
    std::lock_guard<std::mutex> lk(c.write);
    (void)!send(c.fd, m.data(), m.size(), MSG_NOSIGNAL);
  }
  void Accept() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      connections++;
      int round = dropRound_;
      conns_.emplace_back([this, c, round] { Serve(c, round); });
    }
  }
  void Serve(int fd, int round) {
    Conn c{fd, {}, round};
    std::unique_ptr<BridgePort> port;
    uint8_t prefix[6];
    while (ReadAll(c, prefix, 6)) {
      uint16_t cmd;
      uint32_t len;
      memcpy(&cmd, prefix, 2);
      memcpy(&len, prefix + 2, 4);
      if (len > AMS_MAX_FRAME_SIZE) break;
      std::vector<uint8_t> body(len);
      if (len && !ReadAll(c, body.data(), len)) break;
      if (cmd == 0x1000 && len >= 2) {
        uint16_t want;
        memcpy(&want, body.data(), 2);
        if (!Connect(c, want, port)) break;
      } else if (cmd == 0x1002) {
        Reply(c, 0x1002, kNetId, 6);
      } else if (cmd == 0x1003) {
        Reply(c, 0x1003, &runtimeType, 4);
      } else if (cmd == 0 && len >= sizeof(AmsHead)) {
        frames++;
        if (frames_ == EndpointFrames::Router) {
          // A frame the router does not take is lost, as on a link to a router that failed.
          if (port) (void)port->AmsSend(reinterpret_cast<AmsCmd*>(body.data()));
        } else {
          // Echo with source and target switched.
          uint8_t tmp[8];
          memcpy(tmp, &body[0], 8);
          memcpy(&body[0], &body[8], 8);
          memcpy(&body[8], tmp, 8);
          body[18] |= 1;
          Reply(c, 0, body.data(), len);
        }
      }
    }
    port.reset();
    close(fd);
    {
      std::lock_guard<std::mutex> lk(closedLock_);
      ++closed_;
    }
    closedCv_.notify_all();
  }
  // Answers a port connect; false when the connection is to end.
  bool Connect(Conn& c, uint16_t want, std::unique_ptr<BridgePort>& port) {
    uint8_t addr[8] = {};
    if (frames_ == EndpointFrames::Router) {
      if (port) return true;
      port = std::make_unique<BridgePort>(*this, c);
      if (port->AmsConnect(want, 4096, 1000)) {
        AmsAddr_ a = port->AmsGetAddr();
        memcpy(addr, &a, 8);
      }
      Reply(c, 0x1000, addr, 8);
      return true;
    }
    memcpy(addr, kNetId, 6);
    uint16_t port16 = want ? want : 30001;
    memcpy(addr + 6, &port16, 2);
    Reply(c, 0x1000, addr, badConnectAnswer ? 6 : 8);
    return !closeAfterConnect;
  }

  const EndpointFrames frames_;
  bool installed_ = false;
  std::mutex closedLock_;
  std::condition_variable closedCv_;  // a connection was closed
  int closed_ = 0;                    // under closedLock_
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string dir_, path_;
  std::atomic<bool> stop_{false}, removeNote_{false};
  std::atomic<int> dropRound_{0};
  std::thread accept_;
  std::list<std::thread> conns_;  // the accept thread's, joined at the end
};

}  // namespace

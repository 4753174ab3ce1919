// Many local clients at once against the real daemon, over the Unix socket and over loopback
// TCP: each client pipelines ReadState requests to port 10000 and every request must come back,
// answered or refused with an AMS error (1282 while the port's queue of 80 frames is full),
// within a bounded time. Afterwards a fresh client is served and the daemon stops on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <map>
#include <set>

#include "DaemonProcess.h"

namespace {

constexpr int kWaitMs = 30000;  // the longest silence a client accepts

struct Tally {
  std::atomic<long> answered{0}, refused{0}, lost{0}, failed{0};
  std::mutex m;
  std::map<uint32_t, long> errors;
};

class Client {
 public:
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(const std::string& unixPath) {
    for (int i = 0; i < 200 && fd_ < 0; ++i) {
      if (!unixPath.empty()) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, unixPath.c_str(), sizeof a.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close(fd_), fd_ = -1;
      } else {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(48898);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close(fd_), fd_ = -1;
      }
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd_ < 0) return false;
    int one = 1;
    if (unixPath.empty()) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t connectPort[8] = {0x00, 0x10, 2, 0, 0, 0, 0, 0};  // command 0x1000, port 0
    if (!WriteAll(connectPort, sizeof connectPort)) return false;
    uint16_t cmd;
    std::vector<uint8_t> body;
    if (!Receive(cmd, body) || cmd != 0x1000 || body.size() != 8) return false;
    std::memcpy(addr_, body.data(), 8);
    return true;
  }
  // Sends `total` ReadStates with up to `depth` outstanding and collects every answer.
  void Run(int total, int depth, Tally& t) {
    std::set<uint32_t> open;
    uint32_t next = 0;
    int done = 0;
    while (done < total) {
      while (static_cast<int>(open.size()) < depth && static_cast<int>(next) < total) {
        if (!SendReadState(++next)) {
          t.failed++;
          return;
        }
        open.insert(next);
      }
      uint16_t cmd;
      std::vector<uint8_t> b;
      if (!Receive(cmd, b)) {
        t.lost += static_cast<long>(open.size());
        return;
      }
      if (cmd != 0 || b.size() < 32) continue;  // router notices
      uint32_t id, err, len;
      std::memcpy(&id, &b[28], 4);
      std::memcpy(&err, &b[24], 4);
      std::memcpy(&len, &b[20], 4);
      if (open.erase(id) == 0) continue;
      ++done;
      if (err != 0) {
        t.refused++;
        std::lock_guard<std::mutex> g(t.m);
        t.errors[err]++;
      } else if (len == 8 && b.size() == 40) {
        t.answered++;
      } else {
        t.failed++;
      }
    }
  }
  bool SendReadState(uint32_t invoke) {
    uint8_t f[38] = {};
    uint32_t len = 32;
    std::memcpy(f + 2, &len, 4);
    uint8_t* h = f + 6;
    std::memcpy(h, addr_, 6);  // the daemon's NetId is the client's own
    uint16_t target = 10000, cmd = 4, flags = 4;
    std::memcpy(h + 6, &target, 2);
    std::memcpy(h + 8, addr_, 8);
    std::memcpy(h + 16, &cmd, 2);
    std::memcpy(h + 18, &flags, 2);
    std::memcpy(h + 28, &invoke, 4);
    return WriteAll(f, sizeof f);
  }

 private:
  bool Receive(uint16_t& cmd, std::vector<uint8_t>& body) {
    uint8_t prefix[6];
    if (!ReadAll(prefix, 6)) return false;
    uint32_t length;
    std::memcpy(&cmd, prefix, 2);
    std::memcpy(&length, prefix + 2, 4);
    if (length > (1u << 20)) return false;
    body.resize(length);
    return ReadAll(body.data(), length);
  }
  bool WriteAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool ReadAll(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, kWaitMs) != 1) return false;
      ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  uint8_t addr_[8] = {};
};

void RunLoad(DaemonProcess& d, const std::string& unixPath) {
  constexpr int kClients = 48, kDepth = 16, kRequests = 300;
  Tally t;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      Client c;
      if (!c.Connect(unixPath)) {
        t.failed += kRequests;
        return;
      }
      c.Run(kRequests, kDepth, t);
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(t.lost.load(), 0) << "requests without an answer";
  EXPECT_EQ(t.failed.load(), 0);
  EXPECT_EQ(t.answered.load() + t.refused.load(), long{kClients} * kRequests);
  EXPECT_GT(t.answered.load(), 0);
  for (const auto& [err, n] : t.errors) EXPECT_EQ(err, 1282u) << n << " requests";

  // A fresh client is served, and the daemon still stops on SIGTERM.
  Client fresh;
  ASSERT_TRUE(fresh.Connect(unixPath));
  Tally one;
  fresh.Run(1, 1, one);
  EXPECT_EQ(one.answered.load(), 1);
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

TEST(DaemonLoad, PipelinedClientsOverTheUnixSocketAllGetAnAnswerOrAnError) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  std::string path = d.Root() + "/sock/mvsyssrv.ams.sock";
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RunLoad(d, path);
}

TEST(DaemonLoad, PipelinedClientsOverLoopbackTcpAllGetAnAnswerOrAnError) {
  DaemonProcess d("<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  RunLoad(d, "");
}

}  // namespace

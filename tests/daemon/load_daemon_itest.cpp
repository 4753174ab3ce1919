// Many local clients at once against the real daemon, over the Unix socket and over loopback
// TCP: each client pipelines ReadState requests to port 10000 and every request must come back,
// answered or refused with an AMS error (1282 while the port's queue of 80 frames is full),
// within a bounded time. Afterwards a fresh client is served and the daemon stops on SIGTERM.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "AmsPeer.h"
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
  bool Connect(const std::string& unixPath) { return peer_.ConnectLocal(unixPath); }
  // Sends `total` ReadStates with up to `depth` outstanding and collects every answer.
  void Run(int total, int depth, Tally& t) {
    std::set<uint32_t> open;
    uint32_t next = 0;
    int done = 0;
    while (done < total) {
      while (static_cast<int>(open.size()) < depth && static_cast<int>(next) < total) {
        // To port 10000 of the daemon's NetId, which is the client's own.
        if (!peer_.SendFrame(peer_.ownNetId, amspeer::kSysServicePort, amspeer::kAdsReadState,
                             amspeer::kFlagAds, ++next)) {
          t.failed++;
          return;
        }
        open.insert(next);
      }
      uint16_t cmd;
      std::vector<uint8_t> b;
      if (!peer_.ReceiveUnit(cmd, b, kWaitMs)) {
        t.lost += static_cast<long>(open.size());
        return;
      }
      if (cmd != 0 || b.size() < sizeof(amspeer::Head)) continue;  // router notices
      amspeer::Head h;
      std::memcpy(&h, b.data(), sizeof h);
      if (open.erase(h.invokeId) == 0) continue;
      ++done;
      if (h.errCode != 0) {
        t.refused++;
        std::lock_guard<std::mutex> g(t.m);
        t.errors[h.errCode]++;
      } else if (h.cbData == 8 && b.size() == 40) {
        t.answered++;
      } else {
        t.failed++;
      }
    }
  }

 private:
  amspeer::Peer peer_;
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
  RunLoad(d, d.Root() + "/sock/mvsyssrv.ams.sock");
}

TEST(DaemonLoad, PipelinedClientsOverLoopbackTcpAllGetAnAnswerOrAnError) {
  DaemonProcess d("<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  RunLoad(d, "");
}

}  // namespace

// The real daemon's logger ports towards their clients: local clients subscribe to the event
// logger on port 132 while a local client holding port 131 plays the real-time logger and writes
// messages to port 130, and clients send log messages to the logger on port 100. Subscribers that
// vanish without unsubscribing, a subscriber that stops reading, subscriptions racing the events
// and requests with truncated or lying payloads cost no thread, hold up nobody and leave no
// request unanswered.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "AmsPeer.h"
#include "DaemonProcess.h"
#include "LoggerMessages.h"
#include "ProcessEnd.h"
#include "TestSignal.h"

namespace {

using namespace amspeer;

constexpr uint16_t kAddNote = 6;
constexpr uint16_t kDelNote = 7;
constexpr uint16_t kNote = 8;
constexpr uint32_t kNoAnswer = 0xDEAD;
constexpr uint32_t kMailboxFull = 1282;

std::string SocketPath(const DaemonProcess& d) { return d.Root() + "/sock/mvsyssrv.ams.sock"; }

// A local client that holds AMS port `port`.
bool ConnectAs(Peer& p, const std::string& path, uint16_t port) {
  return p.Attach(DialUnix(path)) && p.ConnectPort(port);
}

std::vector<uint8_t> Fields(std::initializer_list<uint32_t> fields,
                            const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> v(fields.size() * 4);
  memcpy(v.data(), fields.begin(), v.size());
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// A request of port 132's request head {u32 1, u16 command, u16 format, u32 payload length}.
std::vector<uint8_t> PublisherRequest(uint16_t command, uint16_t format, uint32_t declared,
                                      const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> v = Fields({1, 0, declared}, payload);
  memcpy(&v[4], &command, 2);
  memcpy(&v[6], &format, 2);
  return v;
}

// A log message for port 100, carried as a device notification: the 48-byte message header
// (declared payload length, message flags, device name), then the payload.
std::vector<uint8_t> LogMessage(uint32_t flags, uint32_t declared,
                                const std::vector<uint8_t>& payload, const char* device) {
  std::vector<uint8_t> h(48, 0);
  memcpy(&h[20], &declared, 4);
  memcpy(&h[24], &flags, 4);
  strncpy(reinterpret_cast<char*>(&h[28]), device, 16);
  h.insert(h.end(), payload.begin(), payload.end());
  return Fields({static_cast<uint32_t>(h.size())}, h);
}

// One request to `port` of the daemon: the AMS error of the answer, else its ADS result (the
// rest of the answer in `rest`); kNoAnswer when none came within `ms`.
uint32_t Request(Peer& p, uint16_t port, uint16_t cmd, const std::vector<uint8_t>& data,
                 std::vector<uint8_t>* rest = nullptr, int ms = 10000) {
  static std::atomic<uint32_t> invoke{1000};
  uint32_t id = ++invoke;
  if (!p.SendFrame(p.ownNetId, port, cmd, kFlagAds, id, data)) return kNoAnswer;
  Head h;
  std::vector<uint8_t> a;
  if (!p.WaitAnswer(id, h, a, ms)) return kNoAnswer;
  if (h.errCode != 0) return h.errCode;
  if (rest) rest->assign(a.size() > 4 ? a.begin() + 4 : a.end(), a.end());
  return U32(a);
}

// A request that a busy port refused with 1282 (its queue full) is sent again, as clients do,
// for up to 10 s.
uint32_t RequestPatiently(Peer& p, uint16_t port, uint16_t cmd, const std::vector<uint8_t>& data,
                          std::vector<uint8_t>* rest = nullptr) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint32_t r;
  while ((r = Request(p, port, cmd, data, rest)) == kMailboxFull &&
         std::chrono::steady_clock::now() < end) {
    pollfd none{-1, 0, 0};
    poll(&none, 0, 5);  // a client's pause before it asks again
  }
  return r;
}

uint32_t Subscribe(Peer& p, uint32_t* handle = nullptr) {
  std::vector<uint8_t> rest;
  uint32_t r = RequestPatiently(p, 132, kAddNote, Fields({1, 0, 4, 4, 0, 0, 0, 0, 0, 0}), &rest);
  if (handle) *handle = U32(rest);
  return r;
}

// The daemon's threads.
std::set<pid_t> ThreadIds(pid_t pid) {
  std::set<pid_t> ids;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return ids;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(atoi(e->d_name)));
  closedir(d);
  return ids;
}

// The daemon's thread count once every thread it has beyond those of `base` has ended, each
// watched for its end (at most 10 s for all). Threads that start meanwhile are watched too: the
// short-lived one that gives freed memory back once a burst of clients has left may start after
// the clients' own threads have ended.
size_t ThreadsOnceOthersEnded(pid_t pid, const std::set<pid_t>& base) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<pid_t> others;
    for (pid_t t : ThreadIds(pid))
      if (!base.count(t)) others.push_back(t);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (others.empty() || left <= 0) break;
    ThreadsEndWithin(others, static_cast<int>(left));
  }
  return ThreadIds(pid).size();
}

// Reads the device notifications that reach `p` until the message with id `last` or a later one
// has come (true) or `ms` have passed; counts the message records (type 0) in `got`.
bool ReceiveUntil(Peer& p, uint32_t last, int ms, size_t* got = nullptr) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    uint16_t cmd;
    std::vector<uint8_t> body;
    if (left <= 0 || !p.ReceiveUnit(cmd, body, left)) return false;
    if (cmd != 0 || body.size() < sizeof(Head) + 8) continue;
    Head h;
    memcpy(&h, body.data(), sizeof h);
    if (h.cmdId != kNote) continue;
    // {u32 length, u32 stamps, per stamp {u64 time, u32 samples, {u32 handle, u32 size, data}}};
    // a message sample is {u32 1, u16 type 0, u16 0, u32 length, the event record}, and the
    // record's message id is at its byte 16.
    const uint8_t* d = body.data() + sizeof h;
    size_t length = body.size() - sizeof h, at = 8;
    uint32_t stamps;
    memcpy(&stamps, d + 4, 4);
    bool seen = false;
    for (uint32_t s = 0; s < stamps && at + 12 <= length; ++s) {
      uint32_t samples;
      memcpy(&samples, d + at + 8, 4);
      at += 12;
      for (uint32_t k = 0; k < samples && at + 8 <= length; ++k) {
        uint32_t size, id = 0;
        uint16_t type = 0xFFFF;
        memcpy(&size, d + at + 4, 4);
        if (at + 40 <= length) {
          memcpy(&type, d + at + 12, 2);
          memcpy(&id, d + at + 36, 4);
        }
        if (type == 0) {
          if (got) ++*got;
          seen = seen || id >= last;
        }
        at += 8 + size;
      }
    }
    if (seen) return true;
  }
}

// A started daemon with a plain local client and the real-time logger's port 131.
struct LoggerDaemon {
  DaemonProcess d;
  Peer control, rt;
  uint32_t invoke = 0;
  bool Start() {
    return d.Start() && control.ConnectLocal(SocketPath(d)) && ConnectAs(rt, SocketPath(d), 131);
  }
  // Writes messages first..first+n-1 to port 130, 20 at a time; the number acknowledged.
  uint32_t Write(uint32_t first, uint32_t n) {
    uint32_t acked = 0;
    for (uint32_t i = 0; i < n; i += 20) {
      uint32_t k = std::min<uint32_t>(20, n - i), base = invoke;
      for (uint32_t j = 0; j < k; ++j)
        if (!rt.SendFrame(rt.ownNetId, 130, kAdsWrite, kFlagAds, ++invoke,
                          MessageWrite(first + i + j)))
          return acked;
      for (uint32_t j = 0; j < k; ++j) {
        Head h;
        std::vector<uint8_t> a;
        if (rt.WaitAnswer(base + 1 + j, h, a, 5000) && h.errCode == 0 && U32(a) == 0) ++acked;
      }
    }
    return acked;
  }
  void Stop() {
    ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
    EXPECT_EQ(d.Wait(), 0);
  }
};

TEST(LoggerClientsDaemon, SubscribersThatVanishCostNoThreadAndTheOthersAreServed) {
  LoggerDaemon x;
  ASSERT_TRUE(x.Start());
  Peer keep;
  ASSERT_TRUE(keep.ConnectLocal(SocketPath(x.d)));
  ASSERT_EQ(Subscribe(keep), 0u);
  ASSERT_EQ(x.Write(1, 5), 5u);
  ASSERT_TRUE(ReceiveUntil(keep, 5, 10000));
  const std::set<pid_t> base = ThreadIds(x.d.Pid());
  for (uint32_t round = 1; round <= 3; ++round) {
    std::vector<std::unique_ptr<Peer>> gone;
    for (int i = 0; i < 30; ++i) {
      gone.push_back(std::make_unique<Peer>());
      ASSERT_TRUE(gone.back()->ConnectLocal(SocketPath(x.d)));
      ASSERT_EQ(Subscribe(*gone.back()), 0u);
    }
    gone.clear();  // closed without unsubscribing
    ASSERT_EQ(x.Write(round * 100, 10), 10u);
    ASSERT_TRUE(ReceiveUntil(keep, round * 100 + 9, 10000)) << "round " << round;
  }
  EXPECT_LE(ThreadsOnceOthersEnded(x.d.Pid(), base), base.size());
  x.Stop();
}

// Three clients unsubscribe and subscribe again in a loop, three subscribe and vanish, while the
// real-time logger writes: every request of theirs is answered with success, the steady
// subscriber is served to the last message, and the threads of the others end with them.
TEST(LoggerClientsDaemon, SubscriptionsRacingMessages) {
  LoggerDaemon x;
  ASSERT_TRUE(x.Start());
  Peer keep;
  ASSERT_TRUE(keep.ConnectLocal(SocketPath(x.d)));
  ASSERT_EQ(Subscribe(keep), 0u);
  const std::set<pid_t> base = ThreadIds(x.d.Pid());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 6; ++t)
    churn.emplace_back([&, t] {
      while (!stop) {
        Peer p;
        if (!p.ConnectLocal(SocketPath(x.d))) {
          failures++;
          return;
        }
        for (int k = 0; k < 5 && !stop; ++k) {
          uint32_t handle = 0;
          if (Subscribe(p, &handle) != 0) {
            failures++;
            break;
          }
          if (t % 2 == 1) break;  // vanishes
          if (RequestPatiently(p, 132, kDelNote, Fields({handle})) != 0) failures++;
        }
      }
    });
  std::atomic<bool> served{false};
  std::thread reader([&] { served = ReceiveUntil(keep, 2000, 60000); });
  uint32_t acked = x.Write(1, 2000);
  reader.join();
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(acked, 2000u);
  EXPECT_TRUE(served.load());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(ThreadsOnceOthersEnded(x.d.Pid(), base), base.size());
  x.Stop();
}

// A subscriber whose connection stops reading holds up neither the real-time logger's writes,
// nor the answers of port 132, nor the other subscriber, which stays subscribed through the
// burst (its own port may be as busy as the other's) and is served again after it.
TEST(LoggerClientsDaemon, ASubscriberThatStopsReadingHoldsUpNobody) {
  LoggerDaemon x;
  ASSERT_TRUE(x.Start());
  Peer keep, slow, other;
  ASSERT_TRUE(keep.ConnectLocal(SocketPath(x.d)));
  ASSERT_TRUE(slow.ConnectLocal(SocketPath(x.d)));
  ASSERT_TRUE(other.ConnectLocal(SocketPath(x.d)));
  int small = 4096;
  setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(Subscribe(keep), 0u);
  ASSERT_EQ(Subscribe(slow), 0u);
  std::atomic<bool> served{false};
  MvTestSignal readerDone;
  std::thread reader([&] {
    served = ReceiveUntil(keep, 10001, 60000);
    readerDone.Raise();
  });
  EXPECT_EQ(x.Write(1, 10000), 10000u);
  std::vector<uint8_t> features;
  EXPECT_EQ(RequestPatiently(other, 132, kAdsRead, Fields({210, 0, 4096}), &features), 0u);
  EXPECT_FALSE(features.empty());
  // The messages after the burst reach the reading subscriber. On a busy machine its reader may
  // still be catching up with the burst, so that its port is full when the first of them is
  // sent: that notification then waits in port 132's queue for the port's next confirmation,
  // which may never come. Messages follow until one comes through; a subscriber held up by the
  // other one would get none of them.
  uint32_t next = 10001;
  do {
    EXPECT_EQ(x.Write(next++, 1), 1u);
  } while (!readerDone.WaitFor(1, std::chrono::seconds(1)) && next < 10060);
  reader.join();
  EXPECT_TRUE(served.load());
  // The one that stopped reading is still subscribed too: a second subscription of its address
  // already exists.
  EXPECT_EQ(Subscribe(slow), 1807u);
  x.Stop();
}

// Requests with every command in every group of port 132, with missing, short, lying and broken
// payloads, each get an answer (an error or a result), and the logger goes on afterwards.
// Requests that fail the ADS length check itself are dropped by design and are not sent here,
// nor are the commands relayed to the real-time logger, which this test's stand-in does not
// answer.
TEST(LoggerClientsDaemon, RequestsWithBadPayloadsAreAnswered) {
  LoggerDaemon x;
  ASSERT_TRUE(x.Start());
  Peer p;
  ASSERT_TRUE(p.ConnectLocal(SocketPath(x.d)));
  // A translation request whose text offset and size leave the payload.
  std::vector<uint8_t> outside = Fields({0, 0, 8, 0xFFFFFFF0u});
  struct Case {
    const char* name;
    std::vector<uint8_t> request;  // after the group, offset and lengths
  };
  std::vector<Case> bodies = {
      {"no request head", {}},
      {"short request head", std::vector<uint8_t>(8, 0)},
      {"no payload", PublisherRequest(0, 0, 0, {})},
      {"payload length beyond the data", PublisherRequest(0, 0, 100, std::vector<uint8_t>(10))},
      {"broken JSON", PublisherRequest(0, 1, 6, {'{', '"', 'a', '"', ':', '['})},
      {"text outside the payload", PublisherRequest(0, 0, 16, outside)},
  };
  std::string unanswered;
  for (uint32_t group : {100u, 200u, 300u, 500u, 600u, 800u, 999u})
    for (uint16_t command : {1, 3, 8, 9, 100, 102, 104, 106, 108, 110, 200, 210, 214, 800})
      for (const Case& c : bodies) {
        std::vector<uint8_t> body = c.request;
        if (body.size() >= 6) memcpy(&body[4], &command, 2);
        auto n = static_cast<uint32_t>(body.size());
        for (uint32_t readLength : {0u, 4096u}) {
          std::string what = std::string(c.name) + " (read-write, group " + std::to_string(group) +
                             ", command " + std::to_string(command) + ", read length " +
                             std::to_string(readLength) + ")\n";
          if (Request(p, 132, kAdsReadWrite, Fields({group, 0, readLength, n}, body)) == kNoAnswer)
            unanswered += what;
        }
        if (Request(p, 132, kAdsWrite, Fields({group, 0, n}, body)) == kNoAnswer)
          unanswered += std::string(c.name) + " (write, group " + std::to_string(group) +
                        ", command " + std::to_string(command) + ")\n";
      }
  for (uint32_t group : {0u, 100u, 200u, 210u, 600u})
    for (uint32_t offset : {0u, 1u, 2u}) {
      if (Request(p, 132, kAdsRead, Fields({group, offset, 0})) == kNoAnswer ||
          Request(p, 132, kAdsRead, Fields({group, offset, 0x7FFFFFFF})) == kNoAnswer)
        unanswered += "read of group " + std::to_string(group) + "\n";
      if (Request(p, 132, kDelNote, Fields({group + offset})) == kNoAnswer)
        unanswered += "unsubscribe without a subscription\n";
    }
  EXPECT_EQ(unanswered, "");
  EXPECT_EQ(x.Write(1, 5), 5u);
  x.Stop();
}

// Clients flood port 100 with log messages whose declared payload lengths lie, whose format
// texts want more arguments than they carry or lack their end, whose device names try another
// directory, with every flag combination, while a subscriber of port 100 watches and one sender
// vanishes mid-way: port 100 still answers, the event logger still stores, and the threads come
// back.
TEST(LoggerClientsDaemon, LogMessagesWithBadSizesUnderLoad) {
  LoggerDaemon x;
  ASSERT_TRUE(x.Start());
  Peer watcher;
  ASSERT_TRUE(watcher.ConnectLocal(SocketPath(x.d)));
  ASSERT_EQ(
      RequestPatiently(watcher, 100, kAddNote, Fields({1, 0xFFFF, 4096, 4, 0, 0, 0, 0, 0, 0})), 0u);
  const std::set<pid_t> base = ThreadIds(x.d.Pid());
  auto text = [](const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
  };
  std::vector<std::vector<uint8_t>> payloads = {
      text("plain"),
      text("%s %s %s %d %f %x %c %ls %S %p %n %%"),
      {'n', 'o', ' ', 'e', 'n', 'd'},
      Fields({}, text("%s and %d and %f")),
      std::vector<uint8_t>(60000, 'A'),
      {},
  };
  payloads[3].insert(payloads[3].end(), {3, 0, 0, 0});
  const uint32_t flags[] = {0x0, 0x10, 0x14, 0x40, 0x50, 0x400, 0x410, 0x2010, 0x1000, 0xFFFFFFFF};
  std::atomic<int> sent{0}, unanswered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      Peer p;
      if (!p.ConnectLocal(SocketPath(x.d))) return;
      for (uint32_t i = 0; i < 600; ++i) {
        const std::vector<uint8_t>& payload = payloads[(i + t) % payloads.size()];
        uint32_t declared = i % 4 == 0   ? 0xFFFFFFF0u
                            : i % 4 == 1 ? 0
                                         : static_cast<uint32_t>(payload.size());
        if (p.SendFrame(p.ownNetId, 100, kNote, kFlagAds, i + 1,
                        LogMessage(flags[(i / 3 + t) % 10], declared, payload,
                                   i % 5 ? "Hunt" : "../../etc/x")))
          sent++;
      }
      if (t == 0) return;  // vanishes right after its burst
      if (Request(p, 100, kAdsReadState, {}, nullptr, 20000) == kNoAnswer) unanswered++;
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(sent.load(), 2400);
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(x.Write(1, 10), 10u);
  watcher.Close();
  EXPECT_LE(ThreadsOnceOthersEnded(x.d.Pid(), base), base.size());
  x.Stop();
}

}  // namespace

// A short mixed load on the real daemon, with USB notifications of a devd stand-in from its first
// start on: several local clients over the Unix socket at once, each asking port 10000 for its
// state, the target description (whose tools end with SIGCHLD) and its project (which a start sets
// while the port already serves), writing and reading back a file of its own, setting and
// reading a registry value of its own, and subscribing to the event logger (port 132) and
// unsubscribing again, while the system restarts once.
// Every request comes back, answered or refused with an error; the file and registry answers
// that report success carry the client's own data; afterwards the daemon stops on SIGTERM with
// exit status 0. Its length is MV_LOAD_SECONDS (3 by default); tools/tsan runs it against the
// daemon built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "AmsPeer.h"
#include "DaemonProcess.h"

namespace {

constexpr uint32_t kNoAnswer = 0xDEAD;  // what the peer reports when no answer came
constexpr uint16_t kAdsWrite = 3;
constexpr uint32_t kDwordType = 4;
constexpr uint16_t kAdsAddNote = 6;  // ADS add and delete device notification
constexpr uint16_t kAdsDelNote = 7;
constexpr uint16_t kPublisherPort = 132;  // the event logger's port for its clients

int LoadSeconds() {
  const char* s = std::getenv("MV_LOAD_SECONDS");
  int v = s ? atoi(s) : 0;
  return v > 0 ? v : 3;
}

using amspeer::U32;

struct Tally {
  std::atomic<long> requests{0}, lost{0}, dropped{0}, wrong{0}, rounds{0};
  std::mutex m;
  std::vector<std::string> lostRequests;  // what each lost request was, and when
};

// One request of `cmd` with the given ADS body to `port` (10000 unless said), under an invoke id
// of the test's own range: the ADS result, the AMS error of the answer, or kNoAnswer; the answer's
// second 32-bit word in `second`.
uint32_t Ask(amspeer::Peer& c, uint16_t cmd, const std::vector<uint8_t>& body,
             uint16_t port = amspeer::kSysServicePort, uint32_t* second = nullptr) {
  static std::atomic<uint32_t> next{0x40000000};
  uint32_t invoke = ++next;
  if (!c.SendFrame(c.ownNetId, port, cmd, amspeer::kFlagAds, invoke, body)) return kNoAnswer;
  amspeer::Head h;
  std::vector<uint8_t> data;
  if (!c.WaitAnswer(invoke, h, data, 60000)) return kNoAnswer;
  if (second && data.size() >= 8) memcpy(second, data.data() + 4, 4);
  return h.errCode != 0 ? h.errCode : U32(data);
}

// The words of a request body.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> v(words.size() * 4);
  memcpy(v.data(), words.begin(), v.size());
  return v;
}

// One client's rounds until `end`: ReadState, a file written and read back, a registry value set
// and read back, a subscription to port 132 added and deleted.
void Client(amspeer::Peer& c, const std::string& unixPath, int id,
            std::chrono::steady_clock::time_point end, Tally& t) {
  std::vector<uint8_t> out;
  // A request without an answer on a connection that stays open is lost; one whose connection
  // the daemon ended is counted apart, and the client connects again.
  const char* what = "";
  auto sent = std::chrono::steady_clock::now();
  auto ask = [&](const char* label) {
    what = label;
    sent = std::chrono::steady_clock::now();
  };
  auto count = [&](uint32_t result) {
    ++t.requests;
    if (result != kNoAnswer) return result;
    bool lost = false;
    if (c.ClosedWithin(500)) {
      ++t.dropped;
      lost = !c.ConnectLocal(unixPath, 60000);
    } else {
      lost = true;
    }
    if (lost) {
      ++t.lost;
      std::lock_guard<std::mutex> g(t.m);
      t.lostRequests.push_back(
          std::string(what) + " by client " + std::to_string(id) + ", sent " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                             sent.time_since_epoch())
                             .count()) +
          " ms on the steady clock");
    }
    return result;
  };
  std::vector<uint8_t> content(4096);
  for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
    ask("ReadState");
    count(Ask(c, amspeer::kAdsReadState, {}));
    // The whole description runs the system's tools, whose ends reach the daemon as SIGCHLD on
    // whichever of its threads: once per client.
    if (round == 0) {
      ask("target description (700/1)");
      count(c.Read(700, 1, 8192, out));
    }
    ask("project GUIDs (700/5)");
    count(c.Read(700, 5, 32, out));
    ask("project name (700/7)");
    count(c.Read(700, 7, 256, out));
    // A file of its own in the boot directory (path kind 4).
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<uint8_t>(id * 31 + round + i);
    auto name = amspeer::ZText("load" + std::to_string(id) + ".bin");
    auto length = static_cast<uint32_t>(name.size());
    ask("open for writing (120)");
    if (count(c.ReadWrite(120, (4u << 16) | 0x12, 4, name.data(), length, out)) == 0) {
      uint32_t h = U32(out);
      ask("write (123)");
      bool written = count(c.ReadWrite(123, h, 4, content.data(),
                                       static_cast<uint32_t>(content.size()), out)) == 0 &&
                     U32(out) == content.size();
      ask("close after writing (121)");
      written = count(c.ReadWrite(121, h, 0, nullptr, 0, out)) == 0 && written;
      ask("open for reading (120)");
      if (written && count(c.ReadWrite(120, (4u << 16) | 0x11, 4, name.data(), length, out)) == 0) {
        h = U32(out);
        ask("read (122)");
        if (count(c.ReadWrite(122, h, static_cast<uint32_t>(content.size()), nullptr, 0, out)) ==
                0 &&
            out != content)
          ++t.wrong;
        ask("close after reading (121)");
        count(c.ReadWrite(121, h, 0, nullptr, 0, out));
      }
    }
    // A registry value of its own: set without flush (Write 209), then read (ReadWrite 200).
    std::vector<uint8_t> names = amspeer::ZText("Software\\Dranholm\\Load\\c" + std::to_string(id));
    std::vector<uint8_t> value = amspeer::ZText("v");
    names.insert(names.end(), value.begin(), value.end());
    uint32_t data = static_cast<uint32_t>(id * 1000 + round);
    uint32_t head[3] = {209, 0, static_cast<uint32_t>(names.size() + 8)};
    std::vector<uint8_t> set(reinterpret_cast<uint8_t*>(head),
                             reinterpret_cast<uint8_t*>(head + 3));
    set.insert(set.end(), names.begin(), names.end());
    uint32_t typed[2] = {kDwordType, data};
    set.insert(set.end(), reinterpret_cast<uint8_t*>(typed), reinterpret_cast<uint8_t*>(typed + 2));
    ask("registry set (209)");
    if (count(Ask(c, kAdsWrite, set)) == 0 &&
        (ask("registry read (200)"), true) &&
        count(c.ReadWrite(200, 0, 4, names.data(), static_cast<uint32_t>(names.size()), out)) ==
            0 &&
        U32(out) != data)
      ++t.wrong;
    // A subscription to the event logger's publisher (port 132), ended again: the restart's
    // stop disables that port, and what reaches it meanwhile is answered once the start enables
    // it.
    ask("add device notification (132)");
    uint32_t handle = 0;
    if (count(Ask(c, kAdsAddNote, Words({1, 0, 4, 4, 0, 0, 0, 0, 0, 0}), kPublisherPort,
                  &handle)) == 0) {
      ask("delete device notification (132)");
      count(Ask(c, kAdsDelNote, Words({handle}), kPublisherPort));
    }
    ++t.rounds;
  }
}

// A stand-in of devd's event socket in a directory of its own: it takes the daemon's connections
// and announces one USB device on each, so that the daemon's notification thread logs from the
// first start on.
class DevdStandIn {
 public:
  DevdStandIn() {
    char tmpl[] = "/tmp/mvdevd-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    path_ = dir_ + "/devd.seqpacket.pipe";
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) return;
    thread_ = std::thread([this] {
      static const char kAttach[] = "!system=MVUSB subsystem=MVUSB type=ATTACH name=da0 cdev=da0";
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        send(c, kAttach, sizeof kAttach - 1, MSG_NOSIGNAL);
        clients_.push_back(c);
      }
    });
  }
  ~DevdStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) close(c);
    if (fd_ >= 0) close(fd_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // The System-key value that points the daemon here.
  std::string SystemValue() const {
    return "<Value Name=\"DevdSocket\" Type=\"SZ\">" + path_ + "</Value>";
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;  // the accepting thread's own
  std::thread thread_;
};

// The load with one restart. Every request must come back, answered or refused with an error;
// the ones that did not are listed with the time they were sent.
TEST(DaemonMixedLoad, ClientsAndARestartAllGetAnAnswerOrAnErrorWithTheirOwnData) {
  DevdStandIn devd;
  DaemonProcess d(devd.SystemValue());
  // The configuration of CONFIG starts names a project: every start stores it again.
  std::ofstream(d.Root() + "/Target/DefaultConfig.xml")
      << "<MvBootProject><ProjectInfo><ProjectName>Mixed load</ProjectName>"
         "<ProjectGuid>{4D6F7276-616E-6520-4C6F-616400000001}</ProjectGuid></ProjectInfo>"
         "<System/><Drivers/><InitCmds/></MvBootProject>";
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver", 60000)) << d.Log();
  std::string unixPath = d.Root() + "/sock/mvsyssrv.ams.sock";
  constexpr int kClients = 4;
  amspeer::Peer peers[kClients];
  for (amspeer::Peer& p : peers) ASSERT_TRUE(p.ConnectLocal(unixPath, 60000)) << d.Log();

  auto seconds = std::chrono::seconds(LoadSeconds());
  auto end = std::chrono::steady_clock::now() + seconds;
  Tally t;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] { Client(peers[i], unixPath, i, end, t); });
  // A restart of the system while the clients run.
  auto restartAt = std::chrono::steady_clock::now();
  auto r = d.Run({"-r", d.PidFile()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(d.WaitForLog("Restart Morvane system triggered by signal", 60000)) << d.Log();
  for (auto& c : clients) c.join();

  std::cout << t.lost.load() << " requests without an answer, of " << t.requests.load() << " ("
            << t.dropped.load() << " on connections the daemon ended)" << std::endl;
  if (!t.lostRequests.empty())
    std::cout << "  the restart was asked at "
              << std::chrono::duration_cast<std::chrono::milliseconds>(restartAt.time_since_epoch())
                     .count()
              << " ms on the steady clock" << std::endl;
  for (const std::string& l : t.lostRequests)
    std::cout << "  without an answer: " << l << std::endl;
  EXPECT_EQ(t.lost.load(), 0) << d.Log();
  EXPECT_EQ(t.wrong.load(), 0) << "answers with another client's or stale data";
  EXPECT_GE(t.rounds.load(), kClients);
  // Still served after the restart, and stopped by SIGTERM.
  amspeer::Peer fresh;
  ASSERT_TRUE(fresh.ConnectLocal(unixPath, 60000));
  EXPECT_TRUE(fresh.ReadState(fresh.ownNetId, amspeer::kSysServicePort, 60000));
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(60000), 0);
}

}  // namespace

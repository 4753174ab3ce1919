// The real daemon while its system restarts: local clients add, replace and delete routes
// (index groups 801 and 802 of port 10000) while another client asks for reconfigurations
// (write control RECONFIG) and SIGTERM arrives in the middle of it; requests that reach port
// 10000 around the restarts that write control asks for, also faster than the system restarts;
// and requests of the event logger's ports (subscriptions on 132, the real-time logger's writes
// to 130) around such restarts.
// The daemon must not crash, must end cleanly and in bounded time, must leave its route file
// whole, and must answer every request, or refuse it with an error, whatever the system's state
// does meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "AmsPeer.h"
#include "DaemonProcess.h"
#include "LoggerMessages.h"

namespace {

constexpr uint32_t kNoAnswer = 0xDEAD;
constexpr uint16_t kReset = 2;
constexpr uint16_t kReconfig = 16;
constexpr uint32_t kBusy = 1810;  // a start or stop holds the state: RECONFIG refused
constexpr uint16_t kAddNote = 6;  // ADS add and delete device notification
constexpr uint16_t kDelNote = 7;

std::string SocketPath(const DaemonProcess& d) { return d.Root() + "/sock/mvsyssrv.ams.sock"; }

// An add-route record of transport 1 (TCP) without sub-routes or TLS section.
std::vector<uint8_t> AddRouteRecord(const std::string& name, const std::string& address,
                                    const uint8_t netId[6]) {
  std::vector<uint8_t> r(44);
  memcpy(r.data(), netId, 6);
  uint16_t transport = 1;
  memcpy(r.data() + 6, &transport, 2);
  uint32_t addressLength = static_cast<uint32_t>(address.size() + 1);
  uint32_t nameLength = static_cast<uint32_t>(name.size() + 1);
  memcpy(r.data() + 32, &addressLength, 4);
  memcpy(r.data() + 36, &nameLength, 4);
  r.insert(r.end(), address.begin(), address.end());
  r.push_back(0);
  r.insert(r.end(), name.begin(), name.end());
  r.push_back(0);
  return r;
}

// Route changes of one local client: routes added, replaced by a record of another name for the
// same NetId, and deleted, in a loop until told to stop. Every request must be answered (any ADS
// result) or refused with an AMS error; one that gets nothing within the peer's wait is counted.
// The first round runs before Start returns, so the changes overlap what the caller does next
// even when the thread gets a processor late.
class RouteChurn {
 public:
  bool Connect(const std::string& path) { return peer_.ConnectLocal(path); }
  void Start() {
    Round(0);
    thread_ = std::thread([this] {
      for (uint32_t i = 1; !stop_.load(); ++i) Round(i);
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // From here on an unanswered request is not counted: it may meet the shutdown.
  void StopCountingLosses() { counting_ = false; }
  long Lost() const { return lost_.load(); }
  long Requests() const { return requests_.load(); }
  ~RouteChurn() { Stop(); }

 private:
  void Round(uint32_t i) {
    uint8_t netId[6] = {10, 55, 0, static_cast<uint8_t>(i % 4), 1, 1};
    std::string n = std::to_string(i % 4);
    Count(Add("CHURN" + n, "127.0.0." + std::to_string(20 + i % 4), netId));
    // The same NetId under another name replaces the route just added.
    Count(Add("OTHER" + n, "127.0.0." + std::to_string(30 + i % 4), netId));
    std::string del = (i % 3 == 0 ? "STATIC" : "OTHER") + n;
    Count(peer_.Write(802, 0, del.c_str(), static_cast<uint32_t>(del.size() + 1), 10000));
  }
  uint32_t Add(const std::string& name, const std::string& address, const uint8_t netId[6]) {
    std::vector<uint8_t> r = AddRouteRecord(name, address, netId);
    return peer_.Write(801, 0, r.data(), static_cast<uint32_t>(r.size()), 10000);
  }
  void Count(uint32_t result) {
    ++requests_;
    if (result == kNoAnswer && counting_.load()) ++lost_;
  }

  amspeer::Peer peer_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, counting_{true};
  std::atomic<long> lost_{0}, requests_{0};
};

// Routes in the static route file at start.
std::string StaticRoutes() {
  std::string routes;
  for (int i = 0; i < 4; ++i)
    routes += "<Route><Name>STATIC" + std::to_string(i) + "</Name><Address>127.0.0." +
              std::to_string(40 + i) + "</Address><NetId>10.66.0." + std::to_string(i) +
              ".1.1</NetId><Type>TCP_IP</Type></Route>";
  return "<MvConfig><RemoteConnections>" + routes + "</RemoteConnections></MvConfig>";
}

// The route file is whole: it parses, and every route in it has a name, an address and a NetId.
void ExpectRouteFileWhole(const std::string& path) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  ASSERT_TRUE(parsed) << parsed.description() << "\n" << DaemonProcess::ReadFile(path);
  pugi::xml_node rc = doc.child("MvConfig").child("RemoteConnections");
  ASSERT_TRUE(rc) << DaemonProcess::ReadFile(path);
  std::set<std::string> netIds;
  for (pugi::xml_node route : rc.children("Route")) {
    EXPECT_STRNE(route.child_value("Name"), "");
    EXPECT_STRNE(route.child_value("Address"), "");
    // A NetId is never listed twice in one file.
    EXPECT_TRUE(netIds.insert(route.child_value("NetId")).second) << route.child_value("NetId");
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(DaemonRestart, RouteChangesRacingRestartsAndSigterm) {
  // Two rounds, each ended by SIGTERM in the middle of the route changes.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DaemonProcess d;
    std::ofstream(d.Root() + "/Target/StaticRoutes.xml") << StaticRoutes();
    ASSERT_TRUE(d.Start());
    RouteChurn churn;
    amspeer::Peer restarter;
    ASSERT_TRUE(churn.Connect(SocketPath(d))) << d.Log();
    ASSERT_TRUE(restarter.ConnectLocal(SocketPath(d))) << d.Log();
    churn.Start();

    // Restarts while the routes change: each RECONFIG is answered 0 (a restart follows) or
    // 1810 while a start or stop still runs; a ReadState round trip paces the next one.
    int restarts = 0, busy = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (restarts < 25 && std::chrono::steady_clock::now() < end) {
      uint32_t r = restarter.WriteControl(kReconfig, 0, 10000);
      ASSERT_NE(r, kNoAnswer) << "RECONFIG after " << restarts << " restarts\n" << d.Log();
      if (r == 0)
        ++restarts;
      else if (r == kBusy)
        ++busy;
      restarter.ReadState(restarter.ownNetId);
    }
    EXPECT_GT(restarts, 0) << busy << " refused as busy";

    // SIGTERM while the route changes go on.
    churn.StopCountingLosses();
    ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
    int status = d.Wait(20000);
    churn.Stop();
    EXPECT_EQ(status, 0) << d.Log();
    EXPECT_EQ(churn.Lost(), 0) << "of " << churn.Requests() << " route requests\n" << d.Log();
    EXPECT_GT(churn.Requests(), 0);
    ExpectRouteFileWhole(d.Root() + "/Target/StaticRoutes.xml");
  }
}

// A local client that keeps `depth` ReadStates to port 10000 in flight until told to stop; every
// one must come back, answered or refused with an AMS error, within the wait. The first ones go
// out before Start returns, so that its traffic covers what the caller does next even when its
// thread gets a processor late.
class Prober {
 public:
  bool Connect(const std::string& path) { return peer_.ConnectLocal(path); }
  bool Start(int depth) {
    if (!Fill(depth)) return false;
    thread_ = std::thread([this, depth] {
      while (!stop_.load() || !open_.empty()) {
        if (!Fill(depth)) return;
        uint16_t cmd;
        std::vector<uint8_t> b;
        if (!peer_.ReceiveUnit(cmd, b, 10000)) {
          lost_ += static_cast<long>(open_.size());
          return;
        }
        amspeer::Head h;
        if (cmd != 0 || b.size() < sizeof h) continue;
        memcpy(&h, b.data(), sizeof h);
        if (open_.erase(h.invokeId)) ++answered_;
      }
    });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Prober() { Stop(); }
  long Lost() const { return lost_.load(); }
  long Answered() const { return answered_.load(); }

 private:
  // Tops the requests in flight up to `depth`; a failed send counts those in flight as lost.
  bool Fill(int depth) {
    while (!stop_.load() && static_cast<int>(open_.size()) < depth) {
      if (!peer_.SendFrame(peer_.ownNetId, amspeer::kSysServicePort, amspeer::kAdsReadState,
                           amspeer::kFlagAds, ++next_)) {
        lost_ += static_cast<long>(open_.size()) + 1;
        return false;
      }
      open_.insert(next_);
    }
    return true;
  }

  amspeer::Peer peer_;
  std::set<uint32_t> open_;  // invoke ids in flight; the prober's thread alone once started
  uint32_t next_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> lost_{0}, answered_{0};
};

// What came back for one invoke id: its AMS error and, for an answer without one, the ADS result.
struct Reply {
  bool came = false;
  uint32_t amsError = 0, result = 0;
};

// Sends a write control (RESET or RECONFIG) and right behind it a ReadState on the same
// connection, and collects both replies within 10 s.
void WriteControlThenReadState(amspeer::Peer& c, uint16_t state, uint32_t invoke, Reply& control,
                               Reply& readState) {
  std::vector<uint8_t> request(8, 0);
  memcpy(request.data(), &state, 2);
  ASSERT_TRUE(c.SendFrame(c.ownNetId, amspeer::kSysServicePort, amspeer::kAdsWriteControl,
                          amspeer::kFlagAds, invoke, request));
  ASSERT_TRUE(c.SendFrame(c.ownNetId, amspeer::kSysServicePort, amspeer::kAdsReadState,
                          amspeer::kFlagAds, invoke + 1));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(control.came && readState.came)) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    uint16_t cmd;
    std::vector<uint8_t> b;
    if (left <= 0 || !c.ReceiveUnit(cmd, b, left)) return;
    amspeer::Head h;
    if (cmd != 0 || b.size() < sizeof h) continue;
    memcpy(&h, b.data(), sizeof h);
    Reply* r = h.invokeId == invoke ? &control : h.invokeId == invoke + 1 ? &readState : nullptr;
    if (!r) continue;
    r->came = true;
    r->amsError = h.errCode;
    if (b.size() >= sizeof h + 4) memcpy(&r->result, b.data() + sizeof h, 4);
  }
}

TEST(DaemonRestart, RequestsAroundRestartsAreAllAnswered) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  // Both clients come in as early as the daemon lets them, while its first start may still run;
  // the prober's traffic covers everything from there on.
  amspeer::Peer c;
  Prober prober;
  ASSERT_TRUE(c.ConnectLocal(SocketPath(d))) << d.Log();
  ASSERT_TRUE(prober.Connect(SocketPath(d))) << d.Log();
  ASSERT_TRUE(prober.Start(4)) << d.Log();

  // Write controls one right after the other: each meets the system at another point of the
  // restart the one before it asked for (starting, stopping, running), and each has a ReadState
  // right behind it.
  int restarts = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (uint32_t round = 0; restarts < 12 && std::chrono::steady_clock::now() < end; ++round) {
    uint16_t state = round % 2 ? kReconfig : kReset;
    Reply control, readState;
    WriteControlThenReadState(c, state, 100 + 2 * round, control, readState);
    ASSERT_TRUE(control.came) << "write control " << state << " in round " << round << "\n"
                              << d.Log();
    ASSERT_TRUE(readState.came) << "ReadState behind write control " << state << " in round "
                                << round << "\n"
                                << d.Log();
    // A write control is answered 0, or 1810 while a RECONFIG meets a running start or stop;
    // an AMS error (port 10000 between its stop and its start) is a refusal as well.
    if (control.amsError == 0) {
      EXPECT_TRUE(control.result == 0 || (state == kReconfig && control.result == kBusy))
          << control.result;
      if (control.result == 0) ++restarts;
    }
  }
  EXPECT_GT(restarts, 1);
  prober.Stop();
  EXPECT_EQ(prober.Lost(), 0) << "of " << prober.Answered() + prober.Lost() << "\n" << d.Log();
  EXPECT_GT(prober.Answered(), 0);
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(20000), 0) << d.Log();
}

// Whether port 10000 answers a ReadState again within `seconds` (each try waiting up to
// `tryMs`): a request may meet it between a restart's stop and its start and get an AMS error.
bool ServedAgain(amspeer::Peer& c, int seconds, int tryMs) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
       std::chrono::steady_clock::now() < end;)
    if (c.ReadState(c.ownNetId, amspeer::kSysServicePort, tryMs)) return true;
  return false;
}

// A client that asks for restarts faster than the system restarts (RESET after RESET, each sent
// once the one before is answered) fills the control thread's queue while a restart's stop
// waits for port 10000's receive thread: every write control is answered, 0 when its restart
// was queued and 1800 (busy) when the queue was full, the daemon goes on answering, and SIGTERM
// still ends it.
TEST(DaemonRestart, WriteControlsFasterThanRestartsAreAnsweredAndTheDaemonStaysServing) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  amspeer::Peer c;
  ASSERT_TRUE(c.ConnectLocal(SocketPath(d))) << d.Log();
  constexpr uint32_t kDeviceBusy = 1800;
  std::map<uint32_t, int> results;
  for (int i = 0; i < 300; ++i) {
    uint32_t r = c.WriteControl(kReset, 0, 10000);
    ASSERT_NE(r, kNoAnswer) << "RESET " << i << " without an answer\n" << d.Log();
    ++results[r];
  }
  for (const auto& [result, count] : results) {
    std::cout << count << " answered " << result << std::endl;
    // An AMS error (port 10000 between its stop and its start) is a refusal as well.
    if (result != 0 && result != kDeviceBusy) {
      EXPECT_LT(result, 1792u) << result;
    }
  }
  EXPECT_GT(results[0], 0);
  // Once the restarts that were queued have run, port 10000 answers again (until then a request
  // may meet it between its stop and its start and get an AMS error).
  EXPECT_TRUE(ServedAgain(c, 60, 60000)) << d.Log();
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(60000), 0) << d.Log();
}

// Write control 19 right behind a RECONFIG meets the restart's stop, which holds the state while
// it waits for port 10000's receive thread: the request is answered (0 before or after the
// restart, 1810 while it runs) instead of waiting on that thread for the state, the daemon
// serves again after the restart, and SIGTERM ends it.
TEST(DaemonRestart, State19BehindAReconfigIsAnsweredAndTheDaemonStaysServing) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  amspeer::Peer c;
  ASSERT_TRUE(c.ConnectLocal(SocketPath(d))) << d.Log();
  constexpr uint16_t kState19 = 19;
  for (int round = 0; round < 5; ++round) {
    uint32_t reconfig = c.WriteControl(kReconfig, 0, 10000);
    ASSERT_NE(reconfig, kNoAnswer) << round << "\n" << d.Log();
    uint32_t r = c.WriteControl(kState19, 0, 10000);
    ASSERT_NE(r, kNoAnswer) << "state 19 in round " << round << " without an answer\n" << d.Log();
    // An AMS error (port 10000 between its stop and its start) is a refusal as well.
    EXPECT_TRUE(r == 0 || r == kBusy || r < 1792u) << r;
    ASSERT_TRUE(ServedAgain(c, 20, 5000)) << round << "\n" << d.Log();
  }
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(20000), 0) << d.Log();
}

// Requests of the event logger's ports, each sent in a loop by a client of its own until told to
// stop: every one must come back within 10 s, answered (any ADS result) or refused with an AMS
// error; the ones that did not are listed.
class LoggerPortLoad {
 public:
  ~LoggerPortLoad() { Stop(); }
  // Runs `round(ask)`, whose `ask` sends over `p`, in a loop on a thread of its own, once
  // before it returns.
  template <class Round>
  void Run(amspeer::Peer& p, Round round) {
    auto ask = [this, &p](const char* what, uint16_t port, uint16_t cmd,
                          const std::vector<uint8_t>& data, std::vector<uint8_t>* rest) {
      return Ask(p, what, port, cmd, data, rest);
    };
    round(ask);
    threads_.emplace_back([this, round, ask]() mutable {
      while (!stop_.load()) round(ask);
    });
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  long Requests() const { return requests_.load(); }
  std::string Lost() {
    std::lock_guard<std::mutex> g(m_);
    std::string all;
    for (const std::string& l : lost_) all += "  without an answer: " + l + "\n";
    return all;
  }

 private:
  uint32_t Ask(amspeer::Peer& p, const char* what, uint16_t port, uint16_t cmd,
               const std::vector<uint8_t>& data, std::vector<uint8_t>* rest) {
    static std::atomic<uint32_t> next{0x50000000};
    uint32_t invoke = ++next;
    ++requests_;
    amspeer::Head h;
    std::vector<uint8_t> a;
    if (!p.SendFrame(p.ownNetId, port, cmd, amspeer::kFlagAds, invoke, data) ||
        !p.WaitAnswer(invoke, h, a, 10000)) {
      std::lock_guard<std::mutex> g(m_);
      lost_.push_back(std::string(what) + " to port " + std::to_string(port));
      return kNoAnswer;
    }
    if (h.errCode != 0) return h.errCode;
    if (rest) rest->assign(a.size() > 4 ? a.begin() + 4 : a.end(), a.end());
    return amspeer::U32(a);
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> requests_{0};
  std::mutex m_;
  std::vector<std::string> lost_;
};

std::vector<uint8_t> Fields(std::initializer_list<uint32_t> fields) {
  std::vector<uint8_t> v(fields.size() * 4);
  memcpy(v.data(), fields.begin(), v.size());
  return v;
}

// Clients of port 132 subscribe (add device notification) and unsubscribe again and read the
// publisher's feature record and the states of ports 132, 130 and 100, and a client holding port
// 131 writes messages to port 130 as the real-time logger does, while another client asks for
// restarts (RECONFIG): the stop disables the event logger's ports, and what reaches them meanwhile
// is answered once the start enables them.
TEST(DaemonRestart, EventLoggerPortRequestsAroundRestartsAreAllAnswered) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  amspeer::Peer subscribers[2], reader, rt, restarter;
  for (amspeer::Peer& p : subscribers) ASSERT_TRUE(p.ConnectLocal(SocketPath(d))) << d.Log();
  ASSERT_TRUE(reader.ConnectLocal(SocketPath(d))) << d.Log();
  ASSERT_TRUE(rt.Attach(amspeer::DialUnix(SocketPath(d))) && rt.ConnectPort(131)) << d.Log();
  ASSERT_TRUE(restarter.ConnectLocal(SocketPath(d))) << d.Log();

  LoggerPortLoad load;
  for (amspeer::Peer& p : subscribers)
    load.Run(p, [](auto ask) {
      std::vector<uint8_t> rest;
      if (ask("add device notification", 132, kAddNote, Fields({1, 0, 4, 4, 0, 0, 0, 0, 0, 0}),
              &rest) == 0)
        ask("delete device notification", 132, kDelNote, Fields({amspeer::U32(rest)}), nullptr);
    });
  // The feature record comes from the publisher, the states from the ADS base of each port (the
  // logger's port 100 too).
  load.Run(reader, [](auto ask) {
    ask("read of the feature record", 132, amspeer::kAdsRead, Fields({210, 0, 4096}), nullptr);
    for (uint16_t port : {132, 130, 100})
      ask("ReadState", port, amspeer::kAdsReadState, {}, nullptr);
  });
  load.Run(rt, [id = uint32_t{0}](auto ask) mutable {
    ask("message write", 130, amspeer::kAdsWrite, MessageWrite(++id), nullptr);
  });

  int restarts = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (restarts < 10 && std::chrono::steady_clock::now() < end) {
    uint32_t r = restarter.WriteControl(kReconfig, 0, 10000);
    ASSERT_NE(r, kNoAnswer) << "RECONFIG after " << restarts << " restarts\n" << d.Log();
    if (r == 0) ++restarts;
    restarter.ReadState(restarter.ownNetId);
  }
  load.Stop();
  EXPECT_GT(restarts, 0);
  std::string lost = load.Lost();
  EXPECT_EQ(lost, "") << "of " << load.Requests() << " requests, over " << restarts << " restarts\n"
                      << d.Log();
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(20000), 0) << d.Log();
}

}  // namespace

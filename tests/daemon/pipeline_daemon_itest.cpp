// Deep pipelines against the real daemon: a client writes 1,000 to 2,000 ADS requests to port
// 10000 in one send on one connection (a local client over the Unix socket or loopback TCP, a
// routed peer from 127.0.0.2), and every invoke id must come back exactly once, answered or
// refused with AMS error 1282 (port 10000's queue full). Nothing may be lost on the way back:
// where the connection cannot take back what its requests produce, the daemon stops reading it.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "AmsPeer.h"
#include "DaemonProcess.h"

using namespace amspeer;

namespace {

constexpr const char* kRoutedAddress = "127.0.0.2";
constexpr const char* kRouteNetId = "10.0.0.2.1.1";
constexpr uint32_t kHostNameGroup = 702;
constexpr uint32_t kMailboxFull = 1282;
// The longest silence of the daemon that a client accepts while answers are still due.
constexpr int kSilenceMs = 10000;

enum class Via { UnixSocket, LoopbackTcp, Routed };
enum class Kind { ReadState, HostNameRead, Mixed };

const char* Name(Via via) {
  switch (via) {
    case Via::UnixSocket: return "UnixSocket";
    case Via::LoopbackTcp: return "LoopbackTcp";
    default: return "Routed";
  }
}
void PrintTo(Via via, std::ostream* os) { *os << Name(via); }
const char* Name(Kind kind) {
  switch (kind) {
    case Kind::ReadState: return "ReadState";
    case Kind::HostNameRead: return "read of group 702";
    default: return "mixed";
  }
}

struct Case {
  int requests;
  Kind kind;
};

// What came back for one stream of requests.
struct Outcome {
  int answered = 0, refused = 0, duplicates = 0, wrong = 0, lost = 0;
};

std::vector<uint8_t> Frame(const Peer& p, const uint8_t target[6], uint16_t cmd, uint32_t invoke,
                           const std::vector<uint8_t>& data) {
  Head h{};
  memcpy(h.targetNetId, target, 6);
  h.targetPort = kSysServicePort;
  memcpy(h.sourceNetId, p.ownNetId, 6);
  h.sourcePort = p.ownPort;
  h.cmdId = cmd;
  h.stateFlags = kFlagAds;
  h.cbData = static_cast<uint32_t>(data.size());
  h.invokeId = invoke;
  uint32_t length = static_cast<uint32_t>(sizeof h + data.size());
  std::vector<uint8_t> unit(6 + length, 0);
  memcpy(unit.data() + 2, &length, 4);
  memcpy(unit.data() + 6, &h, sizeof h);
  if (!data.empty()) memcpy(unit.data() + 6 + sizeof h, data.data(), data.size());
  return unit;
}

// Writes the case's requests (invoke ids first..first+n-1) in one send from another thread
// while this one collects what comes back, until every id came or the daemon fell silent.
Outcome RunStream(Peer& p, const uint8_t target[6], const Case& c, uint32_t first) {
  std::vector<uint8_t> all;
  std::map<uint32_t, uint16_t> commands;
  const uint32_t hostName[3] = {kHostNameGroup, 0, 256};
  std::vector<uint8_t> readData(12);
  memcpy(readData.data(), hostName, 12);
  for (int i = 0; i < c.requests; ++i) {
    bool read = c.kind == Kind::HostNameRead || (c.kind == Kind::Mixed && i % 2 == 1);
    uint32_t invoke = first + static_cast<uint32_t>(i);
    uint16_t cmd = read ? kAdsRead : kAdsReadState;
    commands[invoke] = cmd;
    std::vector<uint8_t> unit =
        Frame(p, target, cmd, invoke, read ? readData : std::vector<uint8_t>{});
    all.insert(all.end(), unit.begin(), unit.end());
  }
  bool sent = false;
  std::thread writer([&] { sent = p.SendRaw(all.data(), all.size()); });

  Outcome o;
  std::map<uint32_t, int> seen;
  while (static_cast<int>(seen.size()) < c.requests) {
    uint16_t cmd;
    std::vector<uint8_t> body;
    if (!p.ReceiveUnit(cmd, body, kSilenceMs)) break;
    if (cmd != 0 || body.size() < sizeof(Head)) continue;  // router notices
    Head h;
    memcpy(&h, body.data(), sizeof h);
    auto request = commands.find(h.invokeId);
    if (request == commands.end()) continue;  // a late answer of an earlier stream
    if (seen[h.invokeId]++ > 0) {
      ++o.duplicates;
      continue;
    }
    bool response = (h.stateFlags & kFlagResponse) != 0 && h.cmdId == request->second;
    uint32_t result = 0xFFFFFFFF;
    if (body.size() >= sizeof h + 4) memcpy(&result, body.data() + sizeof h, 4);
    if (response && h.errCode == kMailboxFull)
      ++o.refused;
    else if (response && h.errCode == 0 && result == 0)
      ++o.answered;
    else
      ++o.wrong;
  }
  o.lost = c.requests - static_cast<int>(seen.size());
  // A writer still held by a daemon that stopped reading for good ends with the connection.
  if (o.lost > 0) shutdown(p.Fd(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(sent || o.lost > 0) << "the requests could not be written";
  return o;
}

class PipelineDaemon : public ::testing::TestWithParam<Via> {
 protected:
  void TearDown() override {
    if (HasFailure() && d) printf("%s\n", d->Log().c_str());
  }

  std::unique_ptr<DaemonProcess> d;
};

TEST_P(PipelineDaemon, EveryRequestOfADeepPipelineIsAnsweredOrRefusedOnce) {
  Via via = GetParam();
  d = std::make_unique<DaemonProcess>(
      via == Via::LoopbackTcp ? "<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>" : "");
  d->WriteRoute("Peer", kRoutedAddress, kRouteNetId);
  ASSERT_TRUE(d->Start());
  ASSERT_TRUE(d->WaitForLog("using the in-process driver")) << d->Log();

  // A local client tells the daemon's NetId; the routed peer dials from its route's address.
  Peer local, routed;
  ASSERT_TRUE(
      local.ConnectLocal(via == Via::LoopbackTcp ? "" : d->Root() + "/sock/mvsyssrv.ams.sock"));
  uint8_t daemonNetId[6];
  memcpy(daemonNetId, local.ownNetId, 6);
  Peer* p = &local;
  if (via == Via::Routed) {
    ASSERT_TRUE(routed.Attach(DialTcp(kRoutedAddress, kAmsTcpPort)));
    uint8_t routeId[6];
    ParseNetId(kRouteNetId, routeId);
    routed.SetSource(routeId, 30000);
    ASSERT_TRUE(routed.ReadState(daemonNetId));
    p = &routed;
  }

  const Case cases[] = {
      {1000, Kind::ReadState},    {1500, Kind::ReadState},    {2000, Kind::ReadState},
      {1000, Kind::HostNameRead}, {1500, Kind::HostNameRead}, {2000, Kind::HostNameRead},
      {1000, Kind::Mixed},        {1500, Kind::Mixed},        {2000, Kind::Mixed},
  };
  uint32_t first = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requests << " requests: " << Name(c.kind));
    Outcome o = RunStream(*p, daemonNetId, c, first);
    first += 0x10000;
    EXPECT_EQ(o.lost, 0) << "requests without an answer or a refusal (" << o.answered
                         << " answered, " << o.refused << " refused)";
    EXPECT_EQ(o.duplicates, 0);
    EXPECT_EQ(o.wrong, 0) << "answers that are neither a result nor a refusal with 1282";
    EXPECT_GT(o.answered, 0);
    if (o.lost > 0) break;  // the connection was ended to free its writer
  }
  // The daemon still serves and stops on SIGTERM.
  Peer fresh;
  ASSERT_TRUE(
      fresh.ConnectLocal(via == Via::LoopbackTcp ? "" : d->Root() + "/sock/mvsyssrv.ams.sock"));
  EXPECT_TRUE(fresh.ReadState(daemonNetId));
  ASSERT_EQ(kill(d->Pid(), SIGTERM), 0);
  EXPECT_EQ(d->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Connections, PipelineDaemon,
                         ::testing::Values(Via::UnixSocket, Via::LoopbackTcp, Via::Routed),
                         [](const testing::TestParamInfo<Via>& info) { return Name(info.param); });

}  // namespace

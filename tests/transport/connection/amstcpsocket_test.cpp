// Route connections against a raw AMS/TCP peer on loopback: dialling on the first frame, the
// AMS/TCP framing in both directions (split and batched writes, deflate), the NetId rewrite of a
// remote NetId, unidirectional routes, refused dials, the bad prefixes that close a
// connection, runs of frames from the router that leave together, and a run whose send fails,
// whole or part way through a frame.
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

#include "RouteTestSupport.h"
#include "TestSignal.h"
#include "platform/OsUserFault.h"
#include "transport/TcpIpConnection.h"

using namespace routetest;
using porttest::MakeFrame;
using porttest::RecordingPort;

namespace {

AmsNetId_ Id(const char* text) {
  AmsNetId_ id;
  id = text;
  return id;
}

class RouteConnTest : public RouteFixture {
 protected:
  void TearDown() override {
    OsUserScriptClear();
    if (peer >= 0) close(peer);
    if (listener >= 0) close(listener);
    if (owner) {
      owner->RemoveClientSockets();
      owner->RemoveServerSockets();
      owner.reset();
    }
    rec.reset();
    RouteFixture::TearDown();
  }
  // Loads the routes and points the route named PLC1 at a listener of this test.
  void Start(const std::string& routes) {
    WriteRoutes(routes);
    owner = std::make_unique<CTcpIpConnection>(&service);
    ASSERT_TRUE(owner->LoadTcpIpConnections());
    listener = Listen("127.0.0.1", peerPort);
    ASSERT_GE(listener, 0);
    CAmsTcpSocket* c = owner->FindRoute("PLC1");
    ASSERT_NE(c, nullptr);
    c->SetPeerPorts(peerPort, peerPort);
    c->SocketRelease();
    rec = std::make_unique<RecordingPort>();
    ASSERT_EQ(rec->AmsConnect(0, 4096, 80), 1);
  }
  // Sends a request from the recording port and accepts the route's dial; returns the unit.
  std::vector<uint8_t> SendAndAccept(const AmsAddr_& target, uint32_t length = 12,
                                     uint8_t fill = 0xA5) {
    auto f = MakeFrame(target, rec->AmsGetAddr(), 2, AMSCMDSF_ADSCMD, length, fill, 7);
    EXPECT_TRUE(rec->Send(f));
    if (peer < 0) peer = AcceptWithin(listener, 3000);
    EXPECT_GE(peer, 0);
    AMS_TCP_HEADER h{};
    std::vector<uint8_t> unit;
    EXPECT_TRUE(ReadUnit(peer, h, unit));
    EXPECT_EQ(h.command, 0);
    return unit;
  }
  std::vector<uint8_t> Reply(const std::vector<uint8_t>& request, uint32_t length) {
    const AmsHead& h = porttest::Head(request);
    return MakeFrame(h.source, h.target, h.cmdId, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE, length, 0x3C,
                     h.invokeId);
  }

  std::unique_ptr<CTcpIpConnection> owner;
  std::unique_ptr<RecordingPort> rec;
  int listener = -1;
  int peer = -1;
  uint16_t peerPort = 0;
};

const char* kRoute =
    "<Route><Name>PLC1</Name><Address>127.0.0.1</Address><NetId>10.0.0.1.1.1</NetId>"
    "<Type>TCP_IP</Type>%s</Route>";

std::string Route(const std::string& extra = "", const std::string& attrs = "") {
  char text[1024];
  snprintf(text, sizeof(text), kRoute, extra.c_str());
  std::string r = text;
  if (!attrs.empty()) r.insert(6, " " + attrs);
  return r;
}

TEST_F(RouteConnTest, DialsOnFirstFrameAndCarriesSplitAndBatchedFrames) {
  Start(Route());
  AmsAddr_ target(Id("10.0.0.1.1.1"), 851);
  auto unit = SendAndAccept(target);
  ASSERT_EQ(unit.size(), 44u);
  EXPECT_EQ(porttest::Head(unit).target, target);
  EXPECT_EQ(porttest::Head(unit).source, rec->AmsGetAddr());

  // A reply written one byte at a time, then two replies in one write.
  auto one = Prefixed(0, Reply(unit, 8));
  for (uint8_t b : one) ASSERT_TRUE(SendAll(peer, &b, 1));
  auto two = Prefixed(0, Reply(unit, 100));
  auto three = Prefixed(0, Reply(unit, 70000));  // beyond the initial buffer
  two.insert(two.end(), three.begin(), three.end());
  ASSERT_TRUE(SendAll(peer, two.data(), two.size()));
  ASSERT_TRUE(rec->WaitFor(3));
  auto frames = rec->Frames();
  EXPECT_EQ(frames[0].size(), 40u);
  EXPECT_EQ(frames[1].size(), 132u);
  EXPECT_EQ(frames[2].size(), 70032u);
  EXPECT_EQ(porttest::Head(frames[2]).source, target);
}

TEST_F(RouteConnTest, InflatesACompressedFrameFromThePeer) {
  Start(Route());
  auto unit = SendAndAccept(AmsAddr_(Id("10.0.0.1.1.1"), 851));
  std::vector<uint8_t> plain(20000, 'x');
  uLongf c = compressBound(plain.size());
  std::vector<uint8_t> packed(c);
  ASSERT_EQ(compress2(packed.data(), &c, plain.data(), plain.size(), 9), Z_OK);
  auto reply = Reply(unit, static_cast<uint32_t>(c + 4));
  auto* h = reinterpret_cast<AmsHead*>(reply.data());
  h->stateFlags |= 0x0200;
  uint32_t n = 20000;
  memcpy(reply.data() + 32, &n, 4);
  memcpy(reply.data() + 36, packed.data(), c);
  auto wire = Prefixed(0, reply);
  ASSERT_TRUE(SendAll(peer, wire.data(), wire.size()));
  ASSERT_TRUE(rec->WaitFor(1));
  auto f = rec->Frames()[0];
  ASSERT_EQ(f.size(), 20032u);
  EXPECT_EQ(porttest::Head(f).stateFlags & 0x0200, 0);
  EXPECT_EQ(memcmp(f.data() + 32, plain.data(), plain.size()), 0);
}

TEST_F(RouteConnTest, CompressesOnlyLargeFramesThatShrink) {
  Start(Route("<AmsCompression>1000</AmsCompression>"));
  AmsAddr_ target(Id("10.0.0.1.1.1"), 851);
  // 900 bytes: below the threshold.
  auto small = SendAndAccept(target, 868);
  EXPECT_EQ(small.size(), 900u);
  EXPECT_EQ(porttest::Head(small).stateFlags & 0x0200, 0);
  // 20000 repetitive bytes: deflated, prefix length = compressed size + 36.
  auto packed = SendAndAccept(target, 20000, 0x11);
  const AmsHead& h = porttest::Head(packed);
  EXPECT_EQ(h.stateFlags & 0x0200, 0x0200);
  EXPECT_EQ(h.cbData + 32, packed.size());
  uint32_t plainLength;
  memcpy(&plainLength, packed.data() + 32, 4);
  EXPECT_EQ(plainLength, 20000u);
  std::vector<uint8_t> out(20000);
  uLongf outLength = out.size();
  ASSERT_EQ(uncompress(out.data(), &outLength, packed.data() + 36, packed.size() - 36), Z_OK);
  EXPECT_EQ(outLength, 20000u);
  EXPECT_EQ(out[19999], 0x11);
  // 20000 random bytes: not worth it.
  std::vector<uint8_t> noise(20000);
  std::mt19937 rng(5);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  auto f = MakeFrame(target, rec->AmsGetAddr(), 2, AMSCMDSF_ADSCMD, 20000);
  memcpy(f.data() + 32, noise.data(), noise.size());
  ASSERT_TRUE(rec->Send(f));
  AMS_TCP_HEADER ph{};
  std::vector<uint8_t> unit;
  ASSERT_TRUE(ReadUnit(peer, ph, unit));
  EXPECT_EQ(unit.size(), 20032u);
  EXPECT_EQ(porttest::Head(unit).stateFlags & 0x0200, 0);
}

TEST_F(RouteConnTest, LargeFramesLeaveWholeBehindTheirPrefix) {
  Start(Route());
  AmsAddr_ target(Id("10.0.0.1.1.1"), 851);
  SendAndAccept(target);
  // The prefix and the frame leave in one send, the frame as it lies: every byte follows its
  // prefix in order, also for a frame far larger than the socket's buffers.
  std::mt19937 rng(11);
  for (uint32_t length : {65536u + 8u, 3u << 20}) {
    auto f = MakeFrame(target, rec->AmsGetAddr(), 2, AMSCMDSF_ADSCMD, length);
    for (size_t i = 32; i < f.size(); ++i) f[i] = static_cast<uint8_t>(rng());
    ASSERT_TRUE(rec->Send(f));
    AMS_TCP_HEADER h{};
    std::vector<uint8_t> unit;
    ASSERT_TRUE(ReadUnit(peer, h, unit, 20000));
    uint16_t command = h.command;  // the prefix is packed: no references into it
    uint32_t declared = h.length;
    EXPECT_EQ(command, 0);
    EXPECT_EQ(declared, f.size());
    EXPECT_TRUE(unit == f) << "frame of " << length << " data bytes";
  }
}

TEST_F(RouteConnTest, BadUnitsCloseTheConnection) {
  Start(Route());
  AmsAddr_ target(Id("10.0.0.1.1.1"), 851);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto header = [](uint16_t cmd, uint32_t length) {
    std::vector<uint8_t> b(6);
    AMS_TCP_HEADER h{cmd, length};
    memcpy(b.data(), &h, 6);
    return b;
  };
  auto mismatch = Prefixed(0, MakeFrame(target, target, 2, 4, 16));
  reinterpret_cast<AmsHead*>(mismatch.data() + 6)->cbData = 99;
  auto compressedLie = Prefixed(0, MakeFrame(target, target, 2, 4 | 0x0200, 8));
  uint32_t huge = 0xFFFFFFF0u;
  memcpy(compressedLie.data() + 6 + 32, &huge, 4);
  std::vector<Case> cases = {
      {"prefix length 20", header(0, 20)},
      {"declared length 2^31", header(0, 0x80000000u)},
      {"local command on a route", Prefixed(0x1000, {0, 0})},
      {"header length differs from the prefix", mismatch},
      {"decompressed length beyond the bound", compressedLie},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendAndAccept(target);
    ASSERT_TRUE(SendAll(peer, c.bytes.data(), c.bytes.size()));
    EXPECT_TRUE(ClosedWithin(peer, 3000));
    close(peer);
    peer = -1;
    // The close flushes what the router queued for the route until then: nothing comes back.
    EXPECT_FALSE(rec->WaitFor(1, 200));
  }
  EXPECT_EQ(rec->Frames().size(), 0u);
}

TEST_F(RouteConnTest, RefusedDialAnswersTheSenderWithError31) {
  Start(Route());
  close(listener);  // nothing listens on the route's port any more
  listener = -1;
  auto f =
      MakeFrame(AmsAddr_(Id("10.0.0.1.1.1"), 851), rec->AmsGetAddr(), 2, AMSCMDSF_ADSCMD, 4, 0, 99);
  ASSERT_TRUE(rec->Send(f));
  ASSERT_TRUE(rec->WaitFor(1));
  auto answer = rec->Frames()[0];
  const AmsHead& h = porttest::Head(answer);
  EXPECT_EQ(h.errCode, 31u);
  EXPECT_EQ(h.invokeId, 99u);
  EXPECT_TRUE(h.stateFlags & AMSCMDSF_RESPONSE);
}

TEST_F(RouteConnTest, UnidirectionalRouteAnswersRequestsItself) {
  Start(Route("", "Unidirectional=\"true\""));
  AmsAddr_ target(Id("10.0.0.1.1.1"), 851);
  SendAndAccept(target);
  struct Case {
    uint16_t cmd;
    uint16_t flags;
    uint32_t dataLength;
    uint32_t amsError;
  };
  for (Case c : {Case{2, 4, 8, 0}, Case{1, 4, 24, 0}, Case{3, 4, 4, 0}, Case{5, 4, 0, 30},
                 Case{77, 0, 0, 30}}) {
    SCOPED_TRACE(c.cmd);
    auto request = Prefixed(0, MakeFrame(rec->AmsGetAddr(), target, c.cmd, c.flags, 12, 0, 5));
    ASSERT_TRUE(SendAll(peer, request.data(), request.size()));
    AMS_TCP_HEADER ph{};
    std::vector<uint8_t> answer;
    ASSERT_TRUE(ReadUnit(peer, ph, answer));
    const AmsHead& h = porttest::Head(answer);
    EXPECT_EQ(h.cbData, c.dataLength);
    EXPECT_EQ(h.errCode, c.amsError);
    EXPECT_EQ(h.target, target);
    if (c.dataLength) {
      uint32_t result;
      memcpy(&result, answer.data() + 32, 4);
      EXPECT_EQ(result, 1827u);
    }
  }
  // Notifications and responses still reach the router.
  auto note = Prefixed(0, MakeFrame(rec->AmsGetAddr(), target, 8, 4, 16));
  auto resp = Prefixed(0, MakeFrame(rec->AmsGetAddr(), target, 2, 5, 8));
  ASSERT_TRUE(SendAll(peer, note.data(), note.size()));
  ASSERT_TRUE(SendAll(peer, resp.data(), resp.size()));
  ASSERT_TRUE(rec->WaitFor(2));
}

TEST_F(RouteConnTest, RemoteNetIdRewritesTargetAndSource) {
  Start(
      "<Route><Name>PLC1</Name><Address>127.0.0.1</Address>"
      "<NetId RemoteNetId=\"10.1.1.1.1.1\">192.168.0.1.1.1</NetId><Type>TCP_IP</Type>"
      "<SubRoute><Name>Sub</Name><NetId>192.168.0.1.3.1</NetId></SubRoute></Route>");
  EXPECT_TRUE(owner->ConnectionExists(Id("192.168.0.1.3.1")));
  auto unit = SendAndAccept(AmsAddr_(Id("192.168.0.1.3.1"), 851));
  EXPECT_EQ(porttest::Head(unit).target, AmsAddr_(Id("10.1.1.1.3.1"), 851));
  auto reply = Prefixed(0, MakeFrame(rec->AmsGetAddr(), AmsAddr_(Id("10.1.1.1.3.1"), 851), 2,
                                     AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE, 4));
  ASSERT_TRUE(SendAll(peer, reply.data(), reply.size()));
  ASSERT_TRUE(rec->WaitFor(1));
  EXPECT_EQ(porttest::Head(rec->Frames()[0]).source, AmsAddr_(Id("192.168.0.1.3.1"), 851));
}

}  // namespace

TEST_F(RouteConnTest, RunsOfFramesLeaveWholeInOrderAndTheLastIsNotHeldBack) {
  Start(Route());
  AmsAddr_ target(Id("10.0.0.1.1.1"), 851);
  SendAndAccept(target);
  // Frames written faster than the route hands them on queue up and leave in runs; every byte
  // arrives in order, and the last frame of each round arrives although nothing follows it.
  // Rounds stay below the route's queue of 80 frames.
  uint32_t invoke = 100;
  for (int round = 0; round < 6; ++round) {
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t i = 0; i < 60; ++i, ++invoke) {
      uint32_t length = invoke % 29 == 0 ? 9000 + i : 4 + invoke % 61;
      sent.push_back(MakeFrame(target, rec->AmsGetAddr(), 2, AMSCMDSF_ADSCMD, length,
                               static_cast<uint8_t>(invoke), invoke));
      ASSERT_TRUE(rec->Send(sent.back()));
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      AMS_TCP_HEADER h{};
      std::vector<uint8_t> unit;
      ASSERT_TRUE(ReadUnit(peer, h, unit)) << "round " << round << " frame " << i;
      EXPECT_EQ(h.command, 0);
      ASSERT_EQ(unit, sent[i]) << "round " << round << " frame " << i;
    }
  }
  EXPECT_EQ(rec->Frames().size(), 0u);  // no error answers
}

// A run of frames whose send fails (as when the peer goes away mid-run): every frame of it that
// did not leave goes back to its sender with exactly one error answer, none that left is
// answered, and the route goes on.
TEST_F(RouteConnTest, AFailedSendOfAHeldRunAnswersEachUnsentFrameOnce) {
  Start(Route());
  rec->dispatch = false;  // the error answers are recorded, not answered again
  AmsAddr_ target(Id("10.0.0.1.1.1"), 851);
  SendAndAccept(target);
  auto send = [&](uint32_t invoke) {
    auto f = MakeFrame(target, rec->AmsGetAddr(), 2, AMSCMDSF_ADSCMD, 4 + invoke % 200,
                       static_cast<uint8_t>(invoke), invoke);
    return rec->Send(f);
  };
  // Reads what reaches the peer up to the frame `marker` (kept in `last`); false when it does
  // not come within 3 s.
  std::set<uint32_t> delivered;
  std::vector<uint8_t> last;
  auto readUpTo = [&](uint32_t marker) {
    for (;;) {
      AMS_TCP_HEADER h{};
      if (!ReadUnit(peer, h, last, 3000)) return false;
      uint32_t id = porttest::Head(last).invokeId;
      delivered.insert(id);
      if (id == marker) return true;
    }
  };
  // Frames written faster than the route hands them on form runs. The next send of the
  // connection fails, and the route drops what the router still queues for it. A marker behind
  // each burst shows that the route has handed on everything before it (one that was dropped is
  // followed by another). The error answers leave before the marker does, so a reply of the
  // peer to the marker comes after them. Bursts go on until the failed send was a run.
  uint32_t invoke = 1000;
  size_t seen = 0;  // frames the recorder had before this burst
  std::vector<uint32_t> answered;
  for (int round = 0; round < 20 && answered.size() < 2; ++round) {
    OsUserFaultArm(OS_FAULT_SEND, 1, EPIPE);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(send(++invoke));
    bool through = false;
    for (int m = 0; m < 3 && !through; ++m) {
      ASSERT_TRUE(send(++invoke));
      through = readUpTo(invoke);
    }
    ASSERT_TRUE(through) << round;
    ASSERT_TRUE(OsUserFaultDisarm(OS_FAULT_SEND)) << round;
    uint32_t marker = invoke;
    auto reply = Prefixed(0, Reply(last, 4));
    ASSERT_TRUE(SendAll(peer, reply.data(), reply.size()));
    size_t n = seen + 1;
    while (rec->WaitFor(n) && porttest::Head(rec->Frames()[n - 1]).invokeId != marker) ++n;
    auto frames = rec->Frames();
    ASSERT_EQ(frames.size(), n) << round;
    answered.clear();
    for (size_t i = seen; i + 1 < frames.size(); ++i) {
      const AmsHead& h = porttest::Head(frames[i]);
      EXPECT_EQ(h.errCode, MV_SEND_TCP_FAILED);
      answered.push_back(h.invokeId);
    }
    seen = frames.size();
    // Whatever the failed send carried, each of its frames is answered once, and none of them
    // reached the peer.
    ASSERT_GE(answered.size(), 1u) << round;
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(std::adjacent_find(answered.begin(), answered.end()), answered.end());
    for (uint32_t id : answered) EXPECT_EQ(delivered.count(id), 0u) << id;
  }
  // A run: the held frames and the one that closed it, one block of consecutive frames.
  ASSERT_GE(answered.size(), 2u);
  EXPECT_EQ(answered.back() - answered.front() + 1, answered.size());
  // The route goes on.
  ASSERT_TRUE(send(++invoke));
  EXPECT_TRUE(readUpTo(invoke));
}

// Every byte the peer gets until the connection closes; false when it stays open beyond `ms`.
bool ReadToClose(int fd, std::vector<uint8_t>& out, int ms = 3000) {
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, ms) <= 0) return false;
    uint8_t buf[512];
    ssize_t k = recv(fd, buf, sizeof(buf), 0);
    if (k <= 0) return true;
    out.insert(out.end(), buf, buf + k);
  }
}

// A run of three answers whose send ends a few bytes into the second frame's header, and whose
// next send fails with EPIPE: the peer gets the first frame whole and then nothing but the torn
// start of the second before the connection closes (never a frame behind a torn one), the second
// and third answers come back with an error, each once, and the route dials again for the next
// frame.
TEST_F(RouteConnTest, ARunTornInsideAFrameAnswersTheRestOnceAndClosesTheConnection) {
  Start(Route());
  rec->dispatch = false;  // the error answers are recorded, not answered again
  AmsAddr_ target(Id("10.0.0.1.1.1"), 851);
  SendAndAccept(target);
  CAmsTcpSocket* c = owner->FindRoute("PLC1");
  ASSERT_NE(c, nullptr);
  std::unique_ptr<CAmsTcpSocket, void (*)(CAmsTcpSocket*)> ref(
      c, [](CAmsTcpSocket* p) { p->SocketRelease(); });
  std::vector<std::vector<uint8_t>> f;
  for (uint32_t i = 0; i < 4; ++i)
    f.push_back(MakeFrame(target, rec->AmsGetAddr(), 2, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE,
                          40 + 8 * i, static_cast<uint8_t>(0x51 + i), 500 + i));
  // The send of the first answer holds the port thread until the other three wait behind it, so
  // that they leave as one run.
  MvTestSignal held, queued;
  const size_t cut = (6 + f[1].size()) + 9;  // frame 1 whole, then 9 bytes of frame 2
  std::vector<OsUserScriptStep> script;
  script.push_back(OsUserScriptStep::Hold(OS_FAULT_SEND, [&] {
    held.Raise();
    queued.WaitFor();
  }));
  script.push_back(OsUserScriptStep::Cap(OS_FAULT_SEND, cut));
  script.push_back(OsUserScriptStep::Fail(OS_FAULT_SEND, EPIPE));
  OsUserScriptDescriptor(c->GetDescriptor(), std::move(script));
  ASSERT_TRUE(rec->Send(f[0]));
  ASSERT_TRUE(held.WaitFor());
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(rec->Send(f[i]));
  queued.Raise();

  std::vector<uint8_t> got;
  ASSERT_TRUE(ReadToClose(peer, got)) << "the connection stayed open behind a torn frame";
  std::vector<uint8_t> want = Prefixed(0, f[0]);
  auto one = Prefixed(0, f[1]), two = Prefixed(0, f[2]);
  want.insert(want.end(), one.begin(), one.end());
  want.insert(want.end(), two.begin(), two.begin() + 9);
  EXPECT_EQ(got, want);
  EXPECT_EQ(OsUserScriptLeft(), 0u);

  // The next frame finds the connection gone and its peer no longer listening, so that it comes
  // back with an error too (a dial that the listener's backlog took would carry it on unanswered);
  // the other error answers are exactly those of frames 2 and 3. The next frame's answer may come
  // before them: the connection closes before its port thread answers what it could not send.
  close(peer);
  peer = -1;
  close(listener);
  listener = -1;
  auto next = MakeFrame(target, rec->AmsGetAddr(), 2, AMSCMDSF_ADSCMD, 4, 1, 900);
  ASSERT_TRUE(rec->Send(next));
  ASSERT_TRUE(rec->WaitFor(3));
  auto frames = rec->Frames();
  ASSERT_EQ(frames.size(), 3u);
  std::vector<uint32_t> answered;
  int nextAnswers = 0;
  for (const auto& frame : frames) {
    const AmsHead& head = porttest::Head(frame);
    if (head.invokeId == 900u) {
      ++nextAnswers;
      EXPECT_NE(head.errCode, 0u);
      continue;
    }
    EXPECT_EQ(head.errCode, MV_SEND_TCP_FAILED) << head.invokeId;
    answered.push_back(head.invokeId);
  }
  EXPECT_EQ(nextAnswers, 1);
  EXPECT_EQ(answered, (std::vector<uint32_t>{502, 503}));
}

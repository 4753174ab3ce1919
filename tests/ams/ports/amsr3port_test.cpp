// The user-mode AMS port against the native router behind the driver device: connect and its
// errors, frame exchange between two ports, error replies, large frames, system notices,
// disconnect (from another thread, from the port's own receive thread, under sends) and a
// receive thread that cannot be created, and reading ahead of the next queued frame.
#include "ams/ports/AmsR3Port.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "PortTestUtil.h"
#include "ams/ports/AmsWndPort.h"
#include "platform/OsUserThread.h"
#include "tests/TestSignal.h"

using namespace porttest;
using namespace std::chrono_literals;

namespace {
class AmsR3PortTest : public RouterFixture {};

// A port that only counts the frames it receives (connect from its constructor is safe).
class PlainPort : public CAmsR3Port {
 public:
  PlainPort(uint16_t port, int connect) : CAmsR3Port(port, connect, "Plain", 0) {}
};
}  // namespace

TEST_F(AmsR3PortTest, ConnectRegistersAndTakesTheRouterNetId) {
  PlainPort fixed(851, 1);
  ASSERT_TRUE(fixed.AmsPortConnected()) << fixed.AmsGetLastError();
  EXPECT_EQ(fixed.AmsGetPort(), 851);
  EXPECT_TRUE(fixed.AmsGetNetId() == LocalNetId());
  EXPECT_TRUE(fixed.AmsPortEnabled());
  EXPECT_EQ(fixed.GetPortFlags(), AMSPORT_FLAG_R3);

  // Connecting again leaves the connection intact.
  EXPECT_EQ(fixed.AmsConnect(851, 4096, 80), 0);
  EXPECT_EQ(fixed.AmsGetLastError(), AMSERR_ALREADY_CONNECTED);
  EXPECT_TRUE(fixed.AmsPortConnected());

  // The same fixed port a second time: the router's "port in use".
  PlainPort clash(851, 1);
  EXPECT_FALSE(clash.AmsPortConnected());
  EXPECT_EQ(clash.AmsGetLastError(), 0x506u);

  PlainPort any(0, 1);
  ASSERT_TRUE(any.AmsPortConnected());
  uint16_t assigned = any.AmsGetPort();
  EXPECT_GE(assigned, 30000);
  // After a disconnect, 0xFFFF keeps the previous choice: any port again.
  EXPECT_EQ(any.AmsDisconnect(), 1);
  EXPECT_EQ(any.AmsDisconnect(), 0);
  EXPECT_FALSE(any.AmsPortConnected());
  ASSERT_EQ(any.AmsConnect(0xFFFF, 4096, 80), 1);
  EXPECT_NE(any.AmsGetPort(), 0);

  // A disconnected fixed port frees its number.
  EXPECT_EQ(fixed.AmsDisconnect(), 1);
  ASSERT_EQ(clash.AmsConnect(0xFFFF, 4096, 80), 1);
  EXPECT_EQ(clash.AmsGetPort(), 851);
}

TEST(AmsR3PortNoRouter, ConnectWithoutADeviceFailsWithChannelError) {
  if (access("/dev/mvpaldrv", F_OK) == 0) GTEST_SKIP() << "this machine has the device";
  PlainPort p(851, 1);
  EXPECT_FALSE(p.AmsPortConnected());
  EXPECT_EQ(p.AmsGetLastError(), AMSERR_ROUTER_CHANNEL);
  std::vector<uint8_t> f = MakeFrame(AmsAddr_(LocalNetId(), 851), AmsAddr_(), 1, 4, 0);
  EXPECT_FALSE(p.AmsSend(reinterpret_cast<AmsCmd*>(f.data())));
  EXPECT_EQ(p.AmsGetLastError(), AMSERR_NOT_CONNECTED);
}

TEST_F(AmsR3PortTest, TwoPortsExchangeFramesAndUnknownCommandsAreAnsweredWith11) {
  RecordingPort a("A"), b("B");
  ASSERT_EQ(a.AmsConnect(0, 4096, 80), 1);
  ASSERT_EQ(b.AmsConnect(0, 4096, 80), 1);
  b.dispatch = false;

  auto req = MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), 2, AMSCMDSF_ADSCMD, 100, 0x3C, 77);
  ASSERT_TRUE(a.Send(req));
  ASSERT_TRUE(b.WaitFor(1));
  EXPECT_EQ(b.Frames()[0], req);

  // An unknown plain command reaching the default dispatch is answered with 11, header only.
  b.dispatch = true;
  ASSERT_TRUE(a.Send(req));
  ASSERT_TRUE(a.WaitFor(1));
  const auto answer = a.Frames()[0];
  ASSERT_EQ(answer.size(), 32u);
  EXPECT_EQ(Head(answer).errCode, AMSERR_NOT_HANDLED);
  EXPECT_EQ(Head(answer).invokeId, 77u);
  EXPECT_TRUE(Head(answer).target == a.AmsGetAddr());
  EXPECT_TRUE(Head(answer).source == b.AmsGetAddr());
  EXPECT_EQ(Head(answer).stateFlags, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE);
  // ... and that answer, carrying 11, is not answered again. B records the request only after
  // its answer went out, so the answer can come first.
  ASSERT_TRUE(b.WaitFor(2));
  EXPECT_FALSE(b.WaitFor(3, 100));

  // An unknown system command is not answered.
  auto sys = MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), 99, AMSCMDSF_SYSCMD, 0);
  ASSERT_TRUE(a.Send(sys));
  ASSERT_TRUE(b.WaitFor(3));
  EXPECT_FALSE(a.WaitFor(2, 100));
}

// Receive threads hand frames on: they join the process's carriers, which share the policy the
// trials choose. A port whose one thread takes the frames of many senders keeps the policy its
// thread was started with and never asks; it takes a larger share of its processor only while
// requests pile up behind it, which one frame does not.
TEST_F(AmsR3PortTest, OnlyPortsThatWantThroughputAskForIt) {
  struct DefaultPolicyPort : RecordingPort {
    DefaultPolicyPort() : RecordingPort("Many") { AmsSetPreferThroughput(false); }
  };
  RecordingPort sender("S"), batching("B");
  DefaultPolicyPort many;
  ASSERT_EQ(sender.AmsConnect(0, 4096, 80), 1);
  ASSERT_EQ(batching.AmsConnect(0, 4096, 80), 1);
  ASSERT_EQ(many.AmsConnect(0, 4096, 80), 1);
  const int started = sched_getscheduler(0);  // what a new thread of this one inherits
  struct Seen {
    std::atomic<int> policy{-1};
    std::atomic<bool> prefers{false};
    std::atomic<int> nice{99};
  } seenBatching, seenMany;
  auto watch = [](Seen& seen) {
    return [&seen](AmsCmd*) {
      seen.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;  // a raised share carries it
      seen.prefers = OsUserThreadPrefersThroughput();
      seen.nice = getpriority(PRIO_PROCESS, 0);
    };
  };
  batching.onReceive = watch(seenBatching);
  many.onReceive = watch(seenMany);
  for (RecordingPort* to :
       {static_cast<RecordingPort*>(&batching), static_cast<RecordingPort*>(&many)}) {
    auto f = MakeFrame(to->AmsGetAddr(), sender.AmsGetAddr(), 2, AMSCMDSF_ADSCMD, 8, 0, 5);
    ASSERT_TRUE(sender.Send(f));
    ASSERT_TRUE(to->WaitFor(1));
  }
  EXPECT_TRUE(seenBatching.prefers.load()) << seenBatching.policy.load();
  EXPECT_FALSE(seenMany.prefers.load());
  EXPECT_EQ(seenMany.policy.load(), started);
  EXPECT_EQ(seenBatching.nice.load(), 0);
  EXPECT_EQ(seenMany.nice.load(), 0);
}

TEST_F(AmsR3PortTest, AFrameAboveTheFrameBoundIsNotWritten) {
  RecordingPort a;
  ASSERT_EQ(a.AmsConnect(0, 4096, 80), 1);
  // Only the header exists: nothing behind it may be read.
  auto f = MakeFrame(a.AmsGetAddr(), a.AmsGetAddr(), 2, 4, 0);
  reinterpret_cast<AmsCmd*>(f.data())->head.cbData = AMS_MAX_FRAME_SIZE;
  EXPECT_FALSE(a.Send(f));
  EXPECT_EQ(a.AmsGetLastError(), AMSERR_ROUTER_CHANNEL);
}

TEST_F(AmsR3PortTest, UndeliverableRequestsComeBackWithTheRoutersError) {
  RecordingPort a;
  ASSERT_EQ(a.AmsConnect(0, 4096, 80), 1);
  a.dispatch = false;
  AmsNetId_ remote;
  remote = "10.9.8.7.1.1";
  auto toMissingPort = MakeFrame(AmsAddr_(LocalNetId(), 4321), a.AmsGetAddr(), 2, 4, 8);
  auto toMissingMachine = MakeFrame(AmsAddr_(remote, 851), a.AmsGetAddr(), 2, 4, 8);
  ASSERT_TRUE(a.Send(toMissingPort));
  ASSERT_TRUE(a.Send(toMissingMachine));
  ASSERT_TRUE(a.WaitFor(2));
  EXPECT_EQ(Head(a.Frames()[0]).errCode, 6u);
  EXPECT_EQ(Head(a.Frames()[1]).errCode, 7u);
}

TEST_F(AmsR3PortTest, AFrameLargerThanTheBufferIsReadIntoAnEnlargedBuffer) {
  RecordingPort a, b;
  ASSERT_EQ(a.AmsConnect(0, 4096, 80), 1);
  ASSERT_EQ(b.AmsConnect(0, 4096, 80), 1);
  b.dispatch = false;
  auto big = MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), 2, 4, 70000 - 32, 0x77);
  auto small = MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), 3, 4, 10, 0x11);
  ASSERT_TRUE(a.Send(big));
  ASSERT_TRUE(a.Send(small));
  ASSERT_TRUE(b.WaitFor(2));
  EXPECT_EQ(b.Frames()[0], big);
  EXPECT_EQ(b.Frames()[1], small);
}

// A receive thread keeps a buffer grown for a large frame up to a bound and gives larger ones
// back: frames of every size, in any order around that bound, arrive whole and in order.
TEST_F(AmsR3PortTest, FramesAroundTheKeptBufferSizeArriveWholeInAnyOrder) {
  RecordingPort a, b;
  ASSERT_EQ(a.AmsConnect(0, 4096, 80), 1);
  ASSERT_EQ(b.AmsConnect(0, 4096, 80), 1);
  b.dispatch = false;
  // Data lengths; frames of 64 KiB + 40 bytes (a file chunk's answer), exactly the kept size and
  // one byte above it among them.
  const uint32_t sizes[] = {70000,  10,    65544,   65544, 300000, 10,
                            262112, 70000, 2000000, 100,   70000,  262113};
  std::vector<std::vector<uint8_t>> sent;
  uint8_t fill = 1;
  for (uint32_t n : sizes) {
    sent.push_back(MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), 2, 4, n, fill++));
    ASSERT_TRUE(a.Send(sent.back())) << n;
  }
  ASSERT_TRUE(b.WaitFor(static_cast<int>(sent.size())));
  ASSERT_EQ(b.Frames().size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(b.Frames()[i], sent[i]) << "frame " << i;
}

TEST_F(AmsR3PortTest, SystemStartAndStopCommandsSwitchThePortEnabledFlag) {
  RecordingPort a, b;
  ASSERT_EQ(a.AmsConnect(0, 4096, 80), 1);
  ASSERT_EQ(b.AmsConnect(0, 4096, 80), 1);
  auto stop = MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), AMS_CMD_SYSTEM_STOP, 0, 0);
  ASSERT_TRUE(a.Send(stop));
  ASSERT_TRUE(b.WaitFor(1));
  EXPECT_EQ(b.stops, 1);
  EXPECT_FALSE(b.AmsPortEnabled());
  auto f = MakeFrame(a.AmsGetAddr(), b.AmsGetAddr(), 2, 4, 0);
  EXPECT_FALSE(b.Send(f));
  EXPECT_EQ(b.AmsGetLastError(), AMSERR_PORT_DISABLED);

  auto start = MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), AMS_SYSCMD_START, AMSCMDSF_SYSCMD, 0);
  ASSERT_TRUE(a.Send(start));
  ASSERT_TRUE(b.WaitFor(2));
  EXPECT_EQ(b.starts, 1);
  EXPECT_TRUE(b.AmsPortEnabled());
  EXPECT_TRUE(b.Send(f));
}

TEST_F(AmsR3PortTest, DisconnectWaitsForASlowHandler) {
  RecordingPort a, b;
  ASSERT_EQ(a.AmsConnect(0, 4096, 80), 1);
  ASSERT_EQ(b.AmsConnect(0, 4096, 80), 1);
  std::atomic<bool> handlerDone{false};
  MvTestSignal inHandler;
  b.onReceive = [&](AmsCmd*) {
    inHandler.Raise();
    std::this_thread::sleep_for(300ms);
    handlerDone = true;
  };
  auto f = MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), 2, 4, 4);
  ASSERT_TRUE(a.Send(f));
  ASSERT_TRUE(inHandler.WaitFor()) << "the frame did not reach the handler";
  EXPECT_EQ(b.AmsDisconnect(), 1);
  EXPECT_TRUE(handlerDone);  // the thread had ended before the channels went
  EXPECT_FALSE(b.AmsPortConnected());
}

TEST_F(AmsR3PortTest, DisconnectFromTheOwnReceiveThreadDoesNotWaitOnItself) {
  RecordingPort a, b;
  ASSERT_EQ(a.AmsConnect(0, 4096, 80), 1);
  ASSERT_EQ(b.AmsConnect(0, 4096, 80), 1);
  std::atomic<int> result{-1}, reconnect{-1};
  std::atomic<uint32_t> reconnectError{0};
  MvTestSignal returned;
  b.onReceive = [&](AmsCmd*) {
    int r = b.AmsDisconnect();
    // The thread that still runs cannot connect the port again.
    reconnect = b.AmsConnect(0xFFFF, 4096, 80);
    reconnectError = b.AmsGetLastError();
    result = r;
    returned.Raise();
  };
  auto f = MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), 2, 4, 4);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.Send(f));
  EXPECT_TRUE(returned.WaitFor(1, 5s)) << "the disconnect on the receive thread did not return";
  EXPECT_EQ(result, 1);
  EXPECT_EQ(reconnect, 0);
  EXPECT_EQ(reconnectError, AMSERR_ALREADY_CONNECTED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(b.AmsPortConnected());
  // The port is gone at the router: a request to it comes back with error 6.
  a.dispatch = false;
  ASSERT_TRUE(a.Send(f));
  ASSERT_TRUE(a.WaitFor(1));
  EXPECT_EQ(Head(a.Frames()[0]).errCode, 6u);
  // ... and it can connect again.
  b.onReceive = nullptr;
  EXPECT_EQ(b.AmsConnect(0xFFFF, 4096, 80), 1);
}

// Three threads keep sending while another disconnects: the disconnect does not wait behind
// them, the sends in flight finish on a live channel, and the next send fails with 13.
TEST_F(AmsR3PortTest, ADisconnectUnderBusySendersIsQuickAndNeverUsesAFreedChannel) {
  RecordingPort a, b;
  ASSERT_EQ(b.AmsConnect(0, 4096, 200), 1);
  b.dispatch = false;
  std::vector<std::chrono::steady_clock::duration> took;
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(a.AmsConnect(0, 4096, 80), 1);
    std::atomic<bool> go{true};
    std::mutex m;
    std::condition_variable cv;
    int busy = 0;  // senders that have sent a few frames
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i)
      senders.emplace_back([&] {
        auto f = MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), 2, 4, 16);
        // Each keeps sending until its sends fail because the port is gone.
        for (int sent = 0; go; ++sent) {
          if (!a.Send(f) && !a.AmsPortConnected()) break;
          if (sent == 20) {
            std::lock_guard<std::mutex> lk(m);
            ++busy;
            cv.notify_all();
          }
        }
      });
    {
      std::unique_lock<std::mutex> lk(m);
      EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return busy == 3; }));
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(a.AmsDisconnect(), 1);
    took.push_back(std::chrono::steady_clock::now() - t0);
    auto f = MakeFrame(b.AmsGetAddr(), a.AmsGetAddr(), 2, 4, 16);
    EXPECT_FALSE(a.Send(f));
    EXPECT_EQ(a.AmsGetLastError(), AMSERR_NOT_CONNECTED);
    go = false;
    for (auto& t : senders) t.join();
  }
  // Waiting behind the senders took 0.5 to 4.6 s a disconnect. A disconnect also waits for the
  // port's receive thread to end, which a loaded machine may keep from a processor for a while:
  // the typical disconnect is within 100 ms, none near the old waits.
  std::sort(took.begin(), took.end());
  auto us = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  };
  EXPECT_LT(took[took.size() / 2], 100ms) << "median " << us(took[took.size() / 2]) << " us";
  EXPECT_LT(took.back(), 500ms) << "slowest " << us(took.back()) << " us";
}

namespace {
DWORD FailCreate(size_t, OS_USER_THREAD_START_ROUTINE, LPVOID, LONG, HANDLE* h, pthread_t*, BOOL) {
  *h = nullptr;
  return 11;
}
}  // namespace

TEST_F(AmsR3PortTest, APortWithoutReceiveThreadDoesNotReportAConnect) {
  AmsR3PortSetThreadCreator(FailCreate);
  PlainPort p(851, 1);
  AmsR3PortSetThreadCreator(nullptr);
  EXPECT_FALSE(p.AmsPortConnected());
  EXPECT_EQ(p.AmsGetLastError(), AMSERR_NO_MEMORY);
  // Its registration was taken back: the port number is free.
  PlainPort q(851, 1);
  EXPECT_TRUE(q.AmsPortConnected());
  EXPECT_EQ(p.AmsConnect(0xFFFF, 4096, 80), 0);
  EXPECT_EQ(p.AmsGetLastError(), 0x506u);
}

TEST_F(AmsR3PortTest, WindowPortHandsFramesToOnAmsReceive) {
  struct Wnd : CAmsWndPort {
    Wnd() : CAmsWndPort(0, 0, "Wnd", 0) {}
    ~Wnd() override { AmsDisconnect(); }
    void OnAmsReceive(AmsCmd* f) override {
      cmd = f->head.cmdId;
      ++count;
      received.Raise();
    }
    std::atomic<int> count{0}, cmd{0};
    MvTestSignal received;
  } wnd;
  EXPECT_EQ(wnd.GetPortFlags(), AMSPORT_FLAG_WND | AMSPORT_FLAG_R3);
  ASSERT_EQ(wnd.AmsConnect(0, 4096, 80), 1);
  RecordingPort a;
  ASSERT_EQ(a.AmsConnect(0, 4096, 80), 1);
  auto f = MakeFrame(wnd.AmsGetAddr(), a.AmsGetAddr(), 42, 4, 0);
  ASSERT_TRUE(a.Send(f));
  EXPECT_TRUE(wnd.received.WaitFor(1, 3s)) << "OnAmsReceive was not called";
  wnd.AmsDisconnect();
  EXPECT_EQ(wnd.count, 1);
  EXPECT_EQ(wnd.cmd, 42);
}

namespace {
// Records, per frame, whether the port said that another frame follows at once. The first
// frame's handler waits until the test has queued the rest, so that they lie ready in the
// router's queue when reading goes on.
class ReadAheadPort : public RecordingPort {
 public:
  explicit ReadAheadPort(bool ahead) : RecordingPort("Ahead") {
    AmsSetReadAhead(ahead);
    onReceive = [this](AmsCmd*) {
      if (more.empty()) {
        std::unique_lock<std::mutex> lk(gateLock);
        entered = true;
        gateCv.notify_all();
        gateCv.wait_for(lk, 3s, [&] { return open; });
      }
      more.push_back(AmsMoreFollows());
    };
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lk(gateLock);
      open = true;
    }
    gateCv.notify_all();
  }
  // Waits until the first frame's handler runs (its read ahead is done by then).
  bool WaitEntered() {
    std::unique_lock<std::mutex> lk(gateLock);
    return gateCv.wait_for(lk, 3s, [&] { return entered; });
  }
  bool OnOtherThread() const { return AmsMoreFollows(); }

  std::vector<bool> more;  // written on the receive thread before the frame is recorded

 private:
  std::mutex gateLock;
  std::condition_variable gateCv;
  bool open = false;
  bool entered = false;
};
}  // namespace

TEST_F(AmsR3PortTest, ReadAheadTellsWhichFramesHaveAFollowerAndKeepsOrderAndBytes) {
  // Data lengths after the first frame, and what the port must say for each frame: a frame
  // larger than the receive buffer is not read ahead (its follower is read after the buffer
  // grew), and the last of a run has no follower.
  const std::vector<uint32_t> lengths = {12, 12, 12, 5000, 12, 12};
  struct Case {
    bool ahead;
    std::vector<bool> more;
  } cases[] = {
      {true, {false, true, true, false, true, true, false}},
      {false, {false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead ? "read ahead" : "no read ahead");
    ReadAheadPort port(c.ahead);
    RecordingPort sender("Sender");
    ASSERT_EQ(port.AmsConnect(0, 4096, 80), 1);
    ASSERT_EQ(sender.AmsConnect(0, 4096, 80), 1);
    std::vector<std::vector<uint8_t>> sent;
    sent.push_back(MakeFrame(port.AmsGetAddr(), sender.AmsGetAddr(), 2, AMSCMDSF_ADSCMD, 12, 0x10));
    ASSERT_TRUE(sender.Send(sent.back()));
    ASSERT_TRUE(port.WaitEntered());
    // The first frame's handler is waiting; the rest queue up behind it.
    for (size_t i = 0; i < lengths.size(); ++i) {
      sent.push_back(MakeFrame(port.AmsGetAddr(), sender.AmsGetAddr(), 2, AMSCMDSF_ADSCMD,
                               lengths[i], static_cast<uint8_t>(0x20 + i),
                               static_cast<uint32_t>(i + 1)));
      ASSERT_TRUE(sender.Send(sent.back()));
    }
    port.Open();
    ASSERT_TRUE(port.WaitFor(sent.size()));
    EXPECT_EQ(port.Frames(), sent);
    EXPECT_EQ(port.more, c.more);
    EXPECT_FALSE(port.OnOtherThread());
  }
}

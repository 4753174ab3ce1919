// The user-mode port against a scripted driver device: the registration records it sends, the
// short read results of the router (system stop, start and removed notices, reads ended, frames
// of a wrong length, reads too short for a header), a registration that starts disabled, a
// failing NetId request, a failing receive channel and the answers a router may give to the
// read-mode request. The script stands in for what the native
// router never produces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "PortTestUtil.h"
#include "ams/routerlink/DrvControl.h"
#include "ams/routerlink/MvPalDrvIFace.h"
#include "platform/MvDrvDevice.h"

using namespace porttest;
using namespace std::chrono_literals;

namespace {
struct Read {
  unsigned count;              // the read's result
  std::vector<uint8_t> bytes;  // what lands in the buffer
  bool frame;                  // a frame: "too large" (4 and its size) when it does not fit
};

// What the script hands out and counts; `changed` is signalled under `m` whenever a read is
// taken, a read call is made or a channel is closed, so that tests wait for those events.
struct Script {
  std::mutex m;
  std::condition_variable changed;
  std::deque<Read> reads;
  uint16_t regPort = 851;
  uint16_t regResult = 0;
  bool failNetId = false;
  bool failReads = false;
  std::atomic<int> readCalls{0};
  std::atomic<int> closes{0};
  std::vector<AmsRegisterR3PortIn> registrations;
  // The answer to the read-mode request: an errno to refuse it with, else the bytes and the count
  // written back into the record (-1: the record's output length left as the port offered it).
  int modesError = EINVAL;
  std::vector<uint8_t> modes;
  int modesProduced = -1;
  std::atomic<int> noWaitReads{0};  // reads that asked not to wait
  // A read on an empty script waits (up to a second) for a read to be queued, as a blocking read
  // of the router does, instead of coming back empty after 2 ms.
  bool readsWait = false;
  // A frame that arrives while the port unregisters: queued when the unregistration comes.
  std::vector<uint8_t> frameAtUnregister;
};
Script* s = nullptr;

int SOpen(const char*, int) { return open("/dev/null", O_RDWR | O_CLOEXEC); }
int SClose(int fd) {
  {
    std::lock_guard<std::mutex> lk(s->m);
    ++s->closes;
  }
  s->changed.notify_all();
  return close(fd);
}
int SIoctl(int, unsigned long request, void* arg) {
  auto* rec = static_cast<MvDrvRouterRequest*>(arg);
  if (request != MV_DRV_IOC_ROUTER_INLINE) {
    errno = ENOTTY;
    return -1;
  }
  std::lock_guard<std::mutex> lk(s->m);
  if (rec->code == AMS_ROUTER_GET_NETID) {
    if (s->failNetId) {
      errno = EIO;
      return -1;
    }
    AmsNetId_ id = LocalNetId();
    std::memcpy(rec->data, id.b, 6);
    return 0;
  }
  if (rec->code == AMS_ROUTER_READ_MODES) {
    if (s->modesError != 0) {
      errno = s->modesError;
      return -1;
    }
    if (!s->modes.empty())
      std::memcpy(rec->data, s->modes.data(), std::min<size_t>(s->modes.size(), 64));
    if (s->modesProduced >= 0) rec->outputLength = static_cast<uint64_t>(s->modesProduced);
    return 0;
  }
  if (rec->code == AMS_ROUTER_REGISTER_PORT) {
    AmsRegisterR3PortIn in;
    std::memcpy(&in, rec->data, sizeof(in));
    s->registrations.push_back(in);
    if (in.unregister && !s->frameAtUnregister.empty()) {
      unsigned n = static_cast<unsigned>(s->frameAtUnregister.size());
      s->reads.push_back({n, s->frameAtUnregister, true});
      s->changed.notify_all();
    }
    AmsRegisterR3PortOut out = {s->regPort, in.unregister ? uint16_t(0) : s->regResult};
    std::memcpy(rec->data, &out, sizeof(out));
    return 0;
  }
  errno = EINVAL;
  return -1;
}
ssize_t SPread(int, void* buffer, size_t length, off_t offset) {
  {
    std::lock_guard<std::mutex> lk(s->m);
    ++s->readCalls;
    if (offset & AMS_ROUTER_READ_NO_WAIT) ++s->noWaitReads;
  }
  s->changed.notify_all();
  if (s->failReads) {
    errno = EIO;
    return -1;
  }
  {
    std::unique_lock<std::mutex> lk(s->m);
    if (s->readsWait) s->changed.wait_for(lk, 1s, [] { return !s->reads.empty(); });
    if (!s->reads.empty()) {
      Read& r = s->reads.front();
      if (r.frame && r.bytes.size() > length) {
        uint32_t need = static_cast<uint32_t>(r.bytes.size());
        std::memcpy(buffer, &need, 4);
        return 4;
      }
      if (!r.bytes.empty()) std::memcpy(buffer, r.bytes.data(), std::min(length, r.bytes.size()));
      unsigned count = r.count;
      s->reads.pop_front();
      s->changed.notify_all();
      return count;
    }
  }
  std::this_thread::sleep_for(2ms);  // the router's bounded wait on an empty queue
  return 0;
}
ssize_t SWrite(int, const void*, size_t length) { return static_cast<ssize_t>(length); }
const MvDrvDeviceCalls kScript = {SOpen, SClose, SIoctl, SPread, SWrite};

class ScriptedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    s = &script_;
    previous_ = MvDrvSetDeviceCalls(&kScript);
  }
  void TearDown() override {
    MvDrvSetDeviceCalls(previous_);
    s = nullptr;
  }
  void Queue(unsigned count, std::vector<uint8_t> bytes = {}, bool frame = false) {
    std::lock_guard<std::mutex> lk(script_.m);
    script_.reads.push_back({count, std::move(bytes), frame});
  }
  void QueueFrame(std::vector<uint8_t> f) {
    unsigned n = static_cast<unsigned>(f.size());
    Queue(n, std::move(f), true);
  }
  // Waits until `done` holds for the script (checked under its lock); false after `limit`.
  template <class Pred>
  bool Until(Pred done, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock<std::mutex> lk(script_.m);
    return script_.changed.wait_for(lk, limit, done);
  }
  bool Drained() {
    return Until([&] { return script_.reads.empty(); });
  }
  // Waits for a read call after the `after`-th one.
  bool ReadAfter(int after, std::chrono::milliseconds limit = 3000ms) {
    return Until([&] { return script_.readCalls > after; }, limit);
  }
  Script script_;
  const MvDrvDeviceCalls* previous_ = nullptr;
};
}  // namespace

TEST_F(ScriptedDevice, RegistrationRecordsOfConnectAndDisconnect) {
  RecordingPort p("Scripted.Port", 0x400);
  ASSERT_EQ(p.AmsConnect(851, 2048, 120), 1);
  ASSERT_EQ(p.AmsDisconnect(), 1);
  ASSERT_EQ(script_.registrations.size(), 3u);
  const AmsRegisterR3PortIn& recv = script_.registrations[0];
  EXPECT_EQ(recv.usePort, 1);
  EXPECT_EQ(recv.port, 851);
  EXPECT_EQ(recv.queueSize, 120);
  EXPECT_EQ(recv.type, 1u);
  EXPECT_EQ(recv.flags, 0x404u);
  EXPECT_STREQ(recv.name, "Scripted.Port");
  EXPECT_EQ(recv.unregister, 0);
  const AmsRegisterR3PortIn& send = script_.registrations[1];
  EXPECT_EQ(send.flags, 0x80000404u);
  EXPECT_EQ(send.port, 851);
  EXPECT_EQ(send.usePort, 1);
  const AmsRegisterR3PortIn& unreg = script_.registrations[2];
  EXPECT_EQ(unreg.unregister, 1);
  EXPECT_EQ(unreg.usePort, 0);
  EXPECT_EQ(unreg.port, 851);
  EXPECT_EQ(unreg.queueSize, 0);
  EXPECT_EQ(script_.closes, 2);  // both channels closed
}

TEST_F(ScriptedDevice, ShortReadResultsBecomeNoticesAndBadFramesAreMarked) {
  RecordingPort p;
  AmsAddr_ own(LocalNetId(), 851), peer("5.1.2.3.1.1", 300);
  auto good = MakeFrame(own, peer, 7, 4, 8, 0x21);
  QueueFrame(good);
  Queue(10, std::vector<uint8_t>(10, 0xEE));  // no header was read: not a frame
  Queue(2);                                   // system stop
  Queue(3);                                   // system start
  auto bad = MakeFrame(own, peer, 8, 4, 100 - 32);
  reinterpret_cast<AmsCmd*>(bad.data())->head.cbData = 100;  // claims 100 data bytes
  Queue(100, bad);
  Queue(1);  // the router ended the port's reads
  ASSERT_EQ(p.AmsConnect(851, 4096, 80), 1);
  ASSERT_TRUE(p.WaitFor(4));
  ASSERT_TRUE(Drained());
  // The thread has ended: no read follows. Proving an absence takes a wait; a thread that
  // went on would read again within one 2 ms pass of the script.
  EXPECT_FALSE(ReadAfter(script_.readCalls, 50ms));

  auto frames = p.Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], good);
  EXPECT_EQ(Head(frames[1]).cmdId, AMS_SYSCMD_STOP);
  EXPECT_EQ(Head(frames[1]).stateFlags, AMSCMDSF_SYSCMD);
  EXPECT_EQ(Head(frames[1]).cbData, 0u);
  EXPECT_TRUE(Head(frames[1]).target == own);
  EXPECT_EQ(Head(frames[2]).cmdId, AMS_SYSCMD_START);
  EXPECT_EQ(Head(frames[2]).cbData, 8u);
  EXPECT_EQ(frames[2].size(), 40u);
  EXPECT_EQ(Head(frames[3]).cmdId, 8);
  EXPECT_EQ(Head(frames[3]).cbData, 0u);
  EXPECT_EQ(Head(frames[3]).errCode, AMSERR_BAD_FRAME_LENGTH);
  EXPECT_EQ(p.stops, 1);
  EXPECT_EQ(p.starts, 1);
  EXPECT_EQ(p.AmsGetLastError(), AMSERR_ROUTER_ENDED_READS);
  EXPECT_TRUE(p.AmsPortConnected());
  EXPECT_EQ(p.AmsDisconnect(), 1);
}

// A frame that the receive thread takes while a disconnect is under way (the port has stopped
// receiving, the router has not yet unregistered it) is still handled: the router refuses only the
// frames it still holds, so nobody else would answer this one.
TEST_F(ScriptedDevice, AFrameTakenDuringTheDisconnectIsStillHandled) {
  script_.readsWait = true;
  RecordingPort p;
  AmsAddr_ own(LocalNetId(), 851), peer("5.1.2.3.1.1", 300);
  script_.frameAtUnregister = MakeFrame(own, peer, 7, 4, 8, 0x21);
  ASSERT_EQ(p.AmsConnect(851, 4096, 80), 1);
  ASSERT_TRUE(ReadAfter(0));  // the thread waits in its read
  ASSERT_EQ(p.AmsDisconnect(), 1);
  auto frames = p.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], script_.frameAtUnregister);
}

TEST_F(ScriptedDevice, RemovedNoticeDisconnectsFromTheThreadsSide) {
  RecordingPort p;
  Queue(5);
  ASSERT_EQ(p.AmsConnect(851, 4096, 80), 1);
  ASSERT_TRUE(p.WaitFor(1));
  // The port counts as disconnected before its channels close.
  ASSERT_TRUE(Until([&] { return script_.closes == 2; }));
  EXPECT_FALSE(p.AmsPortConnected());
  EXPECT_EQ(Head(p.Frames()[0]).cmdId, AMS_SYSCMD_REMOVED);
  EXPECT_EQ(p.removed, 1);
  EXPECT_FALSE(p.AmsPortEnabled());
  EXPECT_EQ(script_.closes, 2);
  EXPECT_EQ(p.AmsDisconnect(), 0);
  EXPECT_EQ(script_.registrations.size(), 2u);  // no unregistration of a removed port
  EXPECT_EQ(p.AmsConnect(0xFFFF, 4096, 80), 1);
}

TEST_F(ScriptedDevice, APortRegisteredButNotActiveStartsDisabled) {
  script_.regResult = AMS_REGISTER_NOT_ACTIVE;
  RecordingPort p;
  ASSERT_EQ(p.AmsConnect(851, 4096, 80), 1);
  EXPECT_FALSE(p.AmsPortEnabled());
  auto f = MakeFrame(AmsAddr_(LocalNetId(), 300), p.AmsGetAddr(), 2, 4, 0);
  EXPECT_FALSE(p.Send(f));
  EXPECT_EQ(p.AmsGetLastError(), AMSERR_PORT_DISABLED);
  Queue(3);
  ASSERT_TRUE(p.WaitFor(1));
  EXPECT_TRUE(p.AmsPortEnabled());
  EXPECT_TRUE(p.Send(f));
}

TEST_F(ScriptedDevice, FailedRegistrationOrNetIdRequestLeavesNoConnection) {
  struct Case {
    uint16_t regResult;
    bool failNetId;
    uint32_t error;
  } cases[] = {{0x506, false, 0x506}, {0, true, AMSERR_ROUTER_CHANNEL}};
  for (const auto& c : cases) {
    script_.regResult = c.regResult;
    script_.failNetId = c.failNetId;
    script_.closes = 0;
    RecordingPort p;
    EXPECT_EQ(p.AmsConnect(851, 4096, 80), 0);
    EXPECT_FALSE(p.AmsPortConnected());
    EXPECT_EQ(p.AmsGetLastError(), c.error);
    EXPECT_EQ(script_.closes, 2);  // both channels opened and closed again
  }
}

TEST_F(ScriptedDevice, AFailingReceiveChannelPausesBetweenPasses) {
  script_.failReads = true;
  auto connected = std::chrono::steady_clock::now();
  // The 100 ms pause ended by the stop event is seen as a disconnect that does not wait for
  // it; a preempted test thread may miss that once, so the quickest of three rounds counts.
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 3; ++round) {
    RecordingPort p;
    ASSERT_EQ(p.AmsConnect(851, 4096, 80), 1);
    if (round == 0) {
      // A pause of 100 ms follows every failed read: five reads take at least three of them
      // (one spare for a read that a channel may make while it opens). A busy loop takes none.
      ASSERT_TRUE(ReadAfter(4));
      EXPECT_GE(std::chrono::steady_clock::now() - connected, 290ms);
    }
    ASSERT_TRUE(ReadAfter(script_.readCalls));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.AmsDisconnect(), 1);
    quickest = std::min(quickest, std::chrono::steady_clock::now() - t0);
  }
  EXPECT_LT(quickest, 80ms);  // the stop event ends the pause
}

TEST_F(ScriptedDevice, AnAnnouncedSizeAboveTheFrameBoundIsNotAllocated) {
  RecordingPort p;
  uint32_t huge = AMS_MAX_FRAME_SIZE + 1;
  std::vector<uint8_t> sizeBytes(4);
  std::memcpy(sizeBytes.data(), &huge, 4);
  Queue(4, sizeBytes);
  auto good = MakeFrame(AmsAddr_(LocalNetId(), 851), AmsAddr_(LocalNetId(), 300), 7, 4, 5000);
  QueueFrame(good);  // larger than the buffer: read after one enlargement
  ASSERT_EQ(p.AmsConnect(851, 4096, 80), 1);
  ASSERT_TRUE(p.WaitFor(1));
  EXPECT_EQ(p.Frames()[0], good);
}

// A port that asks to read ahead, as route connections do.
struct AheadPort : RecordingPort {
  using CAmsR3Port::AmsSetReadAhead;
};

// A port that would read ahead does so only when the router gives the complete, signed answer to
// the read-mode request; whatever else a router answers leaves it with the waiting read.
TEST_F(ScriptedDevice, ReadsAheadOnlyAfterACompleteSignedReadModeAnswer) {
  auto words = [](std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> b(w.size() * 4);
    std::memcpy(b.data(), w.begin(), b.size());
    return b;
  };
  const uint32_t sig = AMS_ROUTER_READ_MODES_SIGNATURE;
  struct Case {
    const char* what;
    int error;
    std::vector<uint8_t> bytes;
    int produced;
    bool ahead;
  };
  const Case cases[] = {
      {"refused", EINVAL, {}, -1, false},
      {"success with nothing", 0, {}, 0, false},
      {"success, the offered room reported untouched", 0, {}, -1, false},
      {"a word of its own", 0, words({1}), 4, false},
      {"another word in a whole answer", 0, words({0xFFFFFFFFu, 1}), 8, false},
      {"the signature with unknown modes", 0, words({sig, 3}), 8, false},
      {"the right words cut short", 0, words({sig, 1}), 4, false},
      {"the right answer", 0, words({sig, 1}), 8, true},
  };
  AmsAddr_ own(LocalNetId(), 851), peer("5.1.2.3.1.1", 300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lk(script_.m);
      script_.modesError = c.error;
      script_.modes = c.bytes;
      script_.modesProduced = c.produced;
      script_.noWaitReads = 0;
    }
    AheadPort p;
    p.AmsSetReadAhead(true);
    ASSERT_EQ(p.AmsConnect(851, 4096, 80), 1);
    QueueFrame(MakeFrame(own, peer, 7, 4, 8, 0x21));
    // A port that reads ahead has tried its read that does not wait before it takes the frame.
    ASSERT_TRUE(p.WaitFor(1));
    EXPECT_EQ(script_.noWaitReads.load() > 0, c.ahead);
    EXPECT_EQ(p.AmsDisconnect(), 1);
  }
}

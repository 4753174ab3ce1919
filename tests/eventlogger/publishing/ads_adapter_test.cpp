// The logger's ADS port adapter against a peer through the router: the call queue of a disabled
// port and its replay, requests held while the mailbox is full, the router's start and stop
// commands, dispatch to the user and to the ADS base, and connecting.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AdsPeer.h"
#include "eventlogger/publishing/AdsAdapter.h"
#include "tests/TestSignal.h"

using MvEventLoggerUm::AdsAdapter;
using MvEventLoggerUm::IAdsAdaptee;
using MvTest::AdsPeer;
using MvTest::Frame;

namespace {

// An adapter whose ADS base reports a full mailbox for the next n requests, and whose port can
// be disabled just before a response is sent.
class MailboxAdapter : public AdsAdapter {
 public:
  using AdsAdapter::AdsAdapter;
  int AdsRequest(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                 void* body) override {
    if (fullFor > 0) {
      --fullFor;
      return kMailboxFull;
    }
    return AdsAdapter::AdsRequest(target, invokeId, cmd, length, body);
  }
  // The next response finds its port disabled after the adapter looked (a stop that began
  // meanwhile): the send fails with AMS error 18.
  int AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                  void* body) override {
    if (disableAtNextResponse.exchange(false)) DisableAmsPort();
    return AdsAdapter::AdsResponse(target, invokeId, cmd, length, body);
  }
  void AmsDispatch(AmsCmd* frame) override {
    AdsAdapter::AmsDispatch(frame);
    dispatched.Raise();
  }
  std::atomic<int> fullFor{0};
  std::atomic<bool> disableAtNextResponse{false};
  MvTestSignal dispatched;  // raised once the receive thread has handled a frame
};

struct User : IAdsAdaptee {
  std::atomic<int> connects{0}, writes{0};
  MvTestSignal wrote;  // raised after each write indication
  void OnConnect() override { ++connects; }
  void AdsWriteInd(const AmsAddr_&, uint32_t, uint32_t group, uint32_t, uint32_t, void*,
                   bool& handled) override {
    ++writes;
    handled = group == 1;
    wrote.Raise();
  }
};

struct Adapter : MvTest::RouterTest {
  MailboxAdapter* adapter = nullptr;
  std::unique_ptr<AdsPeer> peer;
  AmsAddr_ peerAddr, own;

  void SetUp() override {
    MvTest::RouterTest::SetUp();
    adapter = new MailboxAdapter(132, 0, "EventLoggerPublisher");
    adapter->MvAddRef();
    ASSERT_TRUE(adapter->Connect());
    peer = std::make_unique<AdsPeer>(0, "Client");
    ASSERT_TRUE(peer->Connect());
    peerAddr = peer->AmsGetAddr();
    own = AmsAddr_(MvTest::TestNetId(), 132);
  }
  void TearDown() override {
    peer.reset();
    // The receive thread calls this class's overrides: it ends before they go.
    adapter->Disconnect();
    adapter->MvRelease();
    MvTest::RouterTest::TearDown();
  }
};

}  // namespace

TEST_F(Adapter, DisabledPortQueuesUpTo1024CallsAndReplaysThemInOrder) {
  peer.reset();
  peer = std::make_unique<AdsPeer>(0, "Wide");
  ASSERT_TRUE(peer->Connect(2000));
  peerAddr = peer->AmsGetAddr();
  for (uint32_t i = 0; i < 1024; ++i)
    ASSERT_EQ(adapter->AdsWriteReq(peerAddr, i, 7, i, 4, &i), 0) << i;
  uint32_t last = 1024;
  EXPECT_EQ(adapter->AdsWriteReq(peerAddr, last, 7, last, 4, &last), 1282);
  EXPECT_EQ(adapter->QueuedCalls(), 1024u);
  EXPECT_TRUE(peer->Frames().empty());
  adapter->EnableAmsPort();
  auto frames = peer->WaitFrames(1024);
  ASSERT_EQ(frames.size(), 1024u);
  for (uint32_t i = 0; i < 1024; ++i) {
    EXPECT_EQ(frames[i].head.invokeId, i);
    EXPECT_EQ(frames[i].U32(4), i);
    EXPECT_EQ(frames[i].U32(12), i);  // the copied data
  }
}

// Every response is the only answer its client gets, the user's and those the ADS base gives
// itself (the add and delete notification answers, the state of the port).
TEST_F(Adapter, ResponsesIssuedWhileDisabledAreSentAfterEnabling) {
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(adapter->AdsReadRes(peerAddr, 41, 0, 3, data), 0);
  EXPECT_EQ(adapter->AdsWriteRes(peerAddr, 42, 1808), 0);
  EXPECT_EQ(adapter->AdsReadWriteRes(peerAddr, 43, 0, 3, data), 0);
  EXPECT_EQ(adapter->AdsAddDeviceNotificationRes(peerAddr, 44, 0, 77), 0);
  EXPECT_EQ(adapter->AdsDelDeviceNotificationRes(peerAddr, 45, 1808), 0);
  // A ReadState of the peer, answered by the ADS base; the user's write behind it on the same
  // port shows it handled.
  User user;
  adapter->Adapt(&user);
  ASSERT_TRUE(peer->SendAds(own, ADSSRVID_READSTATE, AMSCMDSF_ADSCMD, 46, {}));
  ASSERT_TRUE(peer->Write(own, 47, 1, 0, {1}));
  ASSERT_TRUE(user.wrote.WaitFor(1));
  EXPECT_TRUE(peer->Frames().empty());
  adapter->EnableAmsPort();
  auto frames = peer->WaitFrames(6);
  ASSERT_EQ(frames.size(), 6u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].head.invokeId, 41u + i);
    EXPECT_TRUE(frames[i].IsResponse());
  }
  EXPECT_EQ(frames[0].U32(4), 3u);
  EXPECT_EQ(frames[0].data.back(), 3);
  EXPECT_EQ(frames[1].U32(0), 1808u);
  EXPECT_EQ(frames[3].head.cmdId, ADSSRVID_ADDDEVICENOTE);
  EXPECT_EQ(frames[3].U32(4), 77u);  // the handle
  EXPECT_EQ(frames[4].head.cmdId, ADSSRVID_DELDEVICENOTE);
  EXPECT_EQ(frames[4].U32(0), 1808u);
  EXPECT_EQ(frames[5].head.cmdId, ADSSRVID_READSTATE);
  EXPECT_EQ(adapter->QueuedCalls(), 0u);
  adapter->Adapt(nullptr);
}

// A response whose port was disabled between the adapter's look and the send (a stop beginning
// meanwhile) is the only answer its client gets: it is queued and sent once the port is enabled
// again, as one issued while the port was disabled.
TEST_F(Adapter, AResponseThatMeetsAPortDisabledMeanwhileIsSentAfterEnabling) {
  const uint8_t data[3] = {1, 2, 3};
  adapter->EnableAmsPort();
  adapter->disableAtNextResponse = true;
  EXPECT_EQ(adapter->AdsWriteRes(peerAddr, 44, 0), 0);
  EXPECT_EQ(adapter->QueuedCalls(), 1u);
  adapter->EnableAmsPort();
  adapter->disableAtNextResponse = true;
  EXPECT_EQ(adapter->AdsReadWriteRes(peerAddr, 45, 0, 3, data), 0);
  EXPECT_EQ(adapter->QueuedCalls(), 1u);
  adapter->EnableAmsPort();
  auto frames = peer->WaitFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].head.invokeId, 44u);
  EXPECT_EQ(frames[1].head.invokeId, 45u);
  EXPECT_EQ(frames[1].data.back(), 3);
  EXPECT_EQ(adapter->QueuedCalls(), 0u);
}

TEST_F(Adapter, NotificationQueuedWhileDisabledIsSentOnEnable) {
  // One stamp with one sample of 4 bytes.
  std::vector<uint8_t> stream(4 + 12 + 8 + 4);
  uint32_t one = 1, handle = 9, size = 4, value = 0xCAFE;
  uint64_t stamp = 1234;
  std::memcpy(stream.data(), &one, 4);
  std::memcpy(stream.data() + 4, &stamp, 8);
  std::memcpy(stream.data() + 12, &one, 4);
  std::memcpy(stream.data() + 16, &handle, 4);
  std::memcpy(stream.data() + 20, &size, 4);
  std::memcpy(stream.data() + 24, &value, 4);
  EXPECT_EQ(adapter->AdsDeviceNotificationReq(
                peerAddr, 0, static_cast<uint32_t>(stream.size()),
                reinterpret_cast<const AdsNotificationStream*>(stream.data())),
            0);
  adapter->EnableAmsPort();
  auto frames = peer->WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].head.cmdId, ADSSRVID_DEVICENOTE);
  EXPECT_EQ(frames[0].U32(0), stream.size());
  EXPECT_EQ(std::vector<uint8_t>(frames[0].data.begin() + 4, frames[0].data.end()), stream);
}

TEST_F(Adapter, RequestMeetingAFullMailboxGoesOutWithTheNextConfirmation) {
  adapter->EnableAmsPort();
  adapter->fullFor = 1;
  uint32_t v = 5;
  EXPECT_EQ(adapter->AdsWriteReq(peerAddr, 1, 7, 0, 4, &v), 0);  // queued
  EXPECT_EQ(adapter->QueuedCalls(), 1u);
  EXPECT_EQ(adapter->AdsWriteReq(peerAddr, 2, 7, 0, 4, &v), 0);  // sent at once
  auto frames = peer->WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].head.invokeId, 2u);
  // The peer's answer is a confirmation on the adapter's port: the queued request follows.
  peer->WriteResponse(frames[0], 0);
  frames = peer->WaitFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].head.invokeId, 1u);
  EXPECT_EQ(adapter->QueuedCalls(), 0u);
}

TEST_F(Adapter, RouterStartAndStopCommandsDoNotReachThePort) {
  // A system start command (3) for port 132 leaves it disabled: a request is still queued.
  std::vector<uint8_t> buf(sizeof(AmsHead));
  auto* f = reinterpret_cast<AmsCmd*>(buf.data());
  peer->AmsMakeHead(f->head, AMS_SYSCMD_START, 0, own, 0, 0, AMSCMDSF_SYSCMD);
  int handled = adapter->dispatched.Count();
  ASSERT_TRUE(peer->AmsSend(f));
  uint32_t v = 1;
  ASSERT_TRUE(adapter->dispatched.WaitFor(handled + 1)) << "the start did not reach the adapter";
  EXPECT_EQ(adapter->AdsWriteReq(peerAddr, 1, 7, 0, 4, &v), 0);
  EXPECT_EQ(adapter->QueuedCalls(), 1u);
  // And a stop (2) leaves an enabled port enabled.
  adapter->EnableAmsPort();
  peer->AmsMakeHead(f->head, AMS_SYSCMD_STOP, 0, own, 0, 0, AMSCMDSF_SYSCMD);
  handled = adapter->dispatched.Count();
  ASSERT_TRUE(peer->AmsSend(f));
  ASSERT_TRUE(adapter->dispatched.WaitFor(handled + 1)) << "the stop did not reach the adapter";
  EXPECT_EQ(adapter->AdsWriteReq(peerAddr, 2, 7, 0, 4, &v), 0);
  EXPECT_EQ(peer->WaitFrames(2).size(), 2u);
  EXPECT_EQ(adapter->QueuedCalls(), 0u);
}

TEST_F(Adapter, IndicationsGoToTheUserFirstAndToTheBaseOtherwise) {
  User user;
  adapter->Adapt(&user);
  adapter->EnableAmsPort();
  // Group 1: the user handles it and does not answer; group 2: the ADS base answers 1793.
  ASSERT_TRUE(peer->Write(own, 11, 1, 0, {1}));
  ASSERT_TRUE(peer->Write(own, 12, 2, 0, {1}));
  auto frames = peer->WaitFrames(1);
  frames = peer->WaitFrames(2, 50);  // no answer to the write the user handled
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].head.invokeId, 12u);
  EXPECT_EQ(frames[0].U32(0), 1793u);
  EXPECT_EQ(user.writes, 2);
  // Without a user the symbol server answers its own index groups.
  adapter->Adapt(nullptr);
  peer->ClearFrames();
  ASSERT_TRUE(peer->ReadWrite(own, 13, 0xF003, 0, 4, {'x', 0}));
  frames = peer->WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].U32(0), 1793u);
  EXPECT_NE(frames[0].U32(0), 0u);
}

// A user goes away by Adapt(nullptr), which waits for its indications on other threads; a user
// whose last reference goes inside its own indication (a deferred answer released there) leaves
// from that call, on the receive thread, and must not wait for itself.
struct LeavingUser : IAdsAdaptee {
  AdsAdapter* adapter = nullptr;
  MvTestSignal inHold, leftInside;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  void AdsWriteInd(const AmsAddr_&, uint32_t, uint32_t group, uint32_t, uint32_t, void*,
                   bool& handled) override {
    handled = true;
    if (group == 1) {  // held until the test lets it go
      inHold.Raise();
      std::unique_lock<std::mutex> lk(m);
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
    } else {  // goes away inside its own indication
      adapter->Adapt(nullptr);
      leftInside.Raise();
    }
  }
};

TEST_F(Adapter, AUserLeavesAfterTheIndicationsOfOtherThreadsButFromInsideItsOwn) {
  LeavingUser user;
  user.adapter = adapter;
  adapter->Adapt(&user);
  adapter->EnableAmsPort();
  // Another thread's Adapt(nullptr) waits while the receive thread is in the user.
  ASSERT_TRUE(peer->Write(own, 11, 1, 0, {1}));
  ASSERT_TRUE(user.inHold.WaitFor(1)) << "the write did not reach the user";
  MvTestSignal left;
  std::thread leaving([&] {
    adapter->Adapt(nullptr);
    left.Raise();
  });
  EXPECT_FALSE(left.WaitFor(1, std::chrono::milliseconds(50)))
      << "the user left while its indication ran";
  {
    std::lock_guard<std::mutex> lk(user.m);
    user.release = true;
  }
  user.cv.notify_all();
  EXPECT_TRUE(left.WaitFor(1)) << "the leave did not end with the indication";
  leaving.join();
  // The user's leave from inside its own indication returns, and the port goes on: the next write
  // is the ADS base's (1793), and the adapter disconnects.
  adapter->Adapt(&user);
  ASSERT_TRUE(peer->Write(own, 12, 2, 0, {1}));
  ASSERT_TRUE(user.leftInside.WaitFor(1)) << "the user's leave inside its indication hangs";
  ASSERT_TRUE(peer->Write(own, 13, 2, 0, {1}));
  auto frames = peer->WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].head.invokeId, 13u);
  EXPECT_EQ(frames[0].U32(0), 1793u);
  EXPECT_TRUE(adapter->Disconnect());
}

TEST(AdapterConnection, ConnectDisconnectAndInterfaces) {
  AmsNetId_ id = MvTest::TestNetId();
  ASSERT_TRUE(MvSimRouterDeviceInstall(id.b));
  {
    User user;
    auto* a = new AdsAdapter(130, 0, "MvEventLoggerUm");
    a->MvAddRef();
    EXPECT_TRUE(a->Disconnect());  // never connected: true, nothing called
    a->Adapt(&user);
    EXPECT_FALSE(a->IsConnected());
    EXPECT_TRUE(a->Connect());
    EXPECT_TRUE(a->Connect());  // at once
    EXPECT_EQ(user.connects, 1);
    EXPECT_TRUE(a->IsConnected());
    EXPECT_EQ(a->GetAmsAddress().port, 130);
    // A second adapter on the same port cannot connect and can try again.
    auto* b = new AdsAdapter(130, 0, "Other");
    b->MvAddRef();
    EXPECT_FALSE(b->Connect());
    EXPECT_FALSE(b->IsConnected());
    EXPECT_TRUE(a->Disconnect());
    EXPECT_TRUE(b->Connect());
    b->MvRelease();
    void* itf = nullptr;
    EXPECT_EQ(a->MvQueryInterface(MvEventLoggerUm::IID_IAdsAdapter, &itf), 0);
    EXPECT_EQ(itf, static_cast<MvEventLoggerUm::IAdsAdapter*>(a));
    a->MvRelease();
    EXPECT_EQ(a->MvQueryInterface(MvEventLoggerUm::IID_IAdsAdaptee, &itf),
              MvEventLoggerCommon::MV_E_NOINTERFACE);
    EXPECT_EQ(itf, nullptr);
    a->MvRelease();
  }
  MvSimRouterDeviceUninstall();
}

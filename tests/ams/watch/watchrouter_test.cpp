// Watches of a server endpoint over the native router: a client port adds a watch with a real
// AddDeviceNotification frame and receives the notification stream the router delivers; a client
// that is gone makes the router return the notification (error 6), which drops the client, and a
// client whose mailbox is full makes it return 1282, which only slows the client down. The passes
// run on the server's receive thread, as a server runs them when a request arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "PortTestUtil.h"
#include "ams/endpoints/AdsR3.h"
#include "tests/TestSignal.h"
#include "tests/ams/SymbolTableBuilder.h"

using namespace porttest;
using namespace symtest;

namespace {

constexpr uint32_t kGrpMem = 0x4020;
constexpr uint32_t kGrpPass = 0x9000;  // Write: runs one pass over watch list 0

class WatchPort : public CAdsR3 {
 public:
  WatchPort() : CAdsR3(0, 0, "WatchSrv", 1) {}
  ~WatchPort() override {
    AmsDisconnect();
    ShutdownWatchServer();
  }
  void* AdsInterpretGroupOffsetLength(uint32_t group, uint32_t offset, uint32_t&) override {
    return group == kGrpMem && offset < sizeof mem ? mem + offset : nullptr;
  }
  void AdsWriteInd(const AmsAddr_& src, uint32_t id, uint32_t group, uint32_t offset,
                   uint32_t length, void* data) override {
    if (group == kGrpPass) {
      AdsWriteRes(src, id, static_cast<uint32_t>(AdsUpdateWatches(0, 0)));
      return;
    }
    CAdsR3::AdsWriteInd(src, id, group, offset, length, data);
  }
  void AdsDeviceNotificationCon(const AmsAddr_& src, uint32_t id, uint32_t result) override {
    CAdsR3::AdsDeviceNotificationCon(src, id, result);
    if (cons.load() == 0) first = result;
    ++cons;
    returned.Raise();
  }

  uint8_t mem[64] = {};
  std::atomic<uint32_t> first{0};  // result of the first returned notification
  std::atomic<int> cons{0};
  MvTestSignal returned;  // raised for each returned notification
};

std::vector<uint8_t> Request(RecordingPort& from, const AmsAddr_& to, uint16_t cmd,
                             const std::vector<uint32_t>& words, const Bytes& tail = {}) {
  std::vector<uint8_t> body;
  for (uint32_t w : words) Put32(body, w);
  body.insert(body.end(), tail.begin(), tail.end());
  std::vector<uint8_t> f =
      MakeFrame(to, from.AmsGetAddr(), cmd, AMSCMDSF_ADSCMD, static_cast<uint32_t>(body.size()));
  memcpy(f.data() + sizeof(AmsHead), body.data(), body.size());
  return f;
}

uint32_t Word(const std::vector<uint8_t>& frame, size_t at) {
  uint32_t v;
  memcpy(&v, frame.data() + sizeof(AmsHead) + at, 4);
  return v;
}

class WatchRouterTest : public RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    server = std::make_unique<WatchPort>();
    // The table and the lists are in place before the port receives anything.
    Bytes table = Table({{"MAIN.A", "DINT", "", kGrpMem, 8, 4, 3, 0}}, {});
    server->AdsWriteInd(AmsAddr_(), 1, ADSIGRP_SYM_DOWNLOAD, 0, static_cast<uint32_t>(table.size()),
                        table.data());
    ASSERT_TRUE(server->SymbolsAvailable());
    ASSERT_EQ(0, server->InitWatchServer(0, 1));
    ASSERT_EQ(1, server->AmsConnect(0, 8192, 200));
    trigger.dispatch = false;
    ASSERT_EQ(1, trigger.AmsConnect(0, 4096, 80));
  }
  void TearDown() override {
    trigger.AmsDisconnect();
    server.reset();
    RouterFixture::TearDown();
  }
  // Adds a cycle watch of MAIN.A for a port; its notification handle.
  uint32_t AddWatch(RecordingPort& client) {
    AdsNotificationAttrib a{};
    a.cbLength = 4;
    a.nTransMode = 3;
    Bytes attrib(reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + sizeof a);
    size_t before = client.Frames().size();
    auto f = Request(client, server->AmsGetAddr(), ADSSRVID_ADDDEVICENOTE,
                     {ADSIGRP_SYM_VALBYHND, 1u << 24}, attrib);
    EXPECT_TRUE(client.Send(f));
    EXPECT_TRUE(client.WaitFor(before + 1));
    auto r = client.Frames()[before];
    EXPECT_EQ(0u, Word(r, 0));
    return Word(r, 4);
  }
  // Runs one pass on the server's receive thread; waits for its answer.
  void Pass() {
    size_t before = trigger.Frames().size();
    auto f = Request(trigger, server->AmsGetAddr(), ADSSRVID_WRITE, {kGrpPass, 0, 0});
    ASSERT_TRUE(trigger.Send(f));
    ASSERT_TRUE(trigger.WaitFor(before + 1));
  }
  bool HasNotifications(const AmsAddr_& a) {
    Bytes addr(a.netId.b, a.netId.b + 6);
    addr.push_back(static_cast<uint8_t>(a.port));
    addr.push_back(static_cast<uint8_t>(a.port >> 8));
    size_t before = trigger.Frames().size();
    auto f = Request(trigger, server->AmsGetAddr(), ADSSRVID_READWRITE,
                     {ADSIGRP_HAS_NOTIFICATIONS, 0, 4, 8}, addr);
    EXPECT_TRUE(trigger.Send(f));
    EXPECT_TRUE(trigger.WaitFor(before + 1));
    auto r = trigger.Frames()[before];
    EXPECT_EQ(0u, Word(r, 0));
    return Word(r, 8) == 1;
  }

  std::unique_ptr<WatchPort> server;
  RecordingPort trigger{"Trigger"};
};

TEST_F(WatchRouterTest, NotificationReachesTheClientAndAGoneClientIsDropped) {
  RecordingPort client("Client");
  client.dispatch = false;
  ASSERT_EQ(1, client.AmsConnect(0, 4096, 80));
  uint32_t handle = AddWatch(client);
  ASSERT_NE(0u, handle);
  const uint32_t value = 0xCAFE0001;
  memcpy(server->mem + 8, &value, 4);
  size_t before = client.Frames().size();
  Pass();
  ASSERT_TRUE(client.WaitFor(before + 1));
  auto n = client.Frames()[before];
  const AmsHead& h = Head(n);
  EXPECT_EQ(ADSSRVID_DEVICENOTE, h.cmdId);
  EXPECT_EQ(AMSCMDSF_ADSCMD, h.stateFlags);
  ASSERT_EQ(4u + 4 + 12 + 8 + 4, h.cbData);
  EXPECT_EQ(h.cbData - 4, Word(n, 0));  // stream length
  EXPECT_EQ(1u, Word(n, 4));            // one stamp
  EXPECT_NE(0u, Word(n, 8) | Word(n, 12));
  EXPECT_EQ(1u, Word(n, 16));  // one sample
  EXPECT_EQ(handle, Word(n, 20));
  EXPECT_EQ(4u, Word(n, 24));
  EXPECT_EQ(value, Word(n, 28));

  AmsAddr_ gone = client.AmsGetAddr();
  EXPECT_TRUE(HasNotifications(gone));
  client.AmsDisconnect();
  Pass();  // the router returns the notification: port not found
  ASSERT_TRUE(server->returned.WaitFor(1, std::chrono::seconds(3)))
      << "the router did not return the notification";
  EXPECT_EQ(6u, server->first.load());
  EXPECT_FALSE(HasNotifications(gone));
}

TEST_F(WatchRouterTest, FullMailboxSlowsTheClientDown) {
  // A client that holds its first notification on its receive thread and has room for one more.
  MvTestSignal holding, release;
  RecordingPort client("Slow");
  client.dispatch = false;
  client.onReceive = [&](AmsCmd* f) {
    if (f->head.cmdId != ADSSRVID_DEVICENOTE) return;
    holding.Raise();
    release.WaitFor(1, std::chrono::seconds(10));
  };
  ASSERT_EQ(1, client.AmsConnect(0, 4096, 1));
  ASSERT_NE(0u, AddWatch(client));
  Pass();
  ASSERT_TRUE(holding.WaitFor()) << "the client did not take its first notification";
  // Its mailbox fills; a pass's returned notification reaches the server after the pass's answer.
  for (int i = 0; i < 3 && server->cons.load() == 0; ++i) {
    Pass();
    server->returned.WaitFor(1, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(server->returned.WaitFor(1, std::chrono::seconds(3)))
      << "the router did not return a notification";
  EXPECT_EQ(1282u, server->first.load());
  EXPECT_TRUE(HasNotifications(client.AmsGetAddr()));  // slowed, not dropped
  release.Raise();
  client.AmsDisconnect();
}

}  // namespace

// The blocking-send port against the native router: round trips, invoke ids that advance on
// every send, time-outs, a late answer that must not be taken for the next request's, the size
// bound of the copy, answers nobody waits for, and concurrent senders.
#include "ams/ports/AmsSyncPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "PortTestUtil.h"

using namespace porttest;
using namespace std::chrono_literals;

namespace {
class AmsSyncPortTest : public RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    responder_ = std::make_unique<RecordingPort>("Responder");
    ASSERT_EQ(responder_->AmsConnect(0, 4096, 200), 1);
    responder_->echo = true;
    sync_ = std::make_unique<CAmsSyncPort>(0, 1, "Sync");
    ASSERT_TRUE(sync_->AmsPortConnected());
  }
  void TearDown() override {
    sync_.reset();
    responder_.reset();
    RouterFixture::TearDown();
  }
  std::vector<uint8_t> Request(uint8_t fill, uint32_t dataLength = 16) {
    return MakeFrame(responder_->AmsGetAddr(), sync_->AmsGetAddr(), 2, AMSCMDSF_ADSCMD, dataLength,
                     fill, 0xDEAD);
  }
  static AmsCmd* Cmd(std::vector<uint8_t>& f) { return reinterpret_cast<AmsCmd*>(f.data()); }

  std::unique_ptr<RecordingPort> responder_;
  std::unique_ptr<CAmsSyncPort> sync_;
};
}  // namespace

TEST_F(AmsSyncPortTest, RoundTripsUseInvokeIdsZeroOneTwo) {
  EXPECT_EQ(sync_->GetPortFlags(), AMSPORT_FLAG_SYNC | AMSPORT_FLAG_R3);
  for (uint32_t i = 0; i < 3; ++i) {
    auto f = Request(static_cast<uint8_t>(0x40 + i));
    ASSERT_EQ(sync_->AmsSyncSend(Cmd(f), 2000, 0), 0);
    EXPECT_EQ(Head(f).invokeId, i);
    EXPECT_TRUE(Head(f).stateFlags & AMSCMDSF_RESPONSE);
    EXPECT_TRUE(Head(f).source == responder_->AmsGetAddr());
    EXPECT_EQ(f[32], 0x40 + i);
  }
}

TEST_F(AmsSyncPortTest, ALateAnswerIsNotTakenForTheNextRequestsAnswer) {
  // The first request's answer leaves only once its send has timed out.
  std::promise<void> timedOut;
  std::shared_future<void> late = timedOut.get_future().share();
  responder_->onReceive = [late](AmsCmd* f) {
    if (f->head.invokeId == 0 && !(f->head.stateFlags & AMSCMDSF_RESPONSE)) late.wait_for(10s);
  };
  auto first = Request(0xA0);
  EXPECT_EQ(sync_->AmsSyncSend(Cmd(first), 100, 0), AMSERR_SYNC_TIMEOUT);
  timedOut.set_value();
  auto second = Request(0xB1);
  ASSERT_EQ(sync_->AmsSyncSend(Cmd(second), 3000, 0), 0);
  EXPECT_EQ(Head(second).invokeId, 1u);
  EXPECT_EQ(second[32], 0xB1);  // its own answer, not the late answer to the first
  // The late answer found no waiting send and was answered as not handled: the responder gets
  // the two requests and that answer.
  ASSERT_TRUE(responder_->WaitFor(3, 10000));
  bool answered11 = false;
  for (const auto& f : responder_->Frames())
    if (Head(f).errCode == AMSERR_NOT_HANDLED && Head(f).invokeId == 0) answered11 = true;
  EXPECT_TRUE(answered11);
}

TEST_F(AmsSyncPortTest, TimeOutWithoutAnswerLeavesNoPendingSend) {
  responder_->echo = false;
  responder_->dispatch = false;
  auto f = Request(0x10);
  EXPECT_EQ(sync_->AmsSyncSend(Cmd(f), 0, 0), AMSERR_SYNC_TIMEOUT);
  EXPECT_EQ(sync_->AmsSyncSend(Cmd(f), 50, 0), AMSERR_SYNC_TIMEOUT);
  // An answer with the first request's id now finds nothing to fill: answered with 11.
  ASSERT_TRUE(responder_->WaitFor(2));
  auto late = responder_->Frames()[0];
  AmsCmd* l = Cmd(late);
  AmsAddr_ to = l->head.source, from = l->head.target;
  CAmsPort::AmsMakeHead(l->head, l->head.cmdId, static_cast<int>(l->head.cbData), to, from, 0, 0,
                        AMSCMDSF_RESPONSE | AMSCMDSF_ADSCMD);
  ASSERT_TRUE(responder_->Send(late));
  ASSERT_TRUE(responder_->WaitFor(3));
  auto frames = responder_->Frames();
  EXPECT_EQ(Head(frames[2]).errCode, AMSERR_NOT_HANDLED);
  EXPECT_EQ(Head(frames[2]).invokeId, 0u);
}

TEST_F(AmsSyncPortTest, TheCopyStopsAtTheGivenSize) {
  responder_->echo = false;
  responder_->dispatch = false;
  responder_->onReceive = [this](AmsCmd* req) {
    auto answer = MakeFrame(req->head.source, req->head.target, req->head.cmdId,
                            AMSCMDSF_RESPONSE | AMSCMDSF_ADSCMD, 200, 0x99, req->head.invokeId);
    responder_->Send(answer);
  };
  std::vector<uint8_t> buf = Request(0x01, 32);
  buf.resize(100, 0x55);
  ASSERT_EQ(sync_->AmsSyncSend(Cmd(buf), 2000, 64), 0);
  EXPECT_EQ(Head(buf).cbData, 200u);  // the answer's header, as it came
  EXPECT_EQ(buf[63], 0x99);
  EXPECT_EQ(buf[64], 0x55);  // nothing beyond the size
  EXPECT_EQ(buf[99], 0x55);
}

TEST_F(AmsSyncPortTest, ASendThatFailsGives22) {
  sync_->AmsDisconnect();
  auto f = Request(0x10);
  EXPECT_EQ(sync_->AmsSyncSend(Cmd(f), 100, 0), AMSERR_SYNC_SEND_FAILED);
  EXPECT_EQ(sync_->AmsGetLastError(), AMSERR_NOT_CONNECTED);
}

TEST_F(AmsSyncPortTest, ConcurrentSendersEachGetTheirOwnAnswer) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        uint8_t fill = static_cast<uint8_t>(t * 50 + (i % 50));
        auto f = Request(fill, 64);
        if (sync_->AmsSyncSend(Cmd(f), 5000, 0) != 0 || f[32] != fill || f[95] != fill) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

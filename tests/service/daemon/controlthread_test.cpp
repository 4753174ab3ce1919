// The worker message queue and the control thread: order, the bound of 100 messages, stop
// codes, completion events and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "service/daemon/AdsControlThread.h"
#include "tests/ThreadWait.h"

namespace {

using namespace std::chrono_literals;

// Fulfils `ended` when the calling thread ends, after everything it did before its function
// returned (the control thread closes its queue last).
void FulfilAtThreadEnd(std::promise<void>* ended) {
  struct AtEnd {
    std::promise<void>* p = nullptr;
    ~AtEnd() {
      if (p) p->set_value();
    }
  };
  thread_local AtEnd atEnd;
  atEnd.p = ended;
}

class Owner : public IAdsControlOwner {
 public:
  void OnMessage(ThreadMsg& m) override {
    FulfilAtThreadEnd(&ended_);
    std::unique_lock<std::mutex> g(mu);
    seen.push_back(m);
    cv.notify_all();
    if (m.code == 1) cv.wait(g, [&] { return released; });  // code 1 holds the thread
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 5s, [&] { return seen.size() >= n; });
  }
  std::vector<ThreadMsg> Seen() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
  // Waits (10 s at most) for the end of the thread that ran the messages.
  bool WaitForThreadEnd() { return threadEnd_.wait_for(10s) == std::future_status::ready; }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ThreadMsg> seen;
  bool released = false;

 private:
  std::promise<void> ended_;
  std::shared_future<void> threadEnd_ = ended_.get_future().share();
};

TEST(ThreadMsgQ, DeliversInOrderAndReportsEmptyAndQuit) {
  CThreadMsgQ q(0);
  int x = 0;
  ThreadMsg m{};
  EXPECT_EQ(q.GetMsg(&m), -1);  // empty (time-out 0)
  EXPECT_EQ(q.GetMsg(nullptr), -1);
  EXPECT_EQ(q.SendMsgInternal(7, 0x1234567890ull, -5, &x, false), 1);
  EXPECT_EQ(q.SendMsgInternal(18, 0, 0, nullptr, false), 1);
  ASSERT_EQ(q.GetMsg(&m), 1);
  EXPECT_EQ(m.code, 7u);
  EXPECT_EQ(m.value, 0x1234567890ull);
  EXPECT_EQ(m.val, -5);
  EXPECT_EQ(m.data, &x);
  EXPECT_EQ(q.GetMsg(&m), 0);
  EXPECT_EQ(m.code, 18u);
}

TEST(ThreadMsgQ, FullQueueRefusesAfterTimeoutAndCloseDropsEverything) {
  CThreadMsgQ q(50);
  for (int i = 0; i < CThreadMsgQ::kSlots; ++i) ASSERT_EQ(q.SendMsgInternal(i, 0, 0, 0, false), 1);
  EXPECT_EQ(q.SendMsgInternal(100, 0, 0, nullptr, false), 0);  // no slot within 50 ms
  // A waiting sender is released by Close although nobody took its message.
  CThreadMsgQ q2(OS_INFINITE);
  MvSleepWatch asleep;
  std::atomic<pid_t> waiterId{0};
  const size_t mark = asleep.Mark();
  auto waiter = std::async(std::launch::async, [&] {
    waiterId = gettid();
    return q2.SendMsgInternal(3, 0, 0, 0, true);
  });
  // Queued, the sender sleeps until its message is done.
  EXPECT_TRUE(asleep.WaitFor({&waiterId}, mark)) << "the sender did not wait for its message";
  EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
  q2.Close();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 1);
  ThreadMsg m{};
  EXPECT_EQ(q2.GetMsg(&m), -1);
  EXPECT_EQ(q2.SendMsgInternal(4, 0, 0, nullptr, false), 0);
  q.Close();
  EXPECT_EQ(q.SendMsgInternal(5, 0, 0, nullptr, false), 0);  // slots were freed, still refused
}

TEST(ThreadMsgQ, CloseWakesAWaitingReceiver) {
  CThreadMsgQ q(OS_INFINITE);
  auto rx = std::async(std::launch::async, [&] {
    ThreadMsg m{};
    return q.GetMsg(&m);
  });
  EXPECT_EQ(rx.wait_for(100ms), std::future_status::timeout);
  q.Close();
  ASSERT_EQ(rx.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(rx.get(), -1);
}

TEST(ControlThread, RunsMessagesInOrderAndBlocksTheSenderOfThe101st) {
  Owner owner;
  CAdsControlThread t(&owner);
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.Start());  // a running thread stays the one
  ASSERT_EQ(t.PostMsg(1, 0, 0, nullptr), 1);
  ASSERT_TRUE(owner.WaitCount(1));  // taken: the thread now holds in OnMessage
  for (int i = 0; i < CThreadMsgQ::kSlots; ++i)
    ASSERT_EQ(t.PostMsg(1000 + i, static_cast<uint16_t>(i), 0xFFFFFFFFu, nullptr), 1);
  auto blocked = std::async(std::launch::async, [&] { return t.PostMsg(2000, 0, 0, nullptr); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  owner.Release();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 1);
  ASSERT_TRUE(owner.WaitCount(102));
  auto seen = owner.Seen();
  for (int i = 0; i < CThreadMsgQ::kSlots; ++i) {
    ASSERT_EQ(seen[1 + i].code, 1000u + i);
    EXPECT_EQ(seen[1 + i].value, static_cast<uint64_t>(i));
    EXPECT_EQ(seen[1 + i].val, 0xFFFFFFFFll);
  }
  EXPECT_EQ(seen[101].code, 2000u);
  t.Stop();
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(owner.Seen().size(), 102u);  // 5737 never reaches OnMessage
}

TEST(ControlThread, StopCodesEndTheLoopWithoutOnMessage) {
  for (uint32_t code : {kThreadMsgQuit, kThreadMsgStop}) {
    Owner owner;
    owner.released = true;
    CAdsControlThread t(&owner);
    ASSERT_TRUE(t.Start());
    ASSERT_EQ(t.PostMsg(7, 0, 0, nullptr), 1);
    ASSERT_EQ(t.PostMsg(code, 0, 0, nullptr), 1);
    ASSERT_TRUE(owner.WaitCount(1));
    // The loop ends and closes its queue: later posts are refused.
    ASSERT_TRUE(owner.WaitForThreadEnd()) << code;
    EXPECT_TRUE(t.Queue().IsClosed()) << code;
    EXPECT_EQ(t.PostMsg(8, 0, 0, nullptr), 0);
    t.Stop();
    ASSERT_EQ(owner.Seen().size(), 1u) << code;
    EXPECT_EQ(owner.Seen()[0].code, 7u);
  }
}

class SelfStopper : public IAdsControlOwner {
 public:
  CAdsControlThread* t = nullptr;
  std::promise<void> ended;
  void OnMessage(ThreadMsg&) override {
    FulfilAtThreadEnd(&ended);
    t->Stop();  // on the control thread itself: must not wait for itself
  }
};

TEST(ControlThread, StopFromTheControlThreadDoesNotWaitForItself) {
  SelfStopper owner;
  CAdsControlThread t(&owner);
  owner.t = &t;
  ASSERT_TRUE(t.Start());
  ASSERT_EQ(t.PostMsg(1, 0, 0, nullptr), 1);
  // The thread ends only once its Stop has returned.
  ASSERT_EQ(owner.ended.get_future().wait_for(10s), std::future_status::ready)
      << "the stop waits for its own thread";
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.Queue().IsClosed());
}

// Posts its own messages while it runs one (as a start or stop does), once released.
class SelfPoster : public Owner {
 public:
  CAdsControlThread* t = nullptr;
  std::promise<int> posted;  // how many of its own were queued before one was refused
  void OnMessage(ThreadMsg& m) override {
    Owner::OnMessage(m);
    if (m.code != 1) return;
    int n = 0;
    while (n <= CThreadMsgQ::kSlots && t->PostMsg(3, 0, 0, nullptr) == 1) ++n;
    posted.set_value(n);
  }
};

// Requests of clients never wait for a slot and leave the last ones to the control thread, whose
// own posts never wait for a slot that only it could free: a full queue refuses them instead.
TEST(ControlThread, ClientRequestsLeaveSlotsToTheThreadWhoseOwnPostsNeverWait) {
  SelfPoster owner;
  CAdsControlThread t(&owner);
  owner.t = &t;
  ASSERT_TRUE(t.Start());
  ASSERT_EQ(t.PostMsg(1, 0, 0, nullptr), 1);
  ASSERT_TRUE(owner.WaitCount(1));  // the thread now holds in OnMessage
  int requests = 0;
  while (requests <= CThreadMsgQ::kSlots && t.TryPostMsg(2, 0, 0, nullptr) == 1) ++requests;
  EXPECT_EQ(requests, CThreadMsgQ::kSlots - CAdsControlThread::kReservedSlots);
  std::future<int> posted = owner.posted.get_future();
  owner.Release();
  ASSERT_EQ(posted.wait_for(5s), std::future_status::ready) << "the thread waits on itself";
  EXPECT_EQ(posted.get(), CAdsControlThread::kReservedSlots);
  ASSERT_TRUE(owner.WaitCount(1 + CThreadMsgQ::kSlots));
  t.Stop();
}

}  // namespace

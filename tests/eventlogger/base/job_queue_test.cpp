// The batch job queue: capacity, waits for room, batching and order, idle waits, clear and
// disposal while the worker is busy.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eventlogger/base/JobQueueGeneric.h"

using MvEventLoggerCommon::JobQueueGeneric;
using Job = std::unique_ptr<int>;

namespace {

// A consumer that records each batch and can be held inside a batch until the test opens it.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  bool inside = false;
  std::vector<std::vector<int>> batches;

  void Consume(std::deque<Job> batch) {
    std::unique_lock<std::mutex> lk(m);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
    std::vector<int> b;
    for (auto& j : batch) b.push_back(*j);
    batches.push_back(b);
    inside = false;
    cv.notify_all();
  }
  void Hold() {
    std::lock_guard<std::mutex> lk(m);
    hold = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(m);
    hold = false;
    cv.notify_all();
  }
  void WaitInside() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return inside; });
  }
  std::vector<int> All() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<int> all;
    for (auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

struct JobQueue : ::testing::Test {
  Recorder rec;
  std::unique_ptr<JobQueueGeneric<Job>> q;
  void Make(uint64_t capacity) {
    q = std::make_unique<JobQueueGeneric<Job>>(
        [this](std::deque<Job> b) { rec.Consume(std::move(b)); }, capacity);
  }
  bool Put(int v) { return q->Enqueue(std::make_unique<int>(v)); }
};

}  // namespace

TEST_F(JobQueue, RefusesBeyondCapacityAndKeepsTheJobWithTheCaller) {
  Make(2048);
  rec.Hold();
  ASSERT_TRUE(Put(0));
  rec.WaitInside();  // job 0 is out of the pending list, inside the consumer
  for (int i = 1; i <= 2048; ++i) ASSERT_TRUE(Put(i)) << i;
  Job extra = std::make_unique<int>(9999);
  EXPECT_FALSE(q->Enqueue(std::move(extra)));
  ASSERT_TRUE(extra);  // still the caller's
  EXPECT_EQ(*extra, 9999);
  rec.Release();
  ASSERT_TRUE(q->WaitFinished(5000));
  std::vector<int> all = rec.All();
  ASSERT_EQ(all.size(), 2049u);
  for (int i = 0; i <= 2048; ++i) EXPECT_EQ(all[i], i);
  EXPECT_TRUE(Put(5000));  // room again after the batch was taken
  ASSERT_TRUE(q->WaitFinished(5000));
}

TEST_F(JobQueue, JobsQueuedDuringABatchArriveTogetherInOrder) {
  Make(16);
  rec.Hold();
  ASSERT_TRUE(Put(1));
  rec.WaitInside();
  for (int i = 2; i <= 5; ++i) ASSERT_TRUE(Put(i));
  EXPECT_FALSE(q->WaitFinished(0));  // busy
  rec.Release();
  ASSERT_TRUE(q->WaitFinished(5000));
  EXPECT_TRUE(q->WaitFinished(0));  // idle
  std::lock_guard<std::mutex> lk(rec.m);
  ASSERT_EQ(rec.batches.size(), 2u);
  EXPECT_EQ(rec.batches[0], std::vector<int>({1}));
  EXPECT_EQ(rec.batches[1], std::vector<int>({2, 3, 4, 5}));
}

TEST_F(JobQueue, WaitFinishedTimesOutWhileBusy) {
  Make(16);
  rec.Hold();
  ASSERT_TRUE(Put(1));
  rec.WaitInside();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q->WaitFinished(100));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  rec.Release();
}

TEST_F(JobQueue, ClearDropsPendingJobsButNotTheRunningBatch) {
  Make(16);
  rec.Hold();
  ASSERT_TRUE(Put(1));
  rec.WaitInside();
  ASSERT_TRUE(Put(2));
  ASSERT_TRUE(Put(3));
  q->Clear();
  EXPECT_TRUE(q->WaitFinished(0));
  rec.Release();
  q->dispose();
  EXPECT_EQ(rec.All(), std::vector<int>({1}));
}

TEST_F(JobQueue, DisposeOfAnIdleQueueDoesNotWaitAndIsIdempotent) {
  Make(16);
  ASSERT_TRUE(q->WaitFinished(10000));
  // A busy queue gets one second to become idle; an idle one is stopped at once.
  auto t0 = std::chrono::steady_clock::now();
  q->dispose();
  q->dispose();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

TEST_F(JobQueue, DisposeOfABusyQueueDrainsPendingJobs) {
  Make(16);
  rec.Hold();
  ASSERT_TRUE(Put(1));
  rec.WaitInside();
  ASSERT_TRUE(Put(2));
  // Taken before the opener starts its pause, so that the release comes 1.3 s after it or later
  // however long this thread is held up on its way to the dispose.
  auto t0 = std::chrono::steady_clock::now();
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    rec.Release();
  });
  q->dispose();  // stops after one second, then joins once the batch and the rest ran
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  opener.join();
  EXPECT_EQ(rec.All(), std::vector<int>({1, 2}));
}

TEST_F(JobQueue, EnqueueAfterDisposeIsRefused) {
  Make(16);
  q->dispose();
  Job j = std::make_unique<int>(7);
  EXPECT_FALSE(q->Enqueue(std::move(j)));
  EXPECT_TRUE(j);
  q.reset();
  EXPECT_TRUE(rec.All().empty());
}

TEST_F(JobQueue, WaitingEnqueueGetsRoomOnceTheWorkerTakesTheBatchAndWaitsOnceForAHungWorker) {
  Make(4);
  auto fill = [&](int first) {
    rec.Hold();
    ASSERT_TRUE(Put(first));
    rec.WaitInside();
    for (int i = first + 1; i <= first + 4; ++i) ASSERT_TRUE(Put(i));
  };
  fill(0);
  // A worker that does not come back: the first wait runs out, the next call does not wait.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q->EnqueueWaiting(std::make_unique<int>(5), 100));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q->EnqueueWaiting(std::make_unique<int>(6), 60000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  rec.Release();
  ASSERT_TRUE(q->WaitFinished(10000));

  // The worker took a batch since: a full queue is waited on again, and the job gets its room
  // when the worker takes the pending jobs.
  fill(10);
  bool queued = false;
  std::thread producer([&] { queued = q->EnqueueWaiting(std::make_unique<int>(15), 60000); });
  rec.Release();
  producer.join();
  EXPECT_TRUE(queued);
  ASSERT_TRUE(q->WaitFinished(10000));
  EXPECT_EQ(rec.All(), std::vector<int>({0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 15}));
}

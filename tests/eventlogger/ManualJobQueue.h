// ManualJobQueue: a history job queue whose batches run when the caller calls Drain, on the
// caller's thread. Used by the history tests, the history benchmark and the history fuzz target.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "eventlogger/base/IMvJobQueue.h"
#include "eventlogger/history/MvDbHistoryLogger.h"

// A queue whose batches run when the test calls Drain, on the test's thread.
class ManualJobQueue
    : public MvEventLoggerCommon::IMvJobQueue<MvEventLoggerUm::MvDbHistoryLogger::Job> {
 public:
  using Job = MvEventLoggerUm::MvDbHistoryLogger::Job;
  explicit ManualJobQueue(std::function<void(std::deque<Job>)> consumer,
                          uint64_t capacity = UINT64_MAX)
      : consumer_(std::move(consumer)), capacity_(capacity) {}
  bool Enqueue(Job&& job) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() >= capacity_) return false;
    pending_.push_back(std::move(job));
    return true;
  }
  // No worker takes batches by itself here: a full queue refuses at once.
  bool EnqueueWaiting(Job&& job, uint32_t) override { return Enqueue(std::move(job)); }
  bool WaitFinished(uint32_t) override { return true; }
  void Clear() override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
  }
  void dispose() override {}
  // Hands every pending job to the consumer as one batch; the number of jobs.
  size_t Drain() {
    std::deque<Job> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(pending_);
    }
    size_t n = batch.size();
    if (n != 0) consumer_(std::move(batch));
    return n;
  }
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
  }

 private:
  std::function<void(std::deque<Job>)> consumer_;
  uint64_t capacity_;
  std::mutex mutex_;
  std::deque<Job> pending_;
};

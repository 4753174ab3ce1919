// JobQueueGeneric: the bounded work queue between the event logger's producers (the event
// handler, the ADS receive threads) and its slow work. Producers enqueue a job and return at
// once, or wait a bounded time for room where a job must not be lost; one worker thread per
// queue takes every job that piled up with one swap and hands them to the consumer as one batch,
// without the queue's lock held. Subscribers, the history logger and the syslog copy each own
// one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "eventlogger/base/IMvJobQueue.h"

namespace MvEventLoggerCommon {

template <class T>
class JobQueueGeneric : public IMvJobQueue<T> {
 public:
  using Consumer = std::function<void(std::deque<T>)>;

  // Starts the worker and returns once it has reported itself idle. A thread that cannot be
  // started raises std::system_error.
  JobQueueGeneric(Consumer consumer, uint64_t capacity)
      : m_consumer(std::move(consumer)), m_capacity(capacity) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_worker = std::thread([this] { Consume(); });
    m_idleCond.wait(lock, [this] { return m_started; });
  }

  ~JobQueueGeneric() override { dispose(); }

  JobQueueGeneric(const JobQueueGeneric&) = delete;
  JobQueueGeneric& operator=(const JobQueueGeneric&) = delete;

  // False when the pending list holds capacity jobs, or when the queue has been disposed and
  // the job could never run; the job then stays with the caller.
  bool Enqueue(T&& job) override { return EnqueueWaiting(std::move(job), 0); }

  bool EnqueueWaiting(T&& job, uint32_t milliseconds) override {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      auto full = [this] { return m_pending.size() >= m_capacity; };
      if (milliseconds != 0 && full() && !m_stalled &&
          !m_roomCond.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [&] { return m_stop.load() || !full(); }))
        m_stalled = true;
      if (m_stop.load() || full()) return false;
      m_idle = false;
      m_pending.push_back(std::move(job));
    }
    m_workCond.notify_one();
    return true;
  }

  // True when the worker is idle, or becomes idle within the time given.
  bool WaitFinished(uint32_t milliseconds) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_idle) return true;
    if (milliseconds == 0) return false;
    return m_idleCond.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [this] { return m_idle; });
  }

  // Drops every pending job unrun; a batch the worker is running is not affected.
  void Clear() override {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_idle = true;
      dropped.swap(m_pending);
    }
    m_idleCond.notify_all();
    m_roomCond.notify_all();
  }

  // Stops the worker and joins it. A busy worker gets up to one second to become idle before
  // the stop is set; it then still drains what is pending before it ends.
  void dispose() override {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_stop.load()) return;
      if (!m_idle)
        m_idleCond.wait_for(lock, std::chrono::milliseconds(1000), [this] { return m_idle; });
      m_stop.store(true);
    }
    m_workCond.notify_all();
    m_roomCond.notify_all();
    if (m_worker.joinable()) m_worker.join();
  }

 private:
  void Consume() {
    for (;;) {
      std::deque<T> batch;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_started) m_started = true;
        for (;;) {
          if (!m_pending.empty()) {
            batch.swap(m_pending);
            m_stalled = false;
            break;
          }
          m_idle = true;
          m_idleCond.notify_all();
          if (m_stop.load()) return;
          m_workCond.wait(lock, [this] { return m_stop.load() || !m_pending.empty(); });
          if (m_stop.load() && m_pending.empty()) return;
          m_idle = false;
        }
      }
      m_roomCond.notify_all();
      m_consumer(std::move(batch));
    }
  }

  Consumer m_consumer;
  std::mutex m_mutex;  // guards m_pending, m_idle, m_started and m_stalled
  std::condition_variable m_workCond;
  std::condition_variable m_idleCond;
  std::condition_variable m_roomCond;  // the pending list has room again, or the stop is set
  std::atomic<bool> m_stop{false};
  bool m_idle = true;
  bool m_started = false;
  bool m_stalled = false;  // a wait for room ran out; no more waits until the next batch
  uint64_t m_capacity;
  std::deque<T> m_pending;
  std::thread m_worker;
};

// The factory form that the history logger takes.
template <class T>
MvJobQueueFactory<T> JobQueueGenericFactory() {
  return [](std::function<void(std::deque<T>)> consumer, uint64_t capacity) {
    return std::unique_ptr<IMvJobQueue<T>>(new JobQueueGeneric<T>(std::move(consumer), capacity));
  };
}

}  // namespace MvEventLoggerCommon

// The bounded batch queue as the history logger uses it: producers enqueue jobs, one worker
// hands every job that piled up to the consumer as one batch. The logger gets its queue from a
// factory, so the logger core supplies its queue and tests may supply one they drive by hand.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace MvEventLoggerCommon {

template <class T>
class IMvJobQueue {
 public:
  virtual ~IMvJobQueue() = default;
  // False when the queue holds its capacity already; the job then stays with the caller.
  virtual bool Enqueue(T&& job) = 0;
  // As Enqueue, but a full queue is first waited on for up to `milliseconds`, until the worker
  // has taken the pending jobs. Once such a wait ran out, further calls do not wait until the
  // worker takes a batch again: a worker that hangs costs one wait, not one for every job.
  virtual bool EnqueueWaiting(T&& job, uint32_t milliseconds) = 0;
  // True when the worker is idle or becomes idle within the time given.
  virtual bool WaitFinished(uint32_t milliseconds) = 0;
  // Drops every pending job unrun.
  virtual void Clear() = 0;
  // Stops the worker and joins it; safe to call more than once.
  virtual void dispose() = 0;
};

// Makes a queue with the consumer and the capacity given.
template <class T>
using MvJobQueueFactory = std::function<std::unique_ptr<IMvJobQueue<T>>(
    std::function<void(std::deque<T>)> consumer, uint64_t capacity)>;

}  // namespace MvEventLoggerCommon

// A point a test waits for, reached on another thread (a fake's handler, a callback, a worker of
// the test): the thread raises the signal there, the test waits for it within a bound. Raises are
// counted, so a test can wait for the n-th one; a test can also wait for a condition of its own
// state that the raising thread changed before it raised.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class MvTestSignal {
 public:
  void Raise() {
    {
      std::lock_guard<std::mutex> lk(m_);
      ++count_;
    }
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard<std::mutex> lk(m_);
    return count_;
  }
  // True once the signal has been raised at least n times; false when `bound` ran out first.
  bool WaitFor(int n = 1, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, bound, [&] { return count_ >= n; });
  }
  // True once `done` holds, looked at again on each raise; false when `bound` ran out first.
  template <class Pred>
  bool WaitUntil(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, bound, done);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Whether `cond` comes true within 10 s, looked at again and again: for states that give no
// notice of their change (counters of the code under test).
template <class Cond>
bool Within10s(Cond cond) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

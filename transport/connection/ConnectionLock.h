// CConnectionLock: the lock that serialises dialling, the take-over of an accepted socket and
// closing of one route connection. A plain flag under a mutex with a condition variable, so that
// a taker can give up after a time (std::timed_mutex waits with pthread_mutex_clocklock, which
// the thread sanitizer does not see, so it took every such lock for a lock never taken).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/MvAssert.h"

class CConnectionLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> lk(m_mutex);
    m_cv.wait(lk, [&] { return !m_held; });
    m_held = true;
  }
  // True when taken within the time.
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& time) {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (!m_cv.wait_for(lk, time, [&] { return !m_held; })) return false;
    m_held = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      MV_ASSERT(m_held);  // only its holder releases it
      m_held = false;
    }
    m_cv.notify_one();
  }

 private:
  std::mutex m_mutex;  // guards m_held
  std::condition_variable m_cv;
  bool m_held = false;
};

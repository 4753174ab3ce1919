// CReturnWindow: the requests of one connection in flight, those that its socket thread handed
// to the router and whose answers or refusals have not come back to the connection's port yet.
// Each of them puts one frame into that port's queue, and the queue takes only so many: while
// the window holds as many requests as the queue's bound, the socket thread stops reading its
// socket (the kernel's socket buffer then holds the peer) until the window has drained to half,
// instead of producing answers that the queue would have to drop.
//
// A request that is never answered (a notification, a port that takes a request and keeps
// silent) would hold its place for ever: when nothing came back for kStallMs while the port's
// receive thread had nothing to do, so that the port's queue holds nothing of the window, the
// places of the silent requests are given up.
//
// Costs: one atomic add per request on the socket thread and one atomic decrement per answer on
// the receive thread; a lock and a wake-up only while the socket thread waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/MvAssert.h"

class CReturnWindow {
 public:
  // How long nothing may come back, with the receive thread idle, before the window is given up.
  static constexpr uint64_t kStallMs = 1000;
  // How often a waiting socket thread looks whether its connection still stands.
  static constexpr uint64_t kLookMs = 100;

  // Socket thread: one more request goes to the router. While `limit` (not 0) requests are in
  // flight, it first waits until half of them came back, `open()` is false (the connection
  // ends), or the silent ones are given up (`returnIdle()`: the receive thread has nothing to do).
  template <class Open, class Idle>
  void Enter(uint32_t limit, Open&& open, Idle&& returnIdle) {
    if (limit != 0 && m_inFlight.load(std::memory_order_relaxed) >= static_cast<int32_t>(limit))
      WaitForRoom(limit, open, returnIdle);
    int32_t before = m_inFlight.fetch_add(1, std::memory_order_seq_cst);
    MV_ASSERT(before >= 0);
  }
  // Receive thread: an answer or refusal came back (also: a request that did not reach the
  // router). Never goes below none.
  void Release() {
    int32_t n = m_inFlight.load(std::memory_order_relaxed);
    while (n > 0 && !m_inFlight.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst,
                                                      std::memory_order_relaxed)) {
    }
    if (n > 0 && m_waiting.load(std::memory_order_seq_cst)) Wake();
  }

  int32_t InFlight() const { return m_inFlight.load(); }
  // True while the socket thread waits for room.
  bool Waiting() const { return m_waiting.load(); }
  // How often the window was given up for silent requests.
  uint32_t GivenUp() const { return m_givenUp.load(); }

 private:
  void WaitForRoom(uint32_t limit, const std::function<bool()>& open,
                   const std::function<bool()>& returnIdle);
  void Wake();

  std::atomic<int32_t> m_inFlight{0};
  std::atomic<bool> m_waiting{false};
  std::atomic<int32_t> m_resumeAt{0};
  std::atomic<uint32_t> m_givenUp{0};
  std::mutex m_lock;  // the waiter's, with m_cv
  std::condition_variable m_cv;
};

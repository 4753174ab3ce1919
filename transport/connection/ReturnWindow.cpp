// The window of a connection's requests in flight: the socket thread's wait for room.
#include "transport/connection/ReturnWindow.h"

#include "platform/OsUserClock.h"

void CReturnWindow::WaitForRoom(uint32_t limit, const std::function<bool()>& open,
                                const std::function<bool()>& returnIdle) {
  const int32_t resume = static_cast<int32_t>(limit / 2);
  auto room = [&] { return m_inFlight.load(std::memory_order_seq_cst) <= resume; };
  std::unique_lock<std::mutex> lk(m_lock);
  m_resumeAt.store(resume, std::memory_order_relaxed);
  // Set before the window is looked at: a release after that look sees it and wakes the wait.
  m_waiting.store(true, std::memory_order_seq_cst);
  int32_t last = m_inFlight.load();
  uint64_t quietSince = OsUserClockMs();
  while (!room() && open()) {
    if (OsUserWaitFor(m_cv, lk, kLookMs, room)) break;
    int32_t now = m_inFlight.load();
    uint64_t at = OsUserClockMs();
    if (now < last) {
      last = now;
      quietSince = at;
    } else if (at - quietSince >= kStallMs && returnIdle()) {
      // Nothing came back for a while and nothing waits in the port's queue: what is still in
      // flight is held by ports that do not answer. Their answers, should they come, find the
      // queue empty.
      m_inFlight.store(0);
      m_givenUp.fetch_add(1);
      break;
    }
  }
  m_waiting.store(false, std::memory_order_seq_cst);
}

void CReturnWindow::Wake() {
  if (m_inFlight.load(std::memory_order_relaxed) > m_resumeAt.load(std::memory_order_relaxed))
    return;
  std::lock_guard<std::mutex> lk(m_lock);
  m_cv.notify_one();
}

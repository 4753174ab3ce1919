// The bounded queue and serving thread of the slow discovery requests.
#include "service/discovery/UdpDiscoQueue.h"

#include <new>
#include <system_error>

// Hands requests from the receiving thread to one serving thread. Push copies a datagram into the
// queue and wakes Run, which passes the items to the handler in order of arrival. m_running is set
// only once the thread exists, and m_startStop keeps a Stop from slipping in between.
bool CUdpDiscoQueue::Start(Handler handler) {
  std::lock_guard<std::mutex> ss(m_startStop);
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_running) return true;
    m_handler = std::move(handler);
    m_stop = false;
    m_items.clear();
  }
  try {
    m_thread = std::thread(&CUdpDiscoQueue::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_running = true;
  return true;
}

void CUdpDiscoQueue::Stop() {
  std::lock_guard<std::mutex> ss(m_startStop);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
    m_running = false;
    m_items.clear();
  }
  m_wake.notify_all();
  // Joined without m_lock, which Run needs to leave its wait or finish its loop. The handler must
  // not call Stop, as the thread would join itself.
  if (m_thread.joinable()) m_thread.join();
}

bool CUdpDiscoQueue::Running() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_running;
}

bool CUdpDiscoQueue::Push(const sockaddr_storage& sender, const uint8_t* data, size_t length) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_running || m_stop || m_items.size() >= kCapacity) return false;
    try {
      m_items.push_back(Item{sender, std::vector<uint8_t>(data, data + length)});
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  m_wake.notify_one();
  return true;
}

void CUdpDiscoQueue::Run() {
  std::unique_lock<std::mutex> g(m_lock);
  for (;;) {
    m_wake.wait(g, [this] { return m_stop || !m_items.empty(); });
    // Checked before taking an item, so stopping wins over queued work.
    if (m_stop) return;
    Item item = std::move(m_items.front());
    m_items.pop_front();
    // The handler runs unlocked so that Push is not held up by a slow request.
    g.unlock();
    m_handler(item);
    g.lock();
  }
}

// CUdpDiscoQueue: the discovery requests that take their time (route additions and deletions
// with their password check, route entries read from the router) are served on a thread of
// their own, so that the receive thread keeps answering identify and search requests at once.
// The queue is bounded: a request that finds it full is dropped without an answer, as a full
// receive buffer would drop it; discovery tools send again.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CUdpDiscoQueue {
 public:
  struct Item {
    sockaddr_storage sender;
    std::vector<uint8_t> datagram;
  };
  using Handler = std::function<void(Item&)>;

  static constexpr size_t kCapacity = 64;

  CUdpDiscoQueue() = default;
  ~CUdpDiscoQueue() { Stop(); }
  CUdpDiscoQueue(const CUdpDiscoQueue&) = delete;
  CUdpDiscoQueue& operator=(const CUdpDiscoQueue&) = delete;

  // Starts the serving thread (nothing when it runs); false when no thread could be started.
  bool Start(Handler handler);
  // Ends the thread after the request in hand; requests still queued are dropped.
  void Stop();
  bool Running();
  // False when the thread does not run or the queue is full (the request is dropped).
  bool Push(const sockaddr_storage& sender, const uint8_t* data, size_t length);

 private:
  void Run();

  std::mutex m_lock;  // guards the queued items, the handler and the stop and running flags
  std::condition_variable m_wake;
  std::deque<Item> m_items;
  Handler m_handler;
  bool m_stop = false;
  bool m_running = false;
  std::thread m_thread;
  std::mutex m_startStop;  // serialises Start and Stop (taken before m_lock)
};

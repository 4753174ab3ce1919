// CAdsControlThread: the control thread of the system service. Other threads post state changes
// as messages; the thread takes them in arrival order from its CThreadMsgQ and hands each to its
// owner's OnMessage, until it receives the stop code 5737 or the code 18, or the queue closes.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/OsTypes.h"
#include "service/daemon/ThreadMsgQ.h"

// What the control thread needs of its owner (the system service object).
class IAdsControlOwner {
 public:
  virtual ~IAdsControlOwner() = default;
  // Runs one message on the control thread; codes 5737 and 18 never reach it.
  virtual void OnMessage(ThreadMsg& msg) = 0;
};

class CAdsControlThread {
 public:
  explicit CAdsControlThread(IAdsControlOwner* owner);
  ~CAdsControlThread();
  CAdsControlThread(const CAdsControlThread&) = delete;
  CAdsControlThread& operator=(const CAdsControlThread&) = delete;

  // Creates the thread when none exists; true when a thread exists afterwards.
  bool Start();
  // Posts 5737 and, unless called on the control thread itself, waits for the thread to end;
  // then closes its handle.
  void Stop();
  // 1 queued, 0 not queued; a full queue blocks the caller until a slot is free. On the control
  // thread itself nothing waits: it alone frees slots.
  int PostMsg(uint32_t code, uint16_t value, uint32_t val, void* data);
  // For requests of clients: queued without waiting, and only while more than kReservedSlots
  // slots stay free for the messages the control thread posts to itself while it runs one; 0
  // when not queued. A thread that the control thread may wait for (the receive thread of a
  // port that a stop disconnects) never waits on the queue.
  int TryPostMsg(uint32_t code, uint16_t value, uint32_t val, void* data);
  static constexpr int kReservedSlots = 8;
  bool IsRunning() const { return thread_ != nullptr; }
  bool IsControlThread() const;
  CThreadMsgQ& Queue() { return queue_; }

 private:
  static DWORD MV_MSABI ThreadProc(LPVOID self);
  void Run();

  HANDLE thread_ = nullptr;
  pthread_t threadId_{};
  CThreadMsgQ queue_;
  IAdsControlOwner* owner_;
};

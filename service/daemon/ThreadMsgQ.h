// CThreadMsgQ: the bounded message queue of the service's worker threads (the control thread and
// the TCP thread). 100 preallocated slots move between a free list and a used list; a "free"
// semaphore blocks senders while the queue is full, a "used" semaphore blocks the receiver while
// it is empty. A sender may wait until its message has been taken (completion event).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/OsTypes.h"

struct ThreadMsg {
  uint32_t code;
  uint64_t value;
  int64_t val;
  void* data;
};
static_assert(sizeof(ThreadMsg) == 32);

// Codes that end a worker loop.
constexpr uint32_t kThreadMsgStop = 5737;
constexpr uint32_t kThreadMsgQuit = 18;

class CThreadMsgQ {
 public:
  static constexpr int kSlots = 100;

  // `timeoutMs` is the wait of senders for a free slot and of the receiver for a message.
  explicit CThreadMsgQ(DWORD timeoutMs = OS_INFINITE);
  virtual ~CThreadMsgQ();
  CThreadMsgQ(const CThreadMsgQ&) = delete;
  CThreadMsgQ& operator=(const CThreadMsgQ&) = delete;

  // 1 queued, 0 not queued. With `wait` set the call returns once the message has been taken
  // (or dropped by Close).
  int SendMsgInternal(uint32_t code, uint64_t value, int64_t val, void* data, bool wait);
  // Queues without waiting for a slot, and only while more than `keepFree` slots are free: 1
  // queued, 0 not queued (queue full down to those slots, or closed).
  int TrySendMsg(uint32_t code, uint64_t value, int64_t val, void* data, int keepFree);
  // 1 message delivered, 0 a message with code 18 delivered, -1 nothing (null argument, wait
  // failed or timed out, queue empty or closed).
  int GetMsg(ThreadMsg* msg);
  // Ends the queue: queued messages are dropped (their senders released); later sends give 0,
  // later GetMsg -1.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  void SetTimeout(DWORD ms) { timeout_ = ms; }

 private:
  struct Slot {
    Slot* prev;
    Slot* next;
    ThreadMsg msg;
    HANDLE done;
  };
  struct List {
    Slot* head = nullptr;
    Slot* tail = nullptr;
    void PushBack(Slot* s);
    Slot* PopFront();
  };

  // Puts the message into a free slot once the caller holds a count of the free semaphore; 1
  // queued, 0 not (the count is given back): closed, or no more than keepFree slots free.
  int Enqueue(const ThreadMsg& msg, HANDLE done, int keepFree);

  HANDLE used_;
  std::atomic<bool> closed_{false};
  HANDLE free_;
  List freeList_;
  List usedList_;
  Slot slots_[kSlots];
  DWORD timeout_;
  std::mutex lock_;  // guards the free and used lists and the slots in them
};

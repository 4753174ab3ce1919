// The worker threads' bounded message queue (see ThreadMsgQ.h).
#include "service/daemon/ThreadMsgQ.h"

#include "platform/OsUserEvent.h"
#include "platform/OsUserSema.h"

// Passes messages between threads through a fixed array of slots that move between a free list and
// a used list under one mutex. A sender first takes a count of the free semaphore, then Enqueue
// fills a slot and releases the used semaphore; GetMsg does the reverse. Both wait on a semaphore
// before taking the mutex, so no thread sleeps on one while holding the lock. Close refuses
// further traffic and releases waiting receivers and the senders of queued messages.
void CThreadMsgQ::List::PushBack(Slot* s) {
  s->next = nullptr;
  s->prev = tail;
  if (tail)
    tail->next = s;
  else
    head = s;
  tail = s;
}

CThreadMsgQ::Slot* CThreadMsgQ::List::PopFront() {
  Slot* s = head;
  if (s == nullptr) return nullptr;
  head = s->next;
  if (head)
    head->prev = nullptr;
  else
    tail = nullptr;
  s->next = s->prev = nullptr;
  return s;
}

CThreadMsgQ::CThreadMsgQ(DWORD timeoutMs) : timeout_(timeoutMs) {
  used_ = OsUserCreateSema(nullptr, 0, kSlots, nullptr);
  // Without the used semaphore the queue starts closed, so GetMsg returns before it would wait on
  // the null handle.
  if (used_ == nullptr) closed_.store(true);
  free_ = OsUserCreateSema(nullptr, kSlots, kSlots, nullptr);
  for (Slot& s : slots_) {
    s = Slot{nullptr, nullptr, ThreadMsg{}, nullptr};
    freeList_.PushBack(&s);
  }
}

CThreadMsgQ::~CThreadMsgQ() {
  Close();
  if (used_) OsUserDeleteSema(used_);
  if (free_) OsUserDeleteSema(free_);
  used_ = free_ = nullptr;
}

int CThreadMsgQ::SendMsgInternal(uint32_t code, uint64_t value, int64_t val, void* data,
                                 bool wait) {
  HANDLE done = nullptr;
  if (wait) {
    done = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (done == nullptr) return 0;
  }
  // The order matters: Enqueue may run only once a free count is held, because it either uses that
  // count or gives it back. After a failure no slot refers to the event, so it can be deleted.
  if (free_ == nullptr || OsUserWaitForSema(free_, timeout_) != 0 ||
      !Enqueue(ThreadMsg{code, value, val, data}, done, 0)) {
    if (done) OsUserDeleteEvent(done);
    return 0;
  }
  if (done) {
    // timeout_ does not bound this wait; it ends when GetMsg takes the message or Close drops it.
    OsUserWaitForEvent(done, OS_INFINITE);
    OsUserDeleteEvent(done);
  }
  return 1;
}

int CThreadMsgQ::TrySendMsg(uint32_t code, uint64_t value, int64_t val, void* data, int keepFree) {
  if (free_ == nullptr || OsUserWaitForSema(free_, 0) != 0) return 0;
  return Enqueue(ThreadMsg{code, value, val, data}, nullptr, keepFree);
}

int CThreadMsgQ::Enqueue(const ThreadMsg& msg, HANDLE done, int keepFree) {
  std::unique_lock<std::mutex> g(lock_);
  int free = 0;
  // Counting stops at keepFree + 1, which is enough to decide: with keepFree 10, 11 free slots
  // admit the message and 10 refuse it.
  for (Slot* f = freeList_.head; f != nullptr && free <= keepFree; f = f->next) ++free;
  Slot* s = closed_.load() || free <= keepFree ? nullptr : freeList_.PopFront();
  if (s == nullptr) {
    g.unlock();
    OsUserReleaseSema(free_, 1, nullptr);
    return 0;
  }
  s->done = done;
  s->msg = msg;
  usedList_.PushBack(s);
  if (!OsUserReleaseSema(used_, 1, nullptr)) {
    // Take the slot back out of the used list (it is its tail).
    usedList_.tail = s->prev;
    if (s->prev)
      s->prev->next = nullptr;
    else
      usedList_.head = nullptr;
    s->done = nullptr;
    freeList_.PushBack(s);
    g.unlock();
    OsUserReleaseSema(free_, 1, nullptr);
    return 0;
  }
  return 1;
}

int CThreadMsgQ::GetMsg(ThreadMsg* msg) {
  if (msg == nullptr || closed_.load() || OsUserWaitForSema(used_, timeout_) != 0) return -1;
  HANDLE done = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Close may have run during the wait above, so closed_ is read again under the lock.
    Slot* s = closed_.load() ? nullptr : usedList_.PopFront();
    if (s == nullptr) {
      // Closed: wake the next waiter too, so that every receiver sees the end.
      if (closed_.load()) OsUserReleaseSema(used_, 1, nullptr);
      return -1;
    }
    *msg = s->msg;
    // The handle is copied out because the slot can be reused as soon as the lock is released.
    done = s->done;
    s->done = nullptr;
    freeList_.PushBack(s);
  }
  if (done) OsUserSetEvent(done);
  OsUserReleaseSema(free_, 1, nullptr);
  return msg->code == kThreadMsgQuit ? 0 : 1;
}

void CThreadMsgQ::Close() {
  // The semaphores stay until the destructor, so that a thread waiting in GetMsg or
  // SendMsgInternal never waits on a destroyed one; a waiting receiver is woken instead.
  std::lock_guard<std::mutex> g(lock_);
  // A repeated Close, such as the destructor's, stops here.
  if (closed_.exchange(true)) return;
  if (used_) OsUserReleaseSema(used_, 1, nullptr);
  while (Slot* s = usedList_.PopFront()) {
    if (s->done) OsUserSetEvent(s->done);
    s->done = nullptr;
    freeList_.PushBack(s);
    OsUserReleaseSema(free_, 1, nullptr);
  }
}

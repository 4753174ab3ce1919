// The service's control thread (see AdsControlThread.h).
#include "service/daemon/AdsControlThread.h"

#include "platform/OsUserThread.h"

// Runs a worker thread that takes messages from a queue and passes them to the owner one at a
// time. The thread handle doubles as the running flag: Start sets it, Stop clears it, and
// IsControlThread needs it before it compares thread ids. A stop travels through the same queue as
// other messages, so work posted before it is handled first.
CAdsControlThread::CAdsControlThread(IAdsControlOwner* owner)
    : queue_(OS_INFINITE), owner_(owner) {}

CAdsControlThread::~CAdsControlThread() {
  if (thread_) Stop();
  queue_.Close();
}

bool CAdsControlThread::Start() {
  if (thread_ == nullptr) {
    HANDLE h = nullptr;
    pthread_t id{};
    if (OsUserCreateThreadEx(0, ThreadProc, this, 0, &h, &id, FALSE) == 0) {
      threadId_ = id;
      thread_ = h;
    }
  }
  return thread_ != nullptr;
}

bool CAdsControlThread::IsControlThread() const {
  return thread_ != nullptr && OsUserIsCurrentThreadEqual(threadId_);
}

void CAdsControlThread::Stop() {
  if (thread_ == nullptr) return;
  PostMsg(kThreadMsgStop, 0, 0, nullptr);
  // A thread that waited for its own end would never return, so a stop called from OnMessage skips
  // the wait.
  if (!IsControlThread()) OsUserWaitForThread(thread_, OS_INFINITE);
  OsUserCloseThreadHandle(thread_);
  thread_ = nullptr;
  threadId_ = pthread_t{};
}

int CAdsControlThread::PostMsg(uint32_t code, uint16_t value, uint32_t val, void* data) {
  if (IsControlThread()) return queue_.TrySendMsg(code, value, val, data, 0);
  return queue_.SendMsgInternal(code, value, val, data, false);
}

int CAdsControlThread::TryPostMsg(uint32_t code, uint16_t value, uint32_t val, void* data) {
  return queue_.TrySendMsg(code, value, val, data, kReservedSlots);
}

DWORD MV_MSABI CAdsControlThread::ThreadProc(LPVOID self) {
  static_cast<CAdsControlThread*>(self)->Run();
  return 0;
}

void CAdsControlThread::Run() {
  ThreadMsg msg{};
  while (queue_.GetMsg(&msg) == 1 && msg.code != kThreadMsgStop) {
    if (owner_) owner_->OnMessage(msg);
  }
  queue_.Close();
}

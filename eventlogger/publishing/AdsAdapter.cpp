// The event logger's AMS/ADS port: user dispatch, the call queue of a disabled port and replay.
#include "eventlogger/publishing/AdsAdapter.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "eventlogger/base/MvGuid.h"

namespace MvEventLoggerUm {
namespace {

// A queued call: the arguments by value and a private copy of the data, replayed through the
// adapter's own operation.
template <class F>
struct CallEntry : AdsAdapter::AdsCmd {
  explicit CallEntry(F f) : call(std::move(f)) {}
  // The replay goes through the adapter's public operation, so a call that meets a disabled port
  // or a full mailbox again is queued again.
  void Execute(AdsAdapter* adapter) override { call(adapter); }
  F call;
};

template <class F>
std::unique_ptr<AdsAdapter::AdsCmd> Entry(F f) {
  return std::make_unique<CallEntry<F>>(std::move(f));
}

std::vector<uint8_t> Copy(const void* data, uint32_t length) {
  // Null data gives an empty copy whatever the length says. The replays send the size of the copy,
  // so such a call goes out with length 0.
  if (data == nullptr || length == 0) return {};
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + length);
}

const void* Data(const std::vector<uint8_t>& v) { return v.empty() ? nullptr : v.data(); }

// The answer that replaces a read-write response that could not be sent: a logger record of
// type 700 with the failed result and length (23 bytes).
void FailedResponseRecord(uint8_t (&b)[23], uint32_t result, uint32_t length) {
  // Bytes 6, 7 and 20 to 22 are not written below and stay zero. The fields are copied bytewise
  // because the array has no alignment of its own.
  std::memset(b, 0, sizeof(b));
  uint32_t two = 2, size = 8;
  uint16_t code = 700;
  std::memcpy(b, &two, 4);
  std::memcpy(b + 4, &code, 2);
  std::memcpy(b + 8, &size, 4);
  std::memcpy(b + 12, &result, 4);
  std::memcpy(b + 16, &length, 4);
}

// The adapters whose adaptee the calling thread is in a call of (innermost last).
thread_local std::vector<const AdsAdapter*> t_inAdaptee;
}  // namespace

template <class F>
void AdsAdapter::CallAdaptee(F call) {
  IAdsAdaptee* adaptee;
  {
    // Reading the pointer and counting the call happen under one lock, so Adapt either sees this
    // call in the count or has already replaced the pointer. The lock is released before the call,
    // because the adaptee may come back into the adapter.
    std::lock_guard<std::mutex> lock(m_adapteeLock);
    adaptee = m_adaptee;
    if (adaptee == nullptr) return;
    ++m_adapteeCalls;
  }
  struct Running {
    AdsAdapter* self;
    explicit Running(AdsAdapter* a) : self(a) { t_inAdaptee.push_back(a); }
    // The destructor also runs when the adaptee throws; a count left too high would make Adapt
    // wait forever.
    ~Running() {
      t_inAdaptee.pop_back();
      std::lock_guard<std::mutex> lock(self->m_adapteeLock);
      --self->m_adapteeCalls;
      // Notified with the lock still held: a thread waiting in Adapt, perhaps the adapter's
      // destructor, cannot go on before the notification is done.
      self->m_adapteeIdle.notify_all();
    }
  } running(this);
  call(adaptee);
}

AdsAdapter::AdsAdapter(uint16_t port, int connect, const char* name)
    : CAdsR3(port, connect, name, 1) {}

AdsAdapter::~AdsAdapter() {
  // The user is detached first, so it gets no OnDisconnect from the destructor. Calls still in the
  // queue are dropped unsent at the end.
  Adapt(nullptr);
  // The receive thread uses the queue and the user: it ends before they go.
  AmsDisconnect();
  std::unique_lock<std::shared_mutex> lock(m_queueLock);
  m_queue.clear();
}

bool AdsAdapter::IsConnected() { return m_connected.load() == 1; }

bool AdsAdapter::Connect() {
  // The exchange lets one of several callers do the connecting; the others return true without a
  // second AmsConnect or OnConnect.
  if (m_connected.exchange(1) == 1) return true;
  if (!AmsConnect(0xFFFF, 4096, 80)) {
    // Taken back so that a later Connect tries again instead of reporting a connection.
    m_connected.store(0);
    return false;
  }
  CallAdaptee([&](IAdsAdaptee* a) { a->OnConnect(); });
  return true;
}

bool AdsAdapter::Disconnect() {
  if (m_connected.exchange(0) == 0) return true;
  // The user hears of the end before the port is disconnected, and only once however often
  // Disconnect is called.
  CallAdaptee([&](IAdsAdaptee* a) { a->OnDisconnect(); });
  return AmsDisconnect() == 1;
}

void AdsAdapter::EnableAmsPort() {
  std::list<std::unique_ptr<AdsCmd>> calls;
  {
    // Enabled and emptied in one step: a call that met the disabled port is either taken here
    // or, queued later, runs at once (Enqueue).
    std::unique_lock<std::shared_mutex> lock(m_queueLock);
    m_enabled.store(true);
    calls.swap(m_queue);
  }
  // Run in the order of queuing and outside the lock: Execute can end in Enqueue, which takes the
  // same lock and would otherwise deadlock.
  for (auto& c : calls) c->Execute(this);
  calls.clear();
  // Calls that met a full mailbox during the replay are back in the queue. One is tried here, and
  // the confirmations take the rest one by one.
  DequeueAdsReq();
}

// Set without the queue lock, so a send may already be past its check of m_enabled;
// DisabledMeanwhile recognizes that case by the error.
void AdsAdapter::DisableAmsPort() { m_enabled.store(false); }

bool AdsAdapter::AmsPortEnabled() { return m_enabled.load(); }

void AdsAdapter::Adapt(IAdsAdaptee* adaptee) {
  std::unique_lock<std::mutex> lock(m_adapteeLock);
  // The pointer changes before the wait, so calls that begin later meet the new adaptee. After the
  // return no other thread is still inside the old one.
  m_adaptee = adaptee;
  // The calls of other threads end first. A call of this thread's own is not waited for: an
  // adaptee whose last reference goes inside its own indication (a deferred answer released
  // there) leaves the adapter from that call, which returns without touching it again.
  long own = std::count(t_inAdaptee.begin(), t_inAdaptee.end(), this);
  // With one call of this thread and one of another the count is 2 and own is 1, so the wait ends
  // when the other call returns.
  m_adapteeIdle.wait(lock, [&] { return m_adapteeCalls <= own; });
}

void* AdsAdapter::AdsAlloc(uint32_t size) { return CAdsR3::AdsAlloc(size); }
void AdsAdapter::AdsFree(void* p) { CAdsR3::AdsFree(p); }

size_t AdsAdapter::QueuedCalls() {
  std::unique_lock<std::shared_mutex> lock(m_queueLock);
  return m_queue.size();
}

int AdsAdapter::Enqueue(std::unique_ptr<AdsCmd> cmd, bool forDisabledPort) {
  {
    std::unique_lock<std::shared_mutex> lock(m_queueLock);
    // A call meant for a disabled port is queued only while the port is still disabled. A call
    // that met a full mailbox is queued in either state, since running it at once would meet the
    // same mailbox.
    if (!forDisabledPort || !m_enabled.load()) {
      // At the limit the new call is discarded and the caller gets the mailbox error; the calls
      // already queued stay.
      if (m_queue.size() >= kQueueLimit) return kMailboxFull;
      m_queue.push_back(std::move(cmd));
      return 0;
    }
  }
  // The port was enabled in the meantime. The call runs without the lock, because it may enqueue
  // itself again, and its own result is not passed on.
  cmd->Execute(this);
  return 0;
}

void AdsAdapter::DequeueAdsReq() {
  std::unique_ptr<AdsCmd> cmd;
  {
    std::unique_lock<std::shared_mutex> lock(m_queueLock);
    if (m_queue.empty()) return;
    // Taken out under the lock and run outside it, so that each queued call is run by one thread
    // and can be put back at the end of the queue.
    cmd = std::move(m_queue.front());
    m_queue.pop_front();
  }
  cmd->Execute(this);
}

bool AdsAdapter::QueueRequest(int result) {
  // A port disabled between the check and the send fails with error 18: queued as well.
  return result == kMailboxFull || DisabledMeanwhile(result);
}

bool AdsAdapter::DisabledMeanwhile(int result) {
  // Both conditions are needed. If the error alone counted, an enabled port that kept failing this
  // way would send the call round through Enqueue and Execute without end.
  return result == static_cast<int>(AMSERR_PORT_DISABLED) && !m_enabled.load();
}

// ---- requests ----

int AdsAdapter::AdsReadReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group,
                           uint32_t offset, uint32_t length) {
  // Remembers why the request could not be sent. After a full mailbox Enqueue gets false and
  // stores the call; for a disabled port it gets true and may run the call at once if the port is
  // enabled again.
  bool full = false;
  if (m_enabled.load()) {
    int r = CAdsR3::AdsReadReq(target, invokeId, group, offset, length);
    if (!QueueRequest(r)) return r;
    full = r == kMailboxFull;
  }
  AmsAddr_ t = target;
  auto call = Entry([=](AdsAdapter* a) { a->AdsReadReq(t, invokeId, group, offset, length); });
  // A 0 from here means queued or handed on, not sent; the outcome of the request shows only in
  // its confirmation.
  return Enqueue(std::move(call), !full);
}

int AdsAdapter::AdsWriteReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group,
                            uint32_t offset, uint32_t length, const void* data) {
  bool full = false;
  if (m_enabled.load()) {
    int r = CAdsR3::AdsWriteReq(target, invokeId, group, offset, length, data);
    if (!QueueRequest(r)) return r;
    full = r == kMailboxFull;
  }
  AmsAddr_ t = target;
  // The caller's buffer need not outlive this call, so the bytes move into the queued entry.
  auto call = Entry([=, d = Copy(data, length)](AdsAdapter* a) {
    a->AdsWriteReq(t, invokeId, group, offset, static_cast<uint32_t>(d.size()), Data(d));
  });
  return Enqueue(std::move(call), !full);
}

int AdsAdapter::AdsReadWriteReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group,
                                uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                const void* data) {
  bool full = false;
  if (m_enabled.load()) {
    int r = CAdsR3::AdsReadWriteReq(target, invokeId, group, offset, readLength, writeLength, data);
    if (!QueueRequest(r)) return r;
    full = r == kMailboxFull;
  }
  AmsAddr_ t = target;
  auto call = Entry([=, d = Copy(data, writeLength)](AdsAdapter* a) {
    // Only the write length follows the copied data; the read length is replayed as it was asked
    // for.
    a->AdsReadWriteReq(t, invokeId, group, offset, readLength, static_cast<uint32_t>(d.size()),
                       Data(d));
  });
  return Enqueue(std::move(call), !full);
}

int AdsAdapter::AdsDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId, uint32_t length,
                                         const AdsNotificationStream* stream) {
  bool full = false;
  if (m_enabled.load()) {
    int r = CAdsR3::AdsDeviceNotificationReq(target, invokeId, length, stream);
    if (!QueueRequest(r)) return r;
    full = r == kMailboxFull;
  }
  // The stream bytes are copied, so that the replay sends the same notification.
  AmsAddr_ t = target;
  auto call = Entry([=, d = Copy(stream, length)](AdsAdapter* a) {
    // A null or too short stream is dropped at the replay, because its header could not be read in
    // full.
    if (d.size() < sizeof(AdsNotificationStream)) return;
    // A byte vector promises no alignment for the stream structure, so the bytes move into 64-bit
    // words. The size is rounded up: 13 bytes need (13 + 7) / 8 = 2 words, yet 13 is still the
    // length sent.
    std::vector<uint64_t> aligned((d.size() + 7) / 8);
    std::memcpy(aligned.data(), d.data(), d.size());
    a->AdsDeviceNotificationReq(t, invokeId, static_cast<uint32_t>(d.size()),
                                reinterpret_cast<const AdsNotificationStream*>(aligned.data()));
  });
  return Enqueue(std::move(call), !full);
}

// ---- responses ----

int AdsAdapter::AdsReadRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                           uint32_t length, const void* data) {
  if (m_enabled.load()) {
    int e = CAdsR3::AdsReadRes(target, invokeId, result, length, data);
    // Any other error, a full mailbox included, goes back to the caller and nothing is queued.
    if (!DisabledMeanwhile(e)) return e;
  }
  AmsAddr_ t = target;
  auto call = Entry([=, d = Copy(data, length)](AdsAdapter* a) {
    a->AdsReadRes(t, invokeId, result, static_cast<uint32_t>(d.size()), Data(d));
  });
  return Enqueue(std::move(call), true);
}

int AdsAdapter::AdsWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) {
  // A response that met a port disabled after the check (a stop that began meanwhile) is
  // queued like one issued while it was disabled: it is the only answer its client gets.
  if (m_enabled.load()) {
    int e = CAdsR3::AdsWriteRes(target, invokeId, result);
    if (!DisabledMeanwhile(e)) return e;
  }
  AmsAddr_ t = target;
  auto call = Entry([=](AdsAdapter* a) { a->AdsWriteRes(t, invokeId, result); });
  return Enqueue(std::move(call), true);
}

int AdsAdapter::AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                                uint32_t length, const void* data) {
  if (m_enabled.load()) {
    int e = CAdsR3::AdsReadWriteRes(target, invokeId, result, length, data);
    if (e == 0) return 0;
    if (!DisabledMeanwhile(e)) {
      // The client still waits for an answer, so a short record goes out in place of the data. The
      // send error becomes the ADS result, while the record holds the result and length that were
      // meant. The caller gets the first error whether or not this second send succeeds.
      uint8_t record[23];
      FailedResponseRecord(record, result, length);
      CAdsR3::AdsReadWriteRes(target, invokeId, static_cast<uint32_t>(e), sizeof(record), record);
      return e;
    }
  }
  AmsAddr_ t = target;
  auto call = Entry([=, d = Copy(data, length)](AdsAdapter* a) {
    a->AdsReadWriteRes(t, invokeId, result, static_cast<uint32_t>(d.size()), Data(d));
  });
  return Enqueue(std::move(call), true);
}

int AdsAdapter::AdsAddDeviceNotificationRes(const AmsAddr_& target, uint32_t invokeId,
                                            uint32_t result, uint32_t handle) {
  // Sent straight through the base without a look at m_enabled: this response is never queued, and
  // an error goes to the caller.
  return CAdsR3::AdsAddDeviceNotificationRes(target, invokeId, result, handle);
}

int AdsAdapter::AdsDelDeviceNotificationRes(const AmsAddr_& target, uint32_t invokeId,
                                            uint32_t result) {
  return CAdsR3::AdsDelDeviceNotificationRes(target, invokeId, result);
}

int AdsAdapter::AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd,
                            uint32_t length, void* body) {
  if (m_enabled.load()) {
    int e = CAdsR3::AdsResponse(target, invokeId, cmd, length, body);
    if (!DisabledMeanwhile(e)) return e;
  }
  AmsAddr_ t = target;
  // The entry is mutable because the response takes a writable body, and a captured vector is
  // const otherwise.
  auto call = Entry([=, d = Copy(body, length)](AdsAdapter* a) mutable {
    a->AdsResponse(t, invokeId, cmd, static_cast<uint32_t>(d.size()),
                   d.empty() ? nullptr : d.data());
  });
  return Enqueue(std::move(call), true);
}

// ---- indications: the user first, the ADS base for what it leaves ----

void AdsAdapter::AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                            uint32_t offset, uint32_t length) {
  // Stays false when no adaptee is set, so the base then handles the indication. An adaptee that
  // sets it takes over the answer, and the base is left out so that the client does not get two.
  bool handled = false;
  CallAdaptee(
      [&](IAdsAdaptee* a) { a->AdsReadInd(source, invokeId, group, offset, length, handled); });
  if (!handled) CAdsR3::AdsReadInd(source, invokeId, group, offset, length);
}

void AdsAdapter::AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                             uint32_t offset, uint32_t length, void* data) {
  bool handled = false;
  CallAdaptee([&](IAdsAdaptee* a) {
    a->AdsWriteInd(source, invokeId, group, offset, length, data, handled);
  });
  if (!handled) CAdsR3::AdsWriteInd(source, invokeId, group, offset, length, data);
}

void AdsAdapter::AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                 uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                 void* data) {
  bool handled = false;
  CallAdaptee([&](IAdsAdaptee* a) {
    a->AdsReadWriteInd(source, invokeId, group, offset, readLength, writeLength, data, handled);
  });
  // The base runs after CallAdaptee has returned, so Adapt does not wait for its part.
  if (!handled)
    CAdsR3::AdsReadWriteInd(source, invokeId, group, offset, readLength, writeLength, data);
}

void AdsAdapter::AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                             uint32_t group, uint32_t offset,
                                             AdsNotificationAttrib attrib) {
  bool handled = false;
  CallAdaptee([&](IAdsAdaptee* a) {
    a->AdsAddDeviceNotificationInd(source, invokeId, group, offset, attrib, handled);
  });
  if (!handled) CAdsR3::AdsAddDeviceNotificationInd(source, invokeId, group, offset, attrib);
}

void AdsAdapter::AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                             uint32_t handle) {
  bool handled = false;
  CallAdaptee(
      [&](IAdsAdaptee* a) { a->AdsDelDeviceNotificationInd(source, invokeId, handle, handled); });
  if (!handled) CAdsR3::AdsDelDeviceNotificationInd(source, invokeId, handle);
}

// ---- confirmations: the user, the ADS base, then one queued call ----

void AdsAdapter::AdsReadCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                            uint32_t length, void* data) {
  bool handled = false;
  CallAdaptee(
      [&](IAdsAdaptee* a) { a->AdsReadCon(source, invokeId, result, length, data, handled); });
  if (!handled) CAdsR3::AdsReadCon(source, invokeId, result, length, data);
  // Comes last, so the user has seen this confirmation before the next request leaves. Each
  // confirmation releases at most one queued call, which drains the queue at the pace of the
  // answers; a call that finds the mailbox still full returns to the end of the queue.
  DequeueAdsReq();
}

void AdsAdapter::AdsWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) {
  bool handled = false;
  CallAdaptee([&](IAdsAdaptee* a) { a->AdsWriteCon(source, invokeId, result, handled); });
  if (!handled) CAdsR3::AdsWriteCon(source, invokeId, result);
  DequeueAdsReq();
}

void AdsAdapter::AdsReadWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                                 uint32_t length, void* data) {
  bool handled = false;
  CallAdaptee(
      [&](IAdsAdaptee* a) { a->AdsReadWriteCon(source, invokeId, result, length, data, handled); });
  if (!handled) CAdsR3::AdsReadWriteCon(source, invokeId, result, length, data);
  DequeueAdsReq();
}

void AdsAdapter::AdsDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                          uint32_t result) {
  bool handled = false;
  CallAdaptee(
      [&](IAdsAdaptee* a) { a->AdsDeviceNotificationCon(source, invokeId, result, handled); });
  if (!handled) CAdsR3::AdsDeviceNotificationCon(source, invokeId, result);
  // Notification requests share the queue with the other calls, so their confirmations move it on
  // too, whatever kind of call is next.
  DequeueAdsReq();
}

AmsAddr_ AdsAdapter::GetAmsAddress() { return AmsGetAddr(); }

int64_t AdsAdapter::GetAdsTime() { return CAdsR3::AdsGetTime(); }

// Filters frames ahead of the base, which never sees a stop or start; the logger can therefore
// still send and answer while the system changes state.
void AdsAdapter::AmsDispatch(AmsCmd* frame) {
  // The router's system stop (2) and start (3) never change the logger's ports.
  if (frame->head.cmdId == AMS_SYSCMD_STOP || frame->head.cmdId == AMS_SYSCMD_START) return;
  CAdsR3::AmsDispatch(frame);
}

}  // namespace MvEventLoggerUm

// The event handler: active-alarm list, fan-out to the consumers and the idle ping.
#include "eventlogger/core/MvEventHandler.h"

#include <algorithm>
#include <new>

#include "platform/OsUserEvent.h"
#include "platform/OsUserThread.h"
#include "platform/OsUserWait.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::IMvEventPublisher;

namespace {

// Takes event records, keeps the alarms that are still raised or unconfirmed, and passes what
// happened on to the history, the publisher and the operating system's log. An alarm call finds
// its entry by key, changes it, reports it through FanOut and drops it once it is finished, with
// m_listLock held from the search to the drop. The event calls also signal m_activity, on which a
// background thread waits so that it pings when events stay away. The constructor starts that
// thread last and Cleanup stops it first, because the thread uses the two events, the wait
// function and the publisher.
const MvEventKey& KeyOf(const MvEventEntity* e) { return *reinterpret_cast<const MvEventKey*>(e); }

// Hands an event to the operation of a log (the history or the operating system's log) that
// records its category; other categories are not logged there.
template <class Log>
void LogByCategory(Log& log, MvEventLoggerCommon::EventCategory category,
                   const std::shared_ptr<MvEventEntity>& event) {
  using C = MvEventLoggerCommon::EventCategory;
  switch (category) {
    case C::MessageSent: log.LogMessageRaised(event); break;
    case C::AlarmRaised: log.LogAlarmRaised(event); break;
    case C::AlarmCleared: log.LogAlarmCleared(event); break;
    case C::AlarmDisposed: log.LogAlarmDisposed(event); break;
    case C::AlarmConfirmed: log.LogAlarmConfirmed(event); break;
    default: break;
  }
}

}  // namespace

MvEventHandler::MvEventHandler(IMvEventPublisher* publisher, IMvHistoryLogger* history,
                               IOsEventLog* osLog, WaitFn wait)
    : m_publisher(publisher), m_history(history), m_osLog(osLog), m_wait(std::move(wait)) {
  // Must be set before the thread is created below, since PingLoop calls m_wait at once. The FALSE
  // asks for a return on whichever handle is signaled first, not on both.
  if (!m_wait) {
    m_wait = [](DWORD count, const HANDLE* handles, DWORD ms) {
      return OsUserWaitForMultipleObjects(count, handles, FALSE, ms);
    };
  }
  // Comes before the first exit by exception, because Cleanup deletes this critical section
  // without a check.
  OsUserInitializeCriticalSection(&m_listLock);
  if (m_publisher) m_publisher->MvAddRef();
  if (m_history) m_history->MvAddRef();
  if (m_osLog) m_osLog->MvAddRef();
  // Both events reset themselves when a wait returns for them. PingLoop depends on this for
  // m_activity: if the event stayed set, the wait would return 0 again and again and would not
  // reach its timeout.
  m_stop = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  m_activity = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (m_stop == nullptr || m_activity == nullptr ||
      OsUserCreateThreadEx(0, PingThread, this, 0, &m_thread, nullptr, FALSE) != 0) {
    m_thread = nullptr;
    // The destructor does not run for an object whose constructor throws, so the references and
    // events taken so far are given back here. m_thread is null at this point, and Cleanup then
    // skips the stop and the wait.
    Cleanup();
    throw std::bad_alloc();
  }
}

MvEventHandler::~MvEventHandler() { Cleanup(); }

// The order matters: the thread is told to stop and waited for, up to 10000 ms, before the events
// and the publisher it uses are given up. The critical section goes last, after the list it
// guards.
void MvEventHandler::Cleanup() {
  if (m_thread) {
    OsUserSetEvent(m_stop);
    OsUserWaitForThread(m_thread, 10000);
    OsUserCloseThreadHandle(m_thread);
    m_thread = nullptr;
  }
  if (m_stop) OsUserDeleteEvent(m_stop);
  if (m_activity) OsUserDeleteEvent(m_activity);
  m_stop = m_activity = nullptr;
  m_active.clear();
  if (m_osLog) m_osLog->MvRelease();
  if (m_history) m_history->MvRelease();
  if (m_publisher) m_publisher->MvRelease();
  m_osLog = nullptr;
  m_history = nullptr;
  m_publisher = nullptr;
  OsUserDeleteCriticalSection(&m_listLock);
}

uint32_t MvEventHandler::MvAddRef() { return ++m_refCount; }

uint32_t MvEventHandler::MvRelease() {
  // The count starts at 0, so whoever creates the handler takes a reference before passing it on.
  // The result is kept in a local because the members are gone after the delete.
  uint32_t n = --m_refCount;
  if (n == 0) delete this;
  return n;
}

int32_t MvEventHandler::MvQueryInterface(const _GUID& iid, void** out) {
  if (out == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  *out = nullptr;
  if (MvEventLoggerCommon::GuidEquals(iid, IID_IMvEventHandlerPriv)) {
    *out = static_cast<IMvEventHandlerPriv*>(this);
  } else if (MvEventLoggerCommon::GuidEquals(iid, IID_IMvEventHandler)) {
    *out = static_cast<IMvEventHandler*>(this);
  } else {
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  // The caller receives a reference of its own and has to release it. The failing exits above
  // leave null in out and the count unchanged.
  MvAddRef();
  return MvEventLoggerCommon::MV_S_OK;
}

void MvEventHandler::Init(IMvEventLoggerRtProxy* proxy) { m_proxy = proxy; }

// ---- history requests ----

int32_t MvEventHandler::ClearLoggedEvents2(ICommandResponse* response, int32_t format,
                                           uint64_t length, const void* data) {
  // Null data is accepted here, unlike in the export and the filtered read, which refuse it. A
  // return of 0 means that the request was handed to the history logger and tells nothing about
  // its outcome.
  if (m_history == nullptr) return MvEventLoggerCommon::MV_E_FAIL;
  m_history->ClearLoggedEvents2(response, format, static_cast<unsigned long>(length), data);
  return 0;
}

int32_t MvEventHandler::ExportLoggedEvents(ICommandResponse* response, int32_t format,
                                           uint64_t length, const void* data) {
  if (data == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  if (m_history == nullptr) return MvEventLoggerCommon::MV_E_FAIL;
  m_history->ExportLoggedEvents(response, format, static_cast<unsigned long>(length), data);
  return 0;
}

int32_t MvEventHandler::GetLoggedEvents2(ICommandResponse* response, int32_t format,
                                         uint64_t length, const void* data) {
  if (data == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  if (m_history == nullptr) return MvEventLoggerCommon::MV_E_FAIL;
  m_history->GetLoggedEvents2(response, format, static_cast<unsigned long>(length), data);
  return 0;
}

int32_t MvEventHandler::GetLoggedEvents2(ICommandResponse* response, uint64_t count) {
  if (m_history == nullptr) return MvEventLoggerCommon::MV_E_FAIL;
  m_history->GetLoggedEvents2(response, static_cast<unsigned long>(count));
  return 0;
}

// ---- events ----

void MvEventHandler::FanOut(EventCategory category, const MvEventEntity* record) {
  // One copy is shared by the consumers, so they are independent of the list entry, which the
  // caller may erase right afterwards. The alarm calls come here with m_listLock held, which keeps
  // reports in the order of the list changes; OnNewMessage touches no list and comes without the
  // lock.
  std::shared_ptr<MvEventEntity> copy = MvEventEntityShare(record);
  if (!copy) return;
  if (m_history) LogByCategory(*m_history, category, copy);
  // The publisher gets the event whatever its category, while LogByCategory filters for the two
  // logs.
  if (m_publisher) m_publisher->NotifyListener(category, copy);
  if (m_osLog) LogByCategory(*m_osLog, category, copy);
}

// Needs m_listLock, as the returned iterator is valid just until the list changes. The first match
// in list order wins: with entries for object ids 5 and 7 that are otherwise equal, a key with
// object id 0 finds the one raised earlier.
std::vector<MvEventEntityPtr>::iterator MvEventHandler::Find(const MvEventKey& key) {
  return std::find_if(m_active.begin(), m_active.end(), [&](const MvEventEntityPtr& e) {
    return MvEventKeyMatches(KeyOf(e.get()), key);
  });
}

int32_t MvEventHandler::OnNewMessage(MvEventEntity* event) {
  if (event == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  OsUserSetEvent(m_activity);
  FanOut(MvEventLoggerCommon::MessageSent, event);
  return 0;
}

int32_t MvEventHandler::OnAlarmRaised(MvEventEntity* event) {
  if (event == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  COsUserCsGuard guard(&m_listLock);
  auto it = Find(KeyOf(event));
  // A repeated raise replaces the matching entry instead of adding a second one. The new entry
  // goes to the end of the list.
  if (it != m_active.end()) m_active.erase(it);
  MvEventEntityPtr stored(MvEventEntityCopy(event));
  // Keeps null out of the list, since Find and the sort read the key of an entry without a check.
  if (!stored) return MvEventLoggerCommon::MV_E_OUTOFMEMORY;
  m_active.push_back(std::move(stored));
  OsUserSetEvent(m_activity);
  FanOut(MvEventLoggerCommon::AlarmRaised, m_active.back().get());
  return 0;
}

int32_t MvEventHandler::OnAlarmCleared(MvEventEntity* event) {
  if (event == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  COsUserCsGuard guard(&m_listLock);
  auto it = Find(KeyOf(event));
  // An alarm that is not listed is refused before the consumers hear of it.
  if (it == m_active.end()) return MV_E_INVALIDARG;
  MvEventEntity* s = it->get();
  // Just the fields that a clear changes are taken over; the rest stays as it was stored when the
  // alarm was raised.
  s->raised = event->raised;
  s->confirmationState = event->confirmationState;
  s->timeCleared = event->timeCleared;
  OsUserSetEvent(m_activity);
  FanOut(MvEventLoggerCommon::AlarmCleared, s);
  // Erased after FanOut, because s points into the entry. An alarm still waiting for confirmation
  // stays listed with raised at 0, and OnAlarmConfirmed removes it later.
  if (s->confirmationState != MvWaitForConfirmation) m_active.erase(it);
  return 0;
}

int32_t MvEventHandler::OnAlarmConfirmed(MvEventEntity* event) {
  if (event == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  COsUserCsGuard guard(&m_listLock);
  auto it = Find(KeyOf(event));
  if (it == m_active.end()) return MV_E_INVALIDARG;
  MvEventEntity* s = it->get();
  s->confirmationState = event->confirmationState;
  s->timeConfirmed = event->timeConfirmed;
  OsUserSetEvent(m_activity);
  FanOut(MvEventLoggerCommon::AlarmConfirmed, s);
  // Tests the stored flag, not the one in the incoming event. An alarm confirmed while still
  // raised stays listed until OnAlarmCleared or a disposal ends it.
  if (s->raised == 0) m_active.erase(it);
  return 0;
}

int32_t MvEventHandler::OnDisposedActiveAlarm(MvEventEntity* event) {
  if (event == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  COsUserCsGuard guard(&m_listLock);
  auto it = Find(KeyOf(event));
  if (it == m_active.end()) return MV_E_INVALIDARG;
  MvEventEntity* s = it->get();
  s->raised = event->raised;
  s->timeDisposed = event->timeDisposed;
  // Changed before FanOut so that the copy given to the consumers carries the new state. The entry
  // is erased below whatever its state is.
  if (s->confirmationState == MvWaitForConfirmation) s->confirmationState = 4;
  OsUserSetEvent(m_activity);
  FanOut(MvEventLoggerCommon::AlarmDisposed, s);
  m_active.erase(it);
  return 0;
}

int32_t MvEventHandler::OnAlarmHandlingStarted(int64_t time) {
  {
    // The lock covers just the clearing; the history and the publisher are called after it is
    // released.
    COsUserCsGuard guard(&m_listLock);
    m_active.clear();
  }
  if (m_history) m_history->ReleaseActiveAlarms(static_cast<long>(time));
  OsUserSetEvent(m_activity);
  if (m_publisher) m_publisher->FireResetEventList(time);
  return 0;
}

std::vector<MvEventEntityPtr> MvEventHandler::GetActiveEventEntities() {
  std::vector<MvEventEntityPtr> out;
  {
    COsUserCsGuard guard(&m_listLock);
    out.reserve(m_active.size());
    for (const MvEventEntityPtr& e : m_active) {
      // Deep copies let the caller read the result without the lock. An entry that cannot be
      // copied is left out, so the result can be shorter than the list.
      MvEventEntityPtr copy(MvEventEntityCopy(e.get()));
      if (copy) out.push_back(std::move(copy));
    }
  }
  // Sorts the copies after the lock is released, and leaves m_active in the order of raising.
  std::sort(out.begin(), out.end(), [](const MvEventEntityPtr& a, const MvEventEntityPtr& b) {
    return MvEventKeyOrder(KeyOf(a.get()), KeyOf(b.get()));
  });
  return out;
}

// ---- ping thread ----

DWORD MV_MSABI MvEventHandler::PingThread(LPVOID self) {
  static_cast<MvEventHandler*>(self)->PingLoop();
  return 0;
}

void MvEventHandler::PingLoop() {
  const HANDLE handles[2] = {m_activity, m_stop};
  for (;;) {
    // Each pass starts a full idle time, so an event postpones the ping. With events at 0, 300 and
    // 600 ms the first ping comes at about 1100 ms, and the next about 500 ms later if it stays
    // quiet.
    DWORD r = m_wait(2, handles, kPingIdleMs);
    if (r == OS_WAIT_TIMEOUT) {
      // The index follows the order of handles: 0 is activity, which merely starts the next wait,
      // and 1 is the stop.
      if (m_publisher) m_publisher->SendPing();
    } else if (r == 1) {
      return;
    } else if (r != 0) {
      // A failing wait is no busy loop: wait for the stop alone, for the idle time.
      if (OsUserWaitForSingleObject(m_stop, kPingIdleMs) == 0) return;
    }
  }
}

}  // namespace MvEventLoggerUm

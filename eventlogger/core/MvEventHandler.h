// MvEventHandler: where every event of the real-time logger ends up. It keeps the list of active
// alarms (raised or waiting for confirmation), hands each event to the history logger, the
// client publisher and the optional syslog copy in that order, passes history requests on, and
// runs a thread that has the publisher ping its subscribers whenever 500 ms pass without an
// event.
//
// Alarms are found by the key matching rule (object id 0 matches any object id) with a linear
// search; GetActiveEventEntities lists them by MvEventKeyOrder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "eventlogger/base/IMvEventHandler.h"
#include "eventlogger/base/IMvEventLoggerRtProxy.h"
#include "eventlogger/base/IMvEventPublisher.h"
#include "eventlogger/history/IMvHistoryLogger.h"
#include "eventlogger/core/IOsEventLog.h"
#include "platform/OsUserBase.h"

namespace MvEventLoggerUm {

class MvEventHandler : public IMvEventHandlerPriv {
 public:
  // The wait of the ping thread: (count, handles, milliseconds) -> index, 258 or failure. Tests
  // pass a wait on a clock of their own.
  using WaitFn = std::function<DWORD(DWORD, const HANDLE*, DWORD)>;
  static constexpr DWORD kPingIdleMs = 500;

  // Any consumer may be null. Raises std::bad_alloc when the events or the thread cannot be had.
  MvEventHandler(MvEventLoggerCommon::IMvEventPublisher* publisher, IMvHistoryLogger* history,
                 IOsEventLog* osLog, WaitFn wait = nullptr);
  ~MvEventHandler() override;
  MvEventHandler(const MvEventHandler&) = delete;
  MvEventHandler& operator=(const MvEventHandler&) = delete;

  uint32_t MvAddRef() override;
  int32_t MvQueryInterface(const _GUID& iid, void** out) override;
  uint32_t MvRelease() override;

  std::vector<MvEventEntityPtr> GetActiveEventEntities() override;
  int32_t ClearLoggedEvents2(ICommandResponse* response, int32_t format, uint64_t length,
                             const void* data) override;
  int32_t ExportLoggedEvents(ICommandResponse* response, int32_t format, uint64_t length,
                             const void* data) override;
  int32_t GetLoggedEvents2(ICommandResponse* response, int32_t format, uint64_t length,
                           const void* data) override;
  int32_t GetLoggedEvents2(ICommandResponse* response, uint64_t count) override;

  void Init(IMvEventLoggerRtProxy* proxy) override;
  int32_t OnAlarmHandlingStarted(int64_t time) override;
  int32_t OnNewMessage(MvEventEntity* event) override;
  int32_t OnAlarmRaised(MvEventEntity* event) override;
  int32_t OnAlarmCleared(MvEventEntity* event) override;
  int32_t OnDisposedActiveAlarm(MvEventEntity* event) override;
  int32_t OnAlarmConfirmed(MvEventEntity* event) override;

 private:
  using EventCategory = MvEventLoggerCommon::EventCategory;

  // Hands one shared copy of the record to the three consumers, in their order.
  void FanOut(EventCategory category, const MvEventEntity* record);
  // The stored alarm that matches the key, or the end.
  std::vector<MvEventEntityPtr>::iterator Find(const MvEventKey& key);
  // Ends the thread and releases what the constructor took.
  void Cleanup();
  static DWORD MV_MSABI PingThread(LPVOID self);
  void PingLoop();

  std::atomic<uint32_t> m_refCount{0};
  OS_USER_CRITICAL_SECTION m_listLock;  // guards m_active
  std::vector<MvEventEntityPtr> m_active;
  MvEventLoggerCommon::IMvEventPublisher* m_publisher;
  IMvHistoryLogger* m_history;
  IOsEventLog* m_osLog;
  IMvEventLoggerRtProxy* m_proxy = nullptr;
  WaitFn m_wait;
  HANDLE m_thread = nullptr;
  HANDLE m_activity = nullptr;
  HANDLE m_stop = nullptr;
};

}  // namespace MvEventLoggerUm

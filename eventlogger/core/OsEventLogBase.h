// OsEventLogBase: the base of the event logger's copy of events to the operating system's log.
// It reads the copy's settings once (language, minimum severity, which kinds of events), filters
// events by kind and severity, and queues them, so that the event handler never waits for text
// formatting or for the log itself. A backend implements LogEvent, which the queue's worker
// calls for each event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "eventlogger/base/IMvEventPublisher.h"
#include "eventlogger/base/IMvInternalLogger.h"
#include "eventlogger/base/JobQueueGeneric.h"
#include "eventlogger/base/MvFormatterInterfaces.h"
#include "eventlogger/core/IOsEventLog.h"
#include "eventlogger/core/IRegistryAccess.h"

namespace MvEventLoggerUm {

struct EventLogNotificationItem {
  MvEventLoggerCommon::EventCategory category;
  std::shared_ptr<MvEventEntity> event;
};

class OsEventLogBase
    : public MvEventLoggerCommon::MvSingleInterfaceObject<IOsEventLog, IID_IOsEventLog> {
 public:
  static constexpr uint64_t kQueueCapacity = 2048;

  // What the event's source table names; a later entry of a kind overrides an earlier one.
  struct SourceInfo {
    std::string name;
    bool hasName = false;
    uint32_t id = 0;
    bool hasId = false;
    _GUID guid{};
    bool hasGuid = false;
  };

  void LogMessageRaised(std::shared_ptr<MvEventEntity> event) override;
  void LogAlarmRaised(std::shared_ptr<MvEventEntity> event) override;
  void LogAlarmCleared(std::shared_ptr<MvEventEntity> event) override;
  void LogAlarmConfirmed(std::shared_ptr<MvEventEntity> event) override;
  void LogAlarmDisposed(std::shared_ptr<MvEventEntity> event) override;

  virtual void LogEvent(MvEventLoggerCommon::EventCategory category,
                        const MvEventEntity* event) const = 0;

  static SourceInfo GetSourceInfo(const MvEventEntity* event);
  // The language of the process locale: its LCID, or 1033 when it has none.
  static uint32_t ProcessLcid();

  uint32_t Lcid() const { return m_lcid; }
  uint16_t MinLevel() const { return m_minLevel; }
  bool MessagesEnabled() const { return m_messages; }
  bool AlarmsEnabled() const { return m_alarms; }
  // True when the worker is idle or becomes idle within the time given.
  bool WaitFinished(uint32_t milliseconds) {
    return m_queue && m_queue->WaitFinished(milliseconds);
  }

 protected:
  OsEventLogBase(MvEventLoggerCommon::IMvInternalLogger* logger,
                 MvEventLoggerCommon::IMvFormatter* formatter, IRegistryAccess* settings);
  ~OsEventLogBase() override;
  // The queue is started by the backend once it is complete, and stopped by it first.
  void StartQueue();
  void StopQueue();

  void Enqueue(std::shared_ptr<MvEventEntity> event, MvEventLoggerCommon::EventCategory category);

  MvEventLoggerCommon::IMvFormatter* m_formatter;
  MvEventLoggerCommon::IMvInternalLogger* m_logger;

 private:
  void Consume(std::deque<EventLogNotificationItem> batch);

  uint32_t m_lcid = 1033;
  uint16_t m_minLevel = 0;
  bool m_messages = true;
  bool m_alarms = true;
  std::unique_ptr<MvEventLoggerCommon::JobQueueGeneric<EventLogNotificationItem>> m_queue;
};

}  // namespace MvEventLoggerUm

// The OS log copy's settings, filter and queue.
#include "eventlogger/core/OsEventLogBase.h"

#include <clocale>
#include <cstring>

#include "eventlogger/texts/LocaleHelper.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::EventCategory;

// Filters events and hands them to a worker that drives the backend. The Log methods pick by kind
// and pass the event to Enqueue, which applies the severity threshold; Consume later runs on the
// queue's worker and calls LogEvent per item. The settings are read in the constructor only. An
// event that arrives while no queue exists is dropped without a report.
uint32_t OsEventLogBase::ProcessLcid() {
  // A null locale argument only asks for the current locale; nothing is changed.
  const char* name = std::setlocale(LC_ALL, nullptr);
  if (name == nullptr || *name == 0) return 1033;
  return static_cast<uint32_t>(MvEventLoggerCommon::LocaleHelper::locale_to_lcid(name));
}

// The settings object is used only during construction, so no reference to it is taken. Without
// one, the member defaults stay: level 0, messages and alarms both on.
OsEventLogBase::OsEventLogBase(MvEventLoggerCommon::IMvInternalLogger* logger,
                               MvEventLoggerCommon::IMvFormatter* formatter,
                               IRegistryAccess* settings)
    : m_formatter(formatter), m_logger(logger) {
  if (m_formatter) m_formatter->MvAddRef();
  if (m_logger) m_logger->MvAddRef();
  uint32_t lcid = 0;
  if (settings) {
    lcid = settings->GetOsEventLogLocaleId();
    uint32_t level = settings->GetOsEventLogMinLogLevel();
    // Capped before the cast to 16 bits: 7 becomes 4, and 65536 also becomes 4 instead of wrapping
    // to 0.
    m_minLevel = static_cast<uint16_t>(level >= 4 ? 4 : level);
    uint32_t types = settings->GetOsEventLogTypesSupported();
    // Bit 0 enables messages and bit 1 alarms: 3 gives both, 2 alarms alone, 0 neither.
    m_messages = (types & 1) != 0;
    m_alarms = (types & 2) != 0;
  }
  m_lcid = lcid != 0 ? lcid : ProcessLcid();
}

OsEventLogBase::~OsEventLogBase() {
  // Must come before the releases, because Consume uses the formatter on the worker. A second stop
  // after the backend's own does nothing.
  StopQueue();
  if (m_logger) m_logger->MvRelease();
  if (m_formatter) m_formatter->MvRelease();
}

void OsEventLogBase::StartQueue() {
  m_queue = std::make_unique<MvEventLoggerCommon::JobQueueGeneric<EventLogNotificationItem>>(
      [this](std::deque<EventLogNotificationItem> batch) { Consume(std::move(batch)); },
      kQueueCapacity);
}

void OsEventLogBase::StopQueue() { m_queue.reset(); }

void OsEventLogBase::LogMessageRaised(std::shared_ptr<MvEventEntity> event) {
  if (m_messages) Enqueue(std::move(event), MvEventLoggerCommon::MessageSent);
}
void OsEventLogBase::LogAlarmRaised(std::shared_ptr<MvEventEntity> event) {
  if (m_alarms) Enqueue(std::move(event), MvEventLoggerCommon::AlarmRaised);
}
void OsEventLogBase::LogAlarmCleared(std::shared_ptr<MvEventEntity> event) {
  if (m_alarms) Enqueue(std::move(event), MvEventLoggerCommon::AlarmCleared);
}
void OsEventLogBase::LogAlarmConfirmed(std::shared_ptr<MvEventEntity> event) {
  if (m_alarms) Enqueue(std::move(event), MvEventLoggerCommon::AlarmConfirmed);
}
void OsEventLogBase::LogAlarmDisposed(std::shared_ptr<MvEventEntity> event) {
  if (m_alarms) Enqueue(std::move(event), MvEventLoggerCommon::AlarmDisposed);
}

void OsEventLogBase::Enqueue(std::shared_ptr<MvEventEntity> event, EventCategory category) {
  if (!event || !m_queue) return;
  // With level 2, severity 1 is dropped and 2 passes. The severity has to be read here, before the
  // event is moved into the item.
  if (event->severity < static_cast<int16_t>(m_minLevel)) return;
  if (!m_queue->Enqueue(EventLogNotificationItem{category, std::move(event)}) && m_logger)
    m_logger->Error("Failed to enqueue event log notification");
}

void OsEventLogBase::Consume(std::deque<EventLogNotificationItem> batch) {
  if (m_formatter == nullptr) return;
  for (const EventLogNotificationItem& item : batch) LogEvent(item.category, item.event.get());
}

OsEventLogBase::SourceInfo OsEventLogBase::GetSourceInfo(const MvEventEntity* event) {
  SourceInfo info;
  if (event == nullptr) return info;
  const auto* b = reinterpret_cast<const uint8_t*>(event);
  uint64_t size = MvEventEntity::RecordSize(*event);
  const MvSerializedSourceInfo& s = event->sourceInfo;
  for (uint64_t i = 0; i < s.count; ++i) {
    uint64_t at = uint64_t{s.offset} + i * sizeof(MvSerializedSourceEntry);
    // Offsets count from the start of the record and grow with each entry, so the first entry that
    // does not fit ends the walk. The 64-bit sums cannot wrap.
    if (at + sizeof(MvSerializedSourceEntry) > size) break;
    MvSerializedSourceEntry e;
    std::memcpy(&e, b + at, sizeof(e));
    // Each kind is one exact value whose bytes must lie inside the record.
    if (uint64_t{e.offset} + e.length > size) continue;
    const uint8_t* v = b + e.offset;
    if (e.kind == MvSourceName && e.length != 0) {
      // The name ends at its first NUL or at the stated length, so it needs no terminator.
      info.name.assign(reinterpret_cast<const char*>(v),
                       strnlen(reinterpret_cast<const char*>(v), e.length));
      info.hasName = true;
    } else if (e.kind == MvSourceId && e.length >= 4) {
      std::memcpy(&info.id, v, 4);
      info.hasId = true;
    } else if (e.kind == MvSourceGuid && e.length >= sizeof(_GUID)) {
      std::memcpy(&info.guid, v, sizeof(_GUID));
      info.hasGuid = true;
    }
  }
  return info;
}

}  // namespace MvEventLoggerUm

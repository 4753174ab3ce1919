// The syslog backend of the OS log copy: one line per event through the daemon's syslog.
#include "eventlogger/core/SyslogEventLog.h"

#include "eventlogger/base/MvEventKey.h"
#include "eventlogger/base/StringHelpers.h"
#include "eventlogger/texts/TimeConversions.h"
#include "sysutil/syslog/MvLogSyslog.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::EventCategory;

namespace {

// Turns each queued event into one line of text and passes it to syslog. The base class's worker
// calls LogEvent, which has BuildPayload assemble the line from the source table, the time and the
// formatted message, then sends it with a priority taken from the severity. The static helpers map
// category and severity and hold no state. Fields with an empty value are left out of the line.
void AddField(std::string& line, const char* name, const std::string& value) {
  if (value.empty()) return;
  line += " | ";
  line += name;
  line += "=";
  line += value;
}

bool IsEventCategory(EventCategory c) {
  // A range test that depends on the numeric order of the enumerators; a category outside it gets
  // no timestamp.
  return c >= MvEventLoggerCommon::MessageSent && c <= MvEventLoggerCommon::AlarmConfirmed;
}

}  // namespace

SyslogEventLog::SyslogEventLog(MvEventLoggerCommon::IMvInternalLogger* logger,
                               MvEventLoggerCommon::IMvFormatter* formatter,
                               IRegistryAccess* settings)
    : OsEventLogBase(logger, formatter, settings) {
  // Comes last because the worker may call LogEvent as soon as the queue runs.
  StartQueue();
}

// The worker calls LogEvent of this class: it stops while the object is still whole.
SyslogEventLog::~SyslogEventLog() { StopQueue(); }

const char* SyslogEventLog::CategoryName(EventCategory category) {
  switch (category) {
    case MvEventLoggerCommon::MessageSent: return "MessageSent";
    case MvEventLoggerCommon::AlarmRaised: return "AlarmRaised";
    case MvEventLoggerCommon::AlarmCleared:
    // A disposed alarm is reported as cleared, and GetTimestamp matches this by using its clearing
    // time.
    case MvEventLoggerCommon::AlarmDisposed: return "AlarmCleared";
    case MvEventLoggerCommon::AlarmConfirmed: return "AlarmConfirmed";
    default: return "Unknown";
  }
}

// Syslog counts downwards, a lower number being more urgent. An unlisted severity gets 5, between
// info (6) and warning (4).
int SyslogEventLog::SeverityToPriority(int16_t severity) {
  switch (severity) {
    case MvSeverityVerbose: return 7;
    case MvSeverityInfo: return 6;
    case MvSeverityWarning: return 4;
    case MvSeverityError: return 3;
    case MvSeverityCritical: return 2;
    default: return 5;
  }
}

// The event must not be null. A result of 0 makes BuildPayload omit the timestamp.
uint64_t SyslogEventLog::GetTimestamp(EventCategory category, const MvEventEntity* event) {
  switch (category) {
    case MvEventLoggerCommon::MessageSent:
    case MvEventLoggerCommon::AlarmRaised: return event->timeRaised;
    case MvEventLoggerCommon::AlarmCleared:
    case MvEventLoggerCommon::AlarmDisposed: return event->timeCleared;
    case MvEventLoggerCommon::AlarmConfirmed: return event->timeConfirmed;
    default: return 0;
  }
}

// For AlarmRaised, source "Pump" and text "Too hot" the result is "AlarmRaised | Pump : Too hot".
// The source name is used untranslated here, unlike in the Source field.
std::string SyslogEventLog::BuildMessage(EventCategory category, const SourceInfo& source,
                                         const std::string& text) {
  std::string m;
  if (category >= MvEventLoggerCommon::AlarmRaised &&
      category <= MvEventLoggerCommon::AlarmConfirmed) {
    m += CategoryName(category);
    m += " | ";
  }
  if (source.hasName) {
    m += source.name;
    m += " : ";
  }
  m += text;
  return m;
}

// Relies on LogEvent having checked the event and the formatter for null. Two languages can meet
// in one line: source and timestamp follow the process locale, the message text the configured
// Lcid().
std::string SyslogEventLog::BuildPayload(EventCategory category, const MvEventEntity* event) const {
  std::string line = "MvEventLogger: ";
  line += CategoryName(category);
  SourceInfo source = GetSourceInfo(event);
  uint32_t processLcid = ProcessLcid();
  if (source.hasName) {
    std::string translated = m_formatter->GetTranslation(source.name, processLcid);
    // Without a translation the original name is shown.
    AddField(line, "Source", translated.empty() ? source.name : translated);
  } else if (source.hasId) {
    // The id stands in only when there is no name; the GUID below is added independently of both.
    AddField(line, "SourceId", std::to_string(source.id));
  }
  if (source.hasGuid) {
    AddField(line, "SourceGuid",
             MvEventLoggerCommon::StringHelpers::GuidToString(
                 source.guid, MvEventLoggerCommon::StringHelpers::Upper));
  }
  uint64_t time = IsEventCategory(category) ? GetTimestamp(category, event) : 0;
  if (time != 0) {
    char text[64];
    MvEventLoggerCommon::TimeConversions::FiletimeToLocalizedTime(
        time, true, 3, static_cast<int32_t>(processLcid), text, sizeof(text));
    AddField(line, "Timestamp", text);
  }
  MvEventKey key{event->eventClass, event->eventId, event->objectId};
  std::string text = m_formatter->GetMessageString(key, event->arguments, event,
                                                   MvEventEntity::RecordSize(*event), Lcid());
  AddField(line, "Message", BuildMessage(category, source, text));
  return line;
}

void SyslogEventLog::LogEvent(EventCategory category, const MvEventEntity* event) const {
  if (event == nullptr || m_formatter == nullptr) return;
  std::string line = BuildPayload(category, event);
  // The line goes in as an argument, not as the format, so a percent sign in an event text such as
  // "50% full" is printed as it is.
  mv_log_syslog(SeverityToPriority(event->severity), "%s", line.c_str());
}

}  // namespace MvEventLoggerUm

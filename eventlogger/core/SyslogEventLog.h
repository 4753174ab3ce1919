// SyslogEventLog: the event logger's copy of events to syslog. Each event becomes one line
// "MvEventLogger: <category> | Source=... | SourceGuid=... | Timestamp=... | Message=...",
// written through the daemon's syslog function with a priority from the event's severity.
#pragma once

#include <string>

#include "eventlogger/core/OsEventLogBase.h"

namespace MvEventLoggerUm {

class SyslogEventLog : public OsEventLogBase {
 public:
  SyslogEventLog(MvEventLoggerCommon::IMvInternalLogger* logger,
                 MvEventLoggerCommon::IMvFormatter* formatter, IRegistryAccess* settings);
  ~SyslogEventLog() override;

  void LogEvent(MvEventLoggerCommon::EventCategory category,
                const MvEventEntity* event) const override;

  std::string BuildPayload(MvEventLoggerCommon::EventCategory category,
                           const MvEventEntity* event) const;
  static std::string BuildMessage(MvEventLoggerCommon::EventCategory category,
                                  const SourceInfo& source, const std::string& text);
  static uint64_t GetTimestamp(MvEventLoggerCommon::EventCategory category,
                               const MvEventEntity* event);
  static int SeverityToPriority(int16_t severity);
  static const char* CategoryName(MvEventLoggerCommon::EventCategory category);
};

}  // namespace MvEventLoggerUm

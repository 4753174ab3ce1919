// The copy of events to the operating system's log, as the event handler feeds it.
#pragma once

#include <memory>

#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerUm {

inline constexpr _GUID IID_IOsEventLog{
    0xba7cb998, 0xcf7f, 0x47ef, {0x8b, 0x52, 0x3f, 0x8d, 0x82, 0xb7, 0xc8, 0x2e}};

class IOsEventLog : public MvEventLoggerCommon::IMvUnknown {
 public:
  virtual void LogMessageRaised(std::shared_ptr<MvEventEntity> event) = 0;
  virtual void LogAlarmRaised(std::shared_ptr<MvEventEntity> event) = 0;
  virtual void LogAlarmCleared(std::shared_ptr<MvEventEntity> event) = 0;
  virtual void LogAlarmConfirmed(std::shared_ptr<MvEventEntity> event) = 0;
  virtual void LogAlarmDisposed(std::shared_ptr<MvEventEntity> event) = 0;
  virtual ~IOsEventLog() = default;
};

}  // namespace MvEventLoggerUm

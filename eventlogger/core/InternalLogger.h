// InternalLogger: the report sink of the logger components. The event logger writes no
// diagnostics of its own in this system: every report is discarded.
#pragma once

#include <atomic>

#include "eventlogger/base/IMvInternalLogger.h"

namespace MvEventLoggerUm {

class InternalLogger
    : public MvEventLoggerCommon::MvSingleInterfaceObject<
          MvEventLoggerCommon::IMvInternalLogger, MvEventLoggerCommon::IID_IMvInternalLogger> {
 public:
  void LogEvent(uint16_t, uint32_t, const char*, va_list) override {}
};

}  // namespace MvEventLoggerUm

// The diagnostic report sink of the event-logger components. The history logger reports its
// database errors and warnings here; the logger assembly decides where they go.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerCommon {

inline constexpr _GUID IID_IMvInternalLogger{
    0x5ab0adc9, 0x0d1a, 0x47d6, {0xa6, 0xec, 0x7b, 0xbe, 0xc2, 0xc3, 0x7a, 0xde}};

class IMvInternalLogger : public IMvUnknown {
 public:
  // type: 1 error, 2 warning, 4 information.
  virtual void LogEvent(uint16_t type, uint32_t code, const char* format, va_list args) = 0;
  virtual ~IMvInternalLogger() = default;

  void Error(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    LogEvent(1, 1000, format, args);
    va_end(args);
  }
  void Warning(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    LogEvent(2, 1000, format, args);
    va_end(args);
  }
};

}  // namespace MvEventLoggerCommon

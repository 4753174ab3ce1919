// The event sink of the system service as its ADS server parts see it: the boot configuration
// loader, the init-command runner and the logger server report through it. The system service
// forwards both calls to its event log; tests record them.
#pragma once

#include <cstdint>

class ISysEventSink {
 public:
  // Types 1 error, 2 warning, 4 information; 17 is an error with flag 0x10. Texts may be null.
  virtual void LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                        const char* text3) = 0;
  // The same sink, written only while verbose logging is on.
  virtual void VerboseLogEvent(uint16_t type, uint32_t eventId, const char* text1,
                               const char* text2, const char* text3) = 0;

 protected:
  ~ISysEventSink() = default;
};

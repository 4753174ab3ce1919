// The link to the real-time event logger (AMS port 131) as the rest of the logger uses it:
// confirm and clear alarms, send messages and ADS log messages, and relay client requests whose
// answers come back through an ICommandResponse.
#pragma once

#include <cstdint>

#include "eventlogger/base/ICommandResponse.h"
#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/base/MvEventKey.h"
#include "eventlogger/base/MvUnknown.h"

struct AdsLogHeader;

namespace MvEventLoggerUm {

inline constexpr _GUID IID_IMvEventLoggerRtProxy{
    0x2166fd81, 0x6431, 0x4d5a, {0x81, 0x9d, 0x8c, 0x5e, 0xe0, 0x76, 0x74, 0x87}};

// Command of a logger record (the u16 at byte 4 of the record head).
using MvEventLoggerCommand = uint16_t;

class IMvEventLoggerRtProxy : public MvEventLoggerCommon::IMvUnknown {
 public:
  using ICommandResponse = MvEventLoggerCommon::ICommandResponse;
  virtual int32_t ConfirmAllAlarms() = 0;
  virtual int32_t ConfirmAlarm(MvEventKey* key) = 0;
  virtual int32_t ClearAllAlarms(bool flag) = 0;
  virtual int32_t SendMessage(MvEventEntity* event) = 0;
  virtual int32_t AdsLogMessage(uint16_t port, const AdsLogHeader* message, uint32_t length) = 0;
  virtual int32_t ReadWrite(ICommandResponse* response, MvEventLoggerCommand command,
                            int32_t format, uint64_t length, const void* data) = 0;
  virtual int32_t Write(ICommandResponse* response, MvEventLoggerCommand command, int32_t format,
                        uint64_t length, const void* data) = 0;
  virtual ~IMvEventLoggerRtProxy() = default;
};

}  // namespace MvEventLoggerUm

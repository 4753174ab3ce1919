// The event handler as its users see it: the publisher reads the active alarms and passes
// history requests (IMvEventHandler); the real-time endpoint delivers messages and alarm changes
// (IMvEventHandlerPriv).
#pragma once

#include <cstdint>
#include <vector>

#include "eventlogger/base/ICommandResponse.h"
#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerUm {

class IMvEventLoggerRtProxy;

inline constexpr _GUID IID_IMvEventHandler{
    0x0f702663, 0x6c5d, 0x42b4, {0xa0, 0x00, 0xbc, 0x34, 0x13, 0x2c, 0xd7, 0x13}};
inline constexpr _GUID IID_IMvEventHandlerPriv{
    0x3f66c4dd, 0x461f, 0x49e1, {0xbd, 0x04, 0x7e, 0xf0, 0x4c, 0xa1, 0xe1, 0x01}};

// Results of the handler beyond the common ones.
constexpr int32_t MV_E_INVALIDARG = static_cast<int32_t>(0x80070057);  // unknown alarm key

class IMvEventHandler : public MvEventLoggerCommon::IMvUnknown {
 public:
  using ICommandResponse = MvEventLoggerCommon::ICommandResponse;
  // Copies of the active alarms, in key order.
  virtual std::vector<MvEventEntityPtr> GetActiveEventEntities() = 0;
  virtual int32_t ClearLoggedEvents2(ICommandResponse* response, int32_t format, uint64_t length,
                                     const void* data) = 0;
  virtual int32_t ExportLoggedEvents(ICommandResponse* response, int32_t format, uint64_t length,
                                     const void* data) = 0;
  virtual int32_t GetLoggedEvents2(ICommandResponse* response, int32_t format, uint64_t length,
                                   const void* data) = 0;
  virtual int32_t GetLoggedEvents2(ICommandResponse* response, uint64_t count) = 0;
};

class IMvEventHandlerPriv : public IMvEventHandler {
 public:
  virtual void Init(IMvEventLoggerRtProxy* proxy) = 0;
  virtual int32_t OnAlarmHandlingStarted(int64_t time) = 0;
  // The records are checked and aligned; the handler copies what it keeps.
  virtual int32_t OnNewMessage(MvEventEntity* event) = 0;
  virtual int32_t OnAlarmRaised(MvEventEntity* event) = 0;
  virtual int32_t OnAlarmCleared(MvEventEntity* event) = 0;
  virtual int32_t OnDisposedActiveAlarm(MvEventEntity* event) = 0;
  virtual int32_t OnAlarmConfirmed(MvEventEntity* event) = 0;
  virtual ~IMvEventHandlerPriv() = default;
};

}  // namespace MvEventLoggerUm

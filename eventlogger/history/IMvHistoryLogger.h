// The history logger's interface: the event handler hands it every message and alarm change,
// the client publisher passes history requests on, and the service releases the database file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "eventlogger/base/ICommandResponse.h"
#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerUm {

inline constexpr _GUID IID_IMvHistoryLogger{
    0x4c6b8be2, 0xa414, 0x4c13, {0x8e, 0x58, 0xc9, 0x7c, 0x3a, 0xca, 0xac, 0x91}};

// The format of a request body: 1 JSON, any other value the binary key/value stream.
using MvEventLoggerDataFormat = int32_t;

class IMvHistoryLogger : public MvEventLoggerCommon::IMvUnknown {
 public:
  using ICommandResponse = MvEventLoggerCommon::ICommandResponse;

  virtual void LogMessageRaised(std::shared_ptr<MvEventEntity> event) = 0;
  virtual void LogAlarmRaised(std::shared_ptr<MvEventEntity> event) = 0;
  virtual void LogAlarmCleared(std::shared_ptr<MvEventEntity> event) = 0;
  virtual void LogAlarmConfirmed(std::shared_ptr<MvEventEntity> event) = 0;
  virtual void LogAlarmDisposed(std::shared_ptr<MvEventEntity> event) = 0;
  virtual void ClearLoggedEvents2(ICommandResponse* response, MvEventLoggerDataFormat format,
                                  unsigned long length, const void* data) = 0;
  virtual void ExportLoggedEvents(ICommandResponse* response, MvEventLoggerDataFormat format,
                                  unsigned long length, const void* data) = 0;
  virtual void GetLoggedEvents2(ICommandResponse* response, MvEventLoggerDataFormat format,
                                unsigned long length, const void* data) = 0;
  virtual void GetLoggedEvents2(ICommandResponse* response, unsigned long count) = 0;
  virtual std::vector<_GUID> GetLoggedEventClasses() = 0;
  // 1 when the release job was queued, 0 when the queue was full.
  virtual int32_t ReleaseActiveAlarms(long time) = 0;
  virtual int32_t ReleaseDatabase() = 0;
  virtual uint32_t GetLastUniqueId() = 0;
  virtual ~IMvHistoryLogger() = default;
};

}  // namespace MvEventLoggerUm

// The broadcast side of the client publisher: the event handler fans every event out to the
// subscribers, resets their alarm lists and pings them; the history tells them that the
// database was cleared, reduced or created.
#pragma once

#include <cstdint>
#include <memory>

#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerCommon {

// The category of an event; 1 to 5 are also the CategoryId values of the history database.
enum EventCategory : int32_t {
  MessageSent = 1,
  AlarmRaised = 2,
  AlarmCleared = 3,
  AlarmDisposed = 4,
  AlarmConfirmed = 5,
  ExportEvents = 7,
  GetLoggedEvents = 8,
};

enum DatabaseChangeReason : int32_t {
  DatabaseCleared = 1,
  DatabaseReduced = 2,
  DatabaseCreated = 3
};

inline constexpr _GUID IID_IMvEventPublisher{
    0xc8e95acf, 0xaa63, 0x4b43, {0x91, 0x9d, 0x03, 0x34, 0xe8, 0x54, 0x1e, 0xe4}};

class IMvEventPublisher : public IMvUnknown {
 public:
  virtual void NotifyListener(EventCategory category, std::shared_ptr<MvEventEntity> event) = 0;
  virtual void NotifyDatabaseChanged(DatabaseChangeReason reason) = 0;
  virtual void FireResetEventList(int64_t time) = 0;
  virtual void NotifyTranslationsChanged(bool changed) = 0;
  virtual void NotifyShutdown() = 0;
  virtual void SendPing() = 0;
  virtual ~IMvEventPublisher() = default;
};

}  // namespace MvEventLoggerCommon

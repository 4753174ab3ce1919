// The broadcast side of the client publisher as the history logger sees it: the history tells
// its clients that the database was cleared, reduced or created.
#pragma once

#include <cstdint>
#include <memory>

#include "eventlogger/MvEventEntity.h"
#include "eventlogger/MvUnknown.h"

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

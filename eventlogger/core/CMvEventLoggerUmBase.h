// The system service's handle of the event logger. The service creates the logger once at
// start-up with CreateMvEventLogger, starts and ends its AMS communication, enables its ports at
// every system start and disables them at every stop, asks it to release its history database,
// and deletes it at shutdown. Results are HRESULT-style: 0 success, negative failure.
#pragma once

#include <cstdint>

class CMvEventLoggerUmBase {
 public:
  virtual ~CMvEventLoggerUmBase() = default;
  // Sets started to 1 when both ports (130 and 132) are connected, else 0; returns 0.
  virtual int32_t IsCommunicationStarted(int& started) = 0;
  // Connects both ports; 0, or 0x80004005 when either could not be connected (a later call
  // tries again).
  virtual int32_t StartCommunication() = 0;
  virtual int32_t EndCommunication() = 0;
  // Sends an ADS log message as a message event to the real-time logger.
  virtual int32_t AdsLogMessage(uint16_t port, void* data, uint32_t length) = 0;
  // Gives up the history database file until the next event; 0x80004005 without history.
  virtual int32_t ReleaseDatabase() = 0;
  // Enables both ports and sends what they queued while disabled.
  virtual int32_t EnableAmsPorts() = 0;
  virtual int32_t DisableAmsPorts() = 0;
};

// Builds the event logger; 0, or 0x80004005 when it cannot be built. The caller owns the object
// and deletes it.
int32_t CreateMvEventLogger(CMvEventLoggerUmBase** out);

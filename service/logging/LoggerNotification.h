// CLoggerNotification: a blocking ADS client on a new dynamic port that subscribes to the logger
// server (port 100 of the own NetId) for the messages of every sender port while one phase of
// init commands runs, and turns each published TSysLogRecord into one line of the collected
// logger text. The subscription is removed when the client is destroyed.
#pragma once

#include "ams/ads/AdsSync.h"
#include "service/logging/SysLoggerText.h"

class CLoggerNotification final : public CAdsSync, public CAdsNotificationClient2 {
 public:
  // Connects, when connect is not 0, and subscribes; a failed subscription leaves the handle 0.
  CLoggerNotification(CSysLoggerText* collected, uint16_t port, int connect, const char* name);
  ~CLoggerNotification() override;

  void OnAdsDeviceNotification(const AmsAddr_* source, AdsNotificationHeader* sample,
                               uint64_t user) override;

  uint32_t Handle() const { return m_handle; }
  // The line a record gives; false for a sample too short to be a record.
  static bool FormatLine(const uint8_t* data, uint32_t size, std::string& line);

 private:
  AmsAddr_ m_target{};
  CSysLoggerText* m_collected;
  uint32_t m_handle = 0;
  uint64_t m_user = 0;
};

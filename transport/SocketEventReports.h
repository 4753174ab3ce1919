// Socket-event reports of the connection owner: printf-style ADS log messages that the sockets
// and the route side send through their owner to the logger port (AMS port 100 of the own
// NetId), with repeats of one event code for one peer address suppressed for 20000 ms and
// reports above the owner's report level dropped. The owner embeds one CSocketEventReports,
// hands it its AMS port, and forwards its ReportLog, ReportLogV and AdsLogMessage to it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>

#include "ams/ads/AdsLog.h"
#include "ams/ports/AmsPort.h"
#include "platform/OsUser.h"

class CTcpSocket;

constexpr uint32_t MV_REPORT_SUPPRESS_MS = 20000;
constexpr uint16_t MV_LOGGER_PORT = 100;

class CSocketEventReports : public CAdsLog {
 public:
  // port: the owner's AMS port through which the messages leave (may be connected later).
  explicit CSocketEventReports(CAmsPort* port);
  ~CSocketEventReports() override;
  CSocketEventReports(const CSocketEventReports&) = delete;
  CSocketEventReports& operator=(const CSocketEventReports&) = delete;

  uint32_t ReportLog(CTcpSocket* socket, int64_t code, uint32_t level, uint32_t flags,
                     const char* format, ...);
  uint32_t ReportLog(uint32_t level, uint32_t flags, const char* format, ...);
  uint32_t ReportLogV(CTcpSocket* socket, int64_t code, uint32_t level, uint32_t flags,
                      const char* format, va_list args);
  int AdsLogMessage(CAdsLogMessage& message) override;
  const char* AdsGetDeviceName() override { return GetDeviceName(); }
  const char* GetDeviceName() { return "CTcpSocketOwner"; }

  uint32_t GetReportLevel() const { return m_level; }
  void SetReportLevel(uint32_t level) { m_level = level; }
  // Empties the suppression list (at every stop and reload of the routes).
  void ClearReportList();
  size_t ReportListSize();

  // The clock of the suppression list (OsUserGetTickCount unless a test sets another).
  void SetTickSource(DWORD (*tick)()) { m_tick = tick ? tick : OsUserGetTickCount; }

 private:
  struct Entry {
    DWORD tick;
    uint8_t key[16];
    int64_t code;
  };
  // True when the report is to be suppressed.
  bool Throttle(CTcpSocket* socket, int64_t code);

  CAmsPort* m_port;
  uint32_t m_level = 3;
  OS_USER_CRITICAL_SECTION m_listLock;  // guards m_list
  std::deque<Entry> m_list;
  DWORD (*m_tick)() = OsUserGetTickCount;
};

// The event sink of the service object: events go through the service event log to syslog and,
// as ADS log messages, to the logger server on AMS port 100 of the own NetId.
#include "service/logging/SysLog.h"
#include "service/daemon/SysServ.h"

int CSysServiceImpl::LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                              const char* text3) {
  m_eventLog.LogEvent(type, eventId, text1, text2, text3);
  return 0;
}

int CSysServiceImpl::VerboseLogEvent(uint16_t type, uint32_t eventId, const char* text1,
                                     const char* text2, const char* text3) {
  m_eventLog.VerboseLogEvent(type, eventId, text1, text2, text3);
  return 0;
}

const char* CSysServiceImpl::GetTargetPlatformName() {
  return CSysEventLog::GetTargetPlatformName(m_sysState.nPlatform);
}

bool CSysServiceImpl::EventLogCopyAvailable() {
  std::lock_guard<std::mutex> g(m_sysLogLock);
  return m_pSysLog != nullptr && m_pSysLog->AmsPortConnected();
}

int64_t CSysServiceImpl::EventLogTime() { return AdsGetTime(); }

void CSysServiceImpl::EventLogSend(CAdsLogMessage& msg, uint32_t invokeId) {
  // Checked again: the final stop may have taken the logger server away since the check above.
  std::lock_guard<std::mutex> g(m_sysLogLock);
  if (m_pSysLog == nullptr) return;
  AdsDeviceNotificationReq(m_pSysLog->AmsGetAddr(), invokeId, msg.GetDataSize(), msg.SyncStream());
}

// The forwarding of the sinks of the boot configuration, init commands and logger server to the
// system ADS server (see SysServiceSinks.h).
#include "service/sysserver/SysServiceSinks.h"

#include "service/sysserver/SysService.h"

void CSysServiceSinks::LogEvent(uint16_t type, uint32_t eventId, const char* text1,
                                const char* text2, const char* text3) {
  m_service.LogEvent(type, eventId, text1, text2, text3);
}

void CSysServiceSinks::VerboseLogEvent(uint16_t type, uint32_t eventId, const char* text1,
                                       const char* text2, const char* text3) {
  m_service.VerboseLogEvent(type, eventId, text1, text2, text3);
}

void CSysServiceSinks::DebugMsg(const char* text) { m_service.DebugMsg("%s", text); }

void CSysServiceSinks::SetLastError(uint32_t code) { m_service.MORVSysSetLastError(code); }

void CSysServiceSinks::SetLastMessage(const char* text) {
  m_service.MORVSysSetLastMessage(CString(text));
}

CAmsSyncPort* CSysServiceSinks::GetSyncPort() { return m_service.GetSyncPort(); }

int CSysServiceSinks::GetAdsVersion(AdsVersion& version) {
  return m_service.GetAdsVersion(version);
}

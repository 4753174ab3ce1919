// CSysServiceSinks: the system service seen through the small interfaces of its boot
// configuration loader, init-command runner and logger server: event sink, debug hook, last
// error and message, sync port and kernel-image version, each forwarded to the CSysService.
#pragma once

#include "service/boot/SysInitCmds.h"
#include "service/logging/SysLog.h"
#include "service/sysserver/SysService.h"

class CSysServiceSinks final : public ISysInitCmdHost, public ISysLogOwner {
 public:
  explicit CSysServiceSinks(CSysService& service) : m_service(service) {}
  virtual ~CSysServiceSinks() = default;

  void LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                const char* text3) override {
    m_service.LogEvent(type, eventId, text1, text2, text3);
  }
  void VerboseLogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                       const char* text3) override {
    m_service.VerboseLogEvent(type, eventId, text1, text2, text3);
  }
  void DebugMsg(const char* text) override { m_service.DebugMsg("%s", text); }
  void SetLastError(uint32_t code) override { m_service.MORVSysSetLastError(code); }
  void SetLastMessage(const char* text) override { m_service.MORVSysSetLastMessage(CString(text)); }
  CAmsSyncPort* GetSyncPort() override { return m_service.GetSyncPort(); }
  int GetAdsVersion(AdsVersion& version) override { return m_service.GetAdsVersion(version); }

 private:
  CSysService& m_service;
};

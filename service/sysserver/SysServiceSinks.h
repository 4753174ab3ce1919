// CSysServiceSinks: the system service seen through the small interfaces of its boot
// configuration loader, init-command runner and logger server: event sink, debug hook, last
// error and message, sync port and kernel-image version, each forwarded to the CSysService.
#pragma once

#include "service/boot/SysInitCmds.h"
#include "service/logging/SysLog.h"

class CSysService;

class CSysServiceSinks final : public ISysInitCmdHost, public ISysLogOwner {
 public:
  explicit CSysServiceSinks(CSysService& service) : m_service(service) {}
  virtual ~CSysServiceSinks() = default;
  CSysServiceSinks(const CSysServiceSinks&) = delete;
  CSysServiceSinks& operator=(const CSysServiceSinks&) = delete;

  void LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                const char* text3) override;
  void VerboseLogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                       const char* text3) override;
  void DebugMsg(const char* text) override;
  void SetLastError(uint32_t code) override;
  void SetLastMessage(const char* text) override;
  CAmsSyncPort* GetSyncPort() override;
  int GetAdsVersion(AdsVersion& version) override;

 private:
  CSysService& m_service;
};

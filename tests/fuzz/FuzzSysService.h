// System ADS servers for fuzz targets. QuietSysService: the service-core operations do nothing
// and nothing is logged; a target derives from it and checks the responses. FuzzSysService: every
// response is checked (one per request, error answers without data, no answer longer than the
// request's read length) and counted instead of being sent.
#pragma once

#include <cstdlib>
#include <cstring>

#include "service/sysserver/SysService.h"

class QuietSysService : public CSysService {
 public:
  void DebugMsg(const char*, ...) override {}
  int LogEvent(uint16_t, uint32_t, const char*, const char*, const char*) override { return 0; }
  int LogEvent(uint16_t, uint32_t, const wchar_t*, const wchar_t*, const wchar_t*) override {
    return 0;
  }
  using CSysService::LogEvent;
  int PostMsg(uint32_t, uint16_t, uint32_t, void*) override { return 0; }
  int GetAdsVersion(AdsVersion&) override { return 1799; }
  uint32_t ConfigureCores(uint32_t) override { return 0; }
  uint32_t ConfigureHybridCores(uint16_t, uint16_t) override { return 0; }
  uint32_t GetEfiVariable(const wchar_t*, void*, uint32_t) override { return 1804; }
  uint32_t SetEfiVariable(const wchar_t*, void*, uint32_t) override { return 0; }
  uint32_t ReadBIOSCapabilityFlags(uint64_t& f) override {
    f = 0;
    return 0;
  }
  uint32_t QueryVBS(TAdsVbsInfo&) override { return 1793; }
  int VerboseLogEvent(uint16_t, uint32_t, const char*, const char*, const char*) override {
    return 0;
  }
  int VerboseLogEvent(uint16_t, uint32_t, const wchar_t*, const wchar_t*, const wchar_t*) override {
    return 0;
  }
  uint32_t LaunchProcess(TAdsWin32LaunchProcess*, uint32_t) override { return 0; }
  CDrvControl* GetRouterDrvControl() override { return nullptr; }
  CTcpSocketOwner* GetTcpIpConnection() override { return nullptr; }
  const char* GetTargetPlatformName() override { return "x64"; }
  HANDLE GetTcpWaitEvent() override { return nullptr; }
};

class FuzzSysService : public QuietSysService {
 public:
  int responses = 0;
  uint16_t lastCmd = 0;
  uint32_t lastResult = 0;
  uint32_t lastLength = 0;
  uint32_t readLimit = 0xFFFFFFFF;  // the read length of the request under test
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t cmd, uint32_t length, void* body) override {
    ++responses;
    lastCmd = cmd;
    lastResult = 0;
    lastLength = 0;
    if (length >= 4) std::memcpy(&lastResult, body, 4);
    if ((cmd == 2 || cmd == 9) && length >= 8) {
      std::memcpy(&lastLength, static_cast<uint8_t*>(body) + 4, 4);
      if (length != 8 + lastLength) abort();
      if (lastResult != 0 && lastLength != 0) abort();
      if (lastLength > readLimit) abort();
    }
    return 0;
  }
};

// CMvUserSrvAdsControlImpl: the controller of an ADS-state user server, an ordinary ADS server on
// a known port. Message 1 starts the program and waits until its state reads IDLE or RUN; the
// messages then become WriteControl state changes (INIT, START, STOP, SHUTDOWN) on that port.
// A server that came up in RUN gets no INIT, START or STOP, only the SHUTDOWN of message 4.
#pragma once

#include <string>

#include "adsapi/MvUserSrv.h"
#include "ams/ads/AdsSync.h"
#include "platform/OsUserProcess.h"

class CMvUserSrvAdsControlImpl : public CMvUserSrvImpl, private CAdsSync {
 public:
  explicit CMvUserSrvAdsControlImpl(const char* path);
  ~CMvUserSrvAdsControlImpl() override;

  HRESULT SendMessageToServer(unsigned id) override;
  HRESULT Initialize() override { return S_OK; }
  HRESULT StartProcess(const char* startParam, const char* workDir) override;
  const char* GetName() override { return m_path.c_str(); }
  void SetServerPort(unsigned short port) override { m_serverPort = port; }

  uint16_t LastState() const { return m_lastState; }

  // Limits (ms); members so that tests can shorten them.
  uint32_t m_upLimit = 60000;
  uint32_t m_goneLimit = 20000;

 private:
  void AmsDispatch(AmsCmd* frame) override;
  AmsAddr_ ServerAddr();
  HRESULT LaunchAndAwait();
  HRESULT StopServer();
  void ReapSoon();

  std::string m_path;
  std::string m_startParam;
  std::string m_workDir;
  _OS_USER_PROC_INFO m_proc{};
  uint16_t m_serverPort = 0;
  bool m_started = false;
  bool m_wasIdle = false;
  uint16_t m_lastState = 0;
};

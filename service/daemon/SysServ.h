// CSysServiceImpl: the one concrete system service of the daemon. It derives from the system
// ADS server (CSysService, AMS port 10000) and adds what makes the controller run: the driver
// front end that loads and drives the kernel image, the start-up sequence (InitSystem), the
// system state machine (start, stop, restart, reconfigure, shutdown), the control thread with
// its messages, the user-server lists and the event sink.
//
// The code is split by concern: SysServ.cpp (object, start-up, NetId, settings), SysServState.cpp
// (state machine), SysServControl.cpp (control messages, write control, process launch),
// SysServServers.cpp (user servers and external modules), SysServLog.cpp (event sink).
//
// Every start, stop, restart, reconfigure and shutdown runs under one recursive state mutex;
// requests of other threads reach them through the control thread's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "service/daemon/AdsControlThread.h"
#include "service/device/EfiVarHelper.h"
#include "service/kernel/MvPalSrv.h"
#include "service/daemon/MvServerList.h"
#include "service/logging/SysEventLog.h"
#include "service/sysserver/SysService.h"
#include "transport/TcpIpConnection.h"

// ADS states set by write control and reported to the state observer.
constexpr uint16_t MV_ADSSTATE_WC19 = 19;
constexpr uint16_t MV_ADSSTATE_STARTING = 8;
constexpr uint16_t MV_ADSSTATE_STOPPING = 17;

// Result of a request whose worker cannot be set up.
constexpr uint32_t kSysErrNotInit = 1823;

// Control-thread messages.
enum : uint32_t {
  kMsgStartSystem = 1125,
  kMsgStopSystem = 1126,
  kMsgSystemStarted = 1127,
  kMsgSystemStopped = 1128,
  kMsgOsShutdown = 1129,
  kMsgIgnored = 1130,
  kMsgQuickReboot = 1131,
  kMsgAutoStart = 5743,
};

class CSysServiceImpl : public CSysService, public IAdsControlOwner, public ISysEventLogOwner {
 public:
  explicit CSysServiceImpl(const char* name);
  ~CSysServiceImpl() override;

  // Start-up (once, on the main thread). `configString` and `logSwitch` have no effect.
  int InitSystem(uint32_t flags, AmsNetId_ netId, const char* configString, int netIdMode,
                 const char* socketDir, bool logSwitch);

  // System states.
  int StartSystem(uint16_t target);
  int StopSystem();
  void RestartSystem(bool force);
  void ReconfigSystem(bool force);
  int32_t ShutdownSystem() override;
  uint16_t GetState();
  void RegisterStateChangeCallback(std::function<void(unsigned)> observer);
  bool SetupStartParam(PalModuleStartParam& param, uint16_t target);
  bool CreateRemoteConnections();
  bool StopTcpThread();
  // True once an operating-system shutdown or reboot was requested: restarts are refused then.
  bool OsShutdownRequested() const { return m_bOsShutdown; }

  // Control thread.
  void OnMessage(ThreadMsg& msg) override;
  int PostMsg(uint32_t code, uint16_t value, uint32_t val, void* data) override;
  // A state change a client asked for over ADS, queued for the control thread without waiting:
  // 0, or ADSERR_DEVICE_BUSY when the queue is full.
  uint32_t PostRequest(uint32_t code, uint16_t value, uint32_t val, void* data);
  void AutoStartApps();
  int32_t LaunchSystemTool(const char* tool, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  int32_t MvCoreConfSet(uint32_t n);

  // ADS on port 10000.
  void AdsWriteControlInd(const AmsAddr_& source, uint32_t invokeId, uint16_t adsState,
                          uint16_t deviceState, uint32_t length, void* data) override;
  void AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                   uint32_t length, void* data) override;

  // Event sink.
  using CSysService::LogEvent;
  void DebugMsg(const char*, ...) override {}
  int LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
               const char* text3) override;
  int LogEvent(uint16_t, uint32_t, const wchar_t*, const wchar_t*, const wchar_t*) override {
    return 0;
  }
  int VerboseLogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                      const char* text3) override;
  int VerboseLogEvent(uint16_t, uint32_t, const wchar_t*, const wchar_t*, const wchar_t*) override {
    return 0;
  }
  // The narrow sink with optional texts.
  int LogEventA(uint16_t type, uint32_t id, const char* t1 = nullptr, const char* t2 = nullptr,
                const char* t3 = nullptr) {
    return LogEvent(type, id, t1, t2, t3);
  }
  int VerboseLogEventA(uint16_t type, uint32_t id, const char* t1 = nullptr) {
    return VerboseLogEvent(type, id, t1, nullptr, nullptr);
  }
  const char* GetTargetPlatformName() override;
  bool EventLogCopyAvailable() override;
  int64_t EventLogTime() override;
  void EventLogSend(CAdsLogMessage& msg, uint32_t invokeId) override;

  // Overrides of the system ADS server's hooks.
  bool IsAdsControlPort(uint16_t port) override;
  int ReadMorvInitSettings() override;
  void SetRedundancyMode(int mode) override;
  void GetProductVersion(uint32_t (*version)[2]) override;
  uint32_t ConfigureCores(uint32_t count) override;
  uint32_t ConfigureHybridCores(uint16_t a, uint16_t b) override;
  uint32_t GetEfiVariable(const wchar_t* name, void* buffer, uint32_t size) override;
  uint32_t SetEfiVariable(const wchar_t* name, void* data, uint32_t size) override;
  uint32_t ReadBIOSCapabilityFlags(uint64_t& flags) override;
  uint32_t QueryVBS(TAdsVbsInfo& info) override;
  uint32_t ChangeAmsNetId(const AmsAddr_& requester, AmsNetId_& netId) override;
  uint32_t LaunchProcess(TAdsWin32LaunchProcess* record, uint32_t flags) override;
  uint32_t LoadRegisterInitDriverInstance(CString name) override;
  bool InitiateOsShutdown(const char* message, uint32_t delay, int reboot) override;
  CDrvControl* GetRouterDrvControl() override;
  CTcpSocketOwner* GetTcpIpConnection() override;
  HANDLE GetTcpWaitEvent() override { return m_hTcpWaitEvent; }
  bool GetHostNetId(AmsNetId_&) override { return false; }
  int GetAdsVersion(AdsVersion& version) override;
  virtual void KernelPrint(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Start-up steps.
  void SetRTimeMode(uint32_t mode);
  bool InitUnixSocketPath(const std::string& dir);
  bool CheckRegistryInstallationPath();
  static std::string MvOsSysPath();
  uint64_t QueryMvHeapMemSize(uint16_t& flags);
  int InitMvOs(const char* registryXml, const void* guid);
  bool ChangeAmsNetIdInternal();
  void CheckAmsNetIdChangeReq();
  void InitLocalMachineId();
  void GenerateLocalMachineIdFromPath();

  // User servers and external modules.
  bool BuildServerList();
  bool BuildExternalModulesList(uint16_t state);
  bool GetServerStartParameter(std::string& out);
  CMvServerList& Servers() { return m_servers; }

  // Runs on the TCP thread right after its connection owner was created (a seam for tests that
  // move the listeners off the fixed ports).
  void SetTcpOwnerHook(std::function<void(CTcpIpConnection*)> hook) {
    m_tcpOwnerHook = std::move(hook);
  }
  // How long a stop waits for the TCP thread to end (a seam for tests).
  void SetTcpStopTimeout(uint32_t ms) { m_tcpStopTimeoutMs = ms; }

  // For tests and the daemon's entry.
  CMvPalSrv* FrontEnd() { return m_pPalSrv; }
  // Replaces the driver front end and takes ownership: a seam for tests that record or fail the
  // kernel requests.
  void SetFrontEnd(CMvPalSrv* frontEnd) {
    delete m_pPalSrv;
    m_pPalSrv = frontEnd;
  }
  bool VerboseLogging() const { return m_bVerboseLogging; }
  bool TcpConnReloadDisabled() const { return m_bDisableTcpConnReload; }
  const char* DeviceType() const { return m_sDeviceType; }

 private:
  // What the TCP thread's connection owner reaches of the service.
  class CLink : public IMvSysServiceLink {
   public:
    explicit CLink(CSysServiceImpl* service) : s_(service) {}
    void LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                  const char* text3) override {
      s_->LogEventA(type, eventId, text1, text2, text3);
    }
    bool GetUnixSocketPath(std::string& path) override {
      path = s_->m_sUnixSocketPath;
      return !path.empty();
    }
    bool IsAdsControlPort(uint16_t port) override { return s_->IsAdsControlPort(port); }
    AmsNetId_ GetLocalNetId() override { return s_->AmsGetAddr().netId; }
    // The administrator check of discovery: an administrator group exists, the user is in one
    // and PAM accepts the password.
    bool CheckAdministrator(const char* user, const char* password,
                            const std::vector<std::string>& groups) override;
    bool ReadRegPath(int kind, std::string& directory) override;
    void SetTcpWaitEvent() override;
    void LocalClientGone(const AmsAddr_& client) override { s_->ClientGone(client); }

   private:
    CSysServiceImpl* s_;
  };

  CTcpIpConnection* TcpOwner();
  void Observe(unsigned state);
  void AdvanceStartCounter();
  void BumpChangeCounter() {
    std::lock_guard<std::mutex> g(m_sysStateLock);
    ++m_sysState.nChangeCounter;
  }
  void SetState(uint16_t state) {
    std::lock_guard<std::mutex> g(m_sysStateLock);
    m_nAdsState = state;
    m_sysState.nAdsState = state;
  }
  void ShutdownPath(const AmsAddr_& source, uint32_t invokeId, uint16_t adsState,
                    uint16_t deviceState, uint32_t length, const void* data);
  void QuickReboot();
  void StartWriteIndexGroup230(const AmsAddr_& source, uint32_t invokeId, uint32_t length,
                               const void* data);

  CMvPalSrv* m_pPalSrv;
  CMvServerList m_servers;
  CTcpThread* m_pTcpThread = nullptr;
  CLink m_link{this};
  std::function<void(CTcpIpConnection*)> m_tcpOwnerHook;
  uint32_t m_tcpStopTimeoutMs = 120000;
  bool m_bDisableTcpConnReload = false;
  bool m_bNetIdChangePending = false;
  AmsNetId_ m_requestedNetId{};
  HANDLE m_hTcpWaitEvent = nullptr;
  bool m_bAutoStartDone = false;
  std::vector<uint8_t> m_userDbHash;
  bool m_bVerboseLogging = false;
  std::string m_serviceName;
  // Guards the service object's state: every start, stop, restart and shutdown runs under it.
  std::recursive_mutex m_stateMutex;
  std::function<void(unsigned)> m_observer;
  CAdsControlThread m_controlThread;
  bool m_bDriverOpen = false;
  // The kernel image could not be loaded or initialised: no start is sent to it.
  bool m_bMvOsFailed = false;
  CEfiVarHelper m_efiVars;
  CSysEventLog m_eventLog;
  bool m_bOsShutdown = false;
};

// CSysService: the system ADS server of the daemon on AMS port 10000 and the base of the service
// core's concrete service object. It answers the system's own ADS services (dispatched by index
// group), owns the objects those services keep between requests (file handles, UDP port sockets,
// the discovery socket, the logger server, the event logger, the blocking client ports), reads
// the service's start-up settings and guards against reboot loops, connects the system ports at
// every system start and talks to the real-time system on its command port.
//
// The class is abstract: the service core supplies the pure operations (event sink, control
// thread, kernel image, firmware and core configuration, process launch, connection owner).
//
// Threads: every ADS indication of port 10000 runs on that port's one receive thread. The start
// and stop operations (ConnectSysPorts, DisconnectSysPorts, ...) run under the service core's
// state mutex; StartMorvane and StopMorvane are called from other threads and block until the
// control thread has done the work.
//
// The routing table (SysServiceDispatch.cpp) points to the service families, classes of their
// own that see this server only through the narrow interfaces of CSysServiceHost
// (SysServiceHost.h): the registry (CSysServiceRegistry), network and routes (CSysServiceNetwork,
// CSysServiceRoutes), files (CSysServiceFiles), dumps, BIOS, target description and diagnostics
// (CSysServiceDumps, CSysServiceBios, CSysServiceTargetDesc, CSysServiceDiag), the runtime-added
// init commands and the boot project (CSysServiceInitCmdAdd, CSysServiceBootProject), time
// (CSysServiceTime), system information (CSysServiceSystemInfo) and UDP port sockets
// (CSysServiceUdpPorts); the devd notifications (CSysServiceDevd) report through it too. The
// boot configuration (CSysServiceBootConfig) reports through CSysServiceSinks. What is the server
// itself is split by concern in sysserver/: SysService.cpp (object, state record, notification
// routing, small operations), SysServiceDispatch.cpp, SysServicePorts.cpp (system ports and the
// real-time command port), SysServiceNotify.cpp and SysServiceDiscoOwner.cpp (the discovery
// socket) and SysServiceSettings.cpp (start-up settings, reboot-loop guard, NetId choice).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <unordered_map>

#include "ams/defs/AdsDef.h"
#include "ams/defs/AmsDef.h"
#include "ams/endpoints/AdsR3.h"
#include "platform/CString.h"
#include "platform/OsTypes.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserGuid.h"
#include "service/base/SysAdsCodes.h"
#include "service/base/SysServiceDispatchTable.h"
#include "service/base/SysWorkerRequest.h"
#include "service/boot/SysServiceBootConfig.h"
#include "service/boot/SysServiceBootProject.h"
#include "service/boot/SysServiceInitCmdAdd.h"
#include "service/device/SysServiceBios.h"
#include "service/device/SysServiceDevd.h"
#include "service/device/SysServiceDiag.h"
#include "service/device/SysTargetDesc.h"
#include "service/discovery/UdpDiscoServer.h"
#include "service/files/SysServiceFiles.h"
#include "service/network/SysServiceNetwork.h"
#include "service/registry/SysServiceRegistry.h"
#include "service/sysserver/MvSysServInternal.h"
#include "service/sysserver/SysServiceHost.h"
#include "service/sysserver/SysServiceSettings.h"
#include "service/sysserver/SysServiceSinks.h"
#include "service/sysserver/SysServiceSystemInfo.h"
#include "service/sysserver/SysServiceTime.h"
#include "service/sysserver/SysServiceUdpPort.h"

class CAmsSyncPort;
class CAdsSync;
class CSysAdsClient;
class CDrvControl;
class CMvEventLoggerUmBase;
class CSysLog;
class CTcpSocketOwner;
class CUdpDiscoSocket;
struct TAdsSysAddRemote;
struct TAdsWin32CreateFile;

#pragma pack(push, 1)
// The 16 bytes that index group 0xF0 answers.
struct TSysStateRecord {
  uint16_t nAdsState;
  uint16_t nDeviceState;
  uint16_t nChangeCounter;
  uint8_t nAdsVersion;
  uint8_t nAdsRevision;
  uint16_t nAdsBuild;
  uint8_t nPlatform;      // names the platform (GetTargetPlatformName)
  uint8_t nPlatformKind;  // set with the platform by the service core
  uint16_t nFlags;        // bits 2-4, 6, 7 from the real-time system; 5 set; 8-11 start counter
  uint16_t nReserved;
};
static_assert(sizeof(TSysStateRecord) == 16, "system state record is 16 bytes");

// Payload of index group 500: three lengths (without NUL), then application, working directory
// and arguments, each followed by a NUL.
struct TAdsWin32LaunchProcess {
  uint32_t nApplicationLength;
  uint32_t nDirectoryLength;
  uint32_t nArgumentsLength;
  char sData[1];
};

// Virtualisation-based security information (index group 1201).
struct TAdsVbsInfo {
  uint8_t data[64];
};
static_assert(sizeof(TAdsVbsInfo) == 64, "VBS record is 64 bytes");
#pragma pack(pop)

class CSysService : public CAdsR3, public SUdpDiscoServer, public CMvSysServInternal {
 public:
  // A request that a worker thread answers later (see SysWorkerRequest.h).
  using TAmsReq = ::TAmsReq;

  CSysService();
  ~CSysService() override;
  CSysService(const CSysService&) = delete;
  CSysService& operator=(const CSysService&) = delete;

  // Own virtual operations, in slot order.
  virtual void DebugMsg(const char* format, ...) = 0;
  virtual int LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                       const char* text3) = 0;
  virtual int LogEvent(uint16_t type, uint32_t eventId, const wchar_t* text1, const wchar_t* text2,
                       const wchar_t* text3) = 0;
  virtual int32_t ReadWriteProviderDiscovery(const char* name, int readLength, void* readData,
                                             int writeLength, void* writeData, int* returned);
  virtual CUdpDiscoSocket* GetUdpDiscoSocket();
  virtual bool IsAdsControlPort(uint16_t port);
  virtual int InitWarningSignaled();
  uint16_t GetSysAdsState() override;
  AmsNetId_ GetNetId() override;
  int StopMorvane() override;
  int StartMorvane(uint16_t state) override;
  void SetSystemServiceObject(IMvSysServObjInternal* object) override;
  virtual int ReadMorvInitSettings();
  virtual uint16_t QuerySysStartupState();
  virtual int PostMsg(uint32_t code, uint16_t value, uint32_t val, void* data) = 0;
  virtual void SetRedundancyMode(int mode);
  virtual void GetProductVersion(uint32_t (*version)[2]);
  virtual uint32_t ConfigureCores(uint32_t count) = 0;
  virtual uint32_t ConfigureHybridCores(uint16_t a, uint16_t b) = 0;
  virtual uint32_t GetEfiVariable(const wchar_t* name, void* buffer, uint32_t size) = 0;
  virtual uint32_t SetEfiVariable(const wchar_t* name, void* data, uint32_t size) = 0;
  virtual uint32_t ReadBIOSCapabilityFlags(uint64_t& flags) = 0;
  virtual uint32_t QueryVBS(TAdsVbsInfo& info) = 0;
  virtual int VerboseLogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                              const char* text3) = 0;
  virtual int VerboseLogEvent(uint16_t type, uint32_t eventId, const wchar_t* text1,
                              const wchar_t* text2, const wchar_t* text3) = 0;
  virtual uint32_t ImpersonateUser();
  virtual void RevertToSelf();
  virtual bool IsQxDevice();
  virtual uint32_t ChangeAmsNetId(const AmsAddr_& requester, AmsNetId_& netId);
  virtual uint32_t AddProviderConnection(TAdsSysAddRemote* record, uint32_t length);
  virtual uint32_t DeleteProviderConnection(const char* name);
  virtual uint32_t GetNetIdFromConnectionProvider(const char* name, AmsNetId_& netId);
  virtual uint32_t LaunchProcess(TAdsWin32LaunchProcess* record, uint32_t flags) = 0;
  virtual uint32_t LoadRegisterInitDriverInstance(CString name);
  virtual uint32_t SendEMail(void* data, uint32_t length);
  virtual uint32_t MvLogonUser(wchar_t* user, wchar_t* domain, wchar_t* password, void** token);
  virtual bool MvUserIsMemberOf(const wchar_t* user, const wchar_t* group);
  virtual bool InitiateOsShutdown(const char* message, uint32_t delay, int reboot);
  virtual int RouterVerifyMemory();
  virtual CDrvControl* GetRouterDrvControl() = 0;
  virtual int FlushRootDrive();
  virtual bool RegisterDevdNotification();
  virtual void UnregisterDevdNotification();
  virtual void OnDevdNotificationUnavailable();
  virtual CTcpSocketOwner* GetTcpIpConnection() = 0;
  virtual const char* GetTargetPlatformName() = 0;
  virtual HANDLE GetTcpWaitEvent() = 0;
  virtual bool GetHostNetId(AmsNetId_& netId);
  void AmsDispatch(AmsCmd* frame) override;
  AmsAddr_ GetAmsAddr() override;
  int SendAdsDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId, uint32_t length,
                                   AdsNotificationStream* stream) override;
  int SendAdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                          uint32_t length, const void* data) override;
  uint32_t AddRoute(TAdsSysAddRemote* record, const char* user, const char* sender) override;
  uint32_t DelRoute(const char* name, const AmsNetId_* netId, int flag, const char* user,
                    const char* sender) override;
  bool LoadRouteInfo(AmsRegisterTpPortIn* records, uint32_t& count) override;
  bool GetSsCertFingerprint(uint32_t size, char* text) override;
  bool DiscoverySearchMatch(const char* text) override;
  virtual int InitCommands(uint16_t state, int phase);
  virtual int MsgBoxResult(uint32_t id, int result);

  // ADS indications of port 10000.
  void AdsReadDeviceInfoInd(const AmsAddr_& source, uint32_t invokeId) override;
  void AdsReadStateInd(const AmsAddr_& source, uint32_t invokeId) override;
  void AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override;
  void AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                   uint32_t length, void* data) override;
  void AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, void* data) override;
  void AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, AdsNotificationAttrib attrib) override;
  void AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                   uint32_t handle) override;

  // Small operations used by every service.
  bool InitSocketLayer() { return true; }
  void CleanupSocketLayer() {}
  uint32_t MORVSysGetLastError() const { return m_nLastError; }
  void MORVSysSetLastError(uint32_t code, uint32_t unused = 0);
  CString MORVSysGetLastMessage() const { return m_sLastMessage; }
  void MORVSysSetLastMessage(CString text);
  // printf-style text to the event sink as event 13; 0 without sending when the text is empty.
  int LogEvent(uint16_t type, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // 1 when the handle was signalled, else 0 after a line to DebugMsg.
  int SafeWaitForSingleObject(HANDLE handle, uint32_t timeoutMs);

  // Ends the wait of the reboot-loop thread (the start is then not marked valid) and joins it. A
  // derived class that is destroyed calls it first, since the thread calls the event sink.
  void StopRebootLoopThread() { m_settings.StopRebootLoopThread(); }

  // System ports and real-time commands.
  int ConnectSysPorts();
  bool DisconnectSysPorts();
  void EnableEventLoggerAmsPorts();
  void DisableEventLoggerAmsPorts();
  int StopRtSystem();
  void SendRtCmd(int command);
  bool GetUnixSocketPath(std::filesystem::path& out);

  // Accessors of the service core.
  CSysAdsClient* GetAdsClient() const { return m_pAdsClient; }
  CAmsSyncPort* GetSyncPort() const { return m_pSyncPort; }
  CSysLog* GetSysLog() const { return m_pSysLog; }
  // A client's connection has ended: what it still holds of the service (its UDP port sockets)
  // stops counting against other clients. Any thread may call it.
  void ClientGone(const AmsAddr_& client) { m_udpPorts.ClientGone(client); }
  // The record itself, for single-threaded tests; the service reads and writes it under its lock.
  TSysStateRecord& SysStateRecord() { return m_sysState; }

 protected:
  // Sends as the port does; an answer that a worker thread gives while port 10000 is between a
  // stop and the next start waits (bounded) for the port to be back instead of being lost.
  [[nodiscard]] bool AmsSend(AmsCmd* frame) override;

  // The handlers of port 10000's routing table (SysServiceDispatch.cpp) call the services below.
  friend class CSysDispatchHandlers;
  friend class CSysServiceHost;
  // Serves a request by the routing table; false when no row serves its group on that command.
  bool DispatchByTable(sysdispatch::Command command, const sysdispatch::Request& request);

  // Index-group services (the dispatchers call them after their length checks).
  void ReadSystemStateRecord(const AmsAddr_& source, uint32_t invokeId);

  // The discovery subscriber (device-notification routing).
  void AddDiscoveryNotification(const AmsAddr_& source, uint32_t invokeId);
  bool DelDiscoveryNotification(uint32_t handle);
  // Index group 141: packets of the discovery client (1799 without a discovery socket).
  uint32_t DiscoveryWrite(uint32_t length, void* data);
  void DiscoveryReadWrite(const AmsAddr_& source, uint32_t invokeId, uint32_t readLength,
                          uint32_t writeLength, void* data);
  // Replaces the discovery socket by a new one with these flags and the masking settings.
  void CreateDiscoverySocket(bool natDiscovery, bool clientOnly);
  // The discovery socket's local port for sockets created from now on (a seam for in-process
  // tests, which take 0: a free port); negative keeps the socket's own default.
  void SetDiscoveryPort(int port);
  // Deletes the logger server, the event logger and the discovery socket (object teardown).
  void DeleteOwnedServers();
  // The logger server, taken out of reach of the threads that log (null when there is none).
  CSysLog* TakeSysLog();

  // Members, in the order of the object's description.
  TSysStateRecord m_sysState;
  // Guards m_sysState: the start and stop sequences write it, this port's receive thread writes
  // its flags word and reads the whole record. Held only for the access itself, never while a
  // start or stop runs.
  std::mutex m_sysStateLock;
  _GUID m_projectGuid;
  _GUID m_projectVersionGuid;
  CString m_sProjectName;
  // Guards the three project fields above: a start writes them while this port already serves
  // the target description, which reads them on its receive thread.
  std::mutex m_projectLock;
  CString m_sDeviceType;
  uint32_t m_bShuttingDown;
  uint32_t m_nSysPortsWord;
  uint32_t m_nInitCmdsWord;
  CString m_sLastMessage;
  uint32_t m_nLastError;
  CAmsSyncPort* m_pSyncPort;
  CSysAdsClient* m_pAdsClient;
  CUdpDiscoSocket* m_pUdpDiscoSocket;
  CSysLog* m_pSysLog;
  // Guards m_pSysLog against threads that copy an event to the logger server (any thread that logs)
  // while a start creates it or the final stop deletes it. The start and stop sequences, which
  // alone change it, read it without the lock.
  std::mutex m_sysLogLock;
  CMvEventLoggerUmBase* m_pEventLogger;
  int32_t m_nRedundancyMode;
  HANDLE m_hStartStopDone;
  HANDLE m_hRtStopped;
  uint8_t m_bImpersonate;
  std::string m_sUnixSocketPath;
  // Guards m_bPortGone and the wait of worker threads whose answer met port 10000 between a
  // stop and the next start; m_portBack is signalled when the port is connected again or gone.
  std::mutex m_portBackLock;
  std::condition_variable m_portBack;
  bool m_bPortGone = false;
  IMvSysServObjInternal* m_pSysServObj;
  int m_discoPort = -1;

  // The service families the routing table points to, and what they see of this server.
  CSysServiceHost m_host{*this};
  CSysServiceRegistry m_registry{m_host, m_host};
  CSysServiceNetwork m_network{m_host, m_host};
  CSysServiceRoutes m_routes{m_host, m_host};
  CSysServiceFiles m_files{m_host, m_host};
  CSysServiceDumps m_dumps{m_host};
  CSysServiceInitCmdAdd m_initCmdAdd;
  CSysServiceBios m_bios{m_host};
  CSysServiceTargetDesc m_targetDesc{m_host, m_host, m_bios};
  CSysServiceDiag m_diag{m_host};
  CSysServiceDevd m_devd{m_host};
  CSysServiceBootProject m_bootProject{m_host, m_host};
  CSysServiceTime m_time{m_host, m_host};
  CSysServiceSystemInfo m_systemInfo{m_host, m_host};
  CSysServiceUdpPorts m_udpPorts{m_host};
  CSysServiceSettings m_settings{m_host};
  // The boot configuration and init commands, and the sinks they report through.
  CSysServiceSinks m_sinks{*this};
  CSysServiceBootConfig m_bootConfig{m_sinks};
};

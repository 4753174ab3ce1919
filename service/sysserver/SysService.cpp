// The system ADS server object itself: construction and teardown, the defaults of its hooks, the
// last error and message, the printf-style event log and the safe wait, the device-information
// and state indications with the system state record (index group 240), and the routing of
// device-notification requests.
#include "service/sysserver/SysService.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "ams/ads/AdsSync.h"
#include "ams/ports/AmsSyncPort.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserEvent.h"
#include "platform/OsUserHandle.h"
#include "platform/OsUserWait.h"
#include "service/base/SysAdsClient.h"
#include "service/discovery/UdpDiscoSocket.h"
#include "service/registry/MorvRegExpand.h"

namespace {
// These are the Win32 values WAIT_TIMEOUT and WAIT_FAILED. SafeWaitForSingleObject tells them
// apart only to choose its debug line; 0 is the signalled result.
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

}  // namespace

CSysService::CSysService()
    : CAdsR3(10000, 0, "MvSysSrv", 1),
      m_sysState{},
      m_projectGuid{},
      m_projectVersionGuid{},
      m_bShuttingDown(0),
      m_nSysPortsWord(0),
      m_nInitCmdsWord(0),
      m_nLastError(0),
      m_pSyncPort(nullptr),
      m_pAdsClient(nullptr),
      m_pUdpDiscoSocket(nullptr),
      m_pSysLog(nullptr),
      m_pEventLogger(nullptr),
      m_nRedundancyMode(0),
      m_hStartStopDone(nullptr),
      m_hRtStopped(nullptr),
      m_bImpersonate(0),
      m_pSysServObj(nullptr) {
  // Every request of every client passes this port's one receive thread.
  AmsSetPreferThroughput(false);
  // Version 3 and build 1 are start values. ReadSystemStateRecord overwrites them once
  // GetAdsVersion succeeds, and they stay in the record as long as it fails.
  m_sysState.nAdsVersion = 3;
  m_sysState.nAdsBuild = 1;
  m_sLastMessage = "";
  m_nLastError = 0;
  // In the argument order of Win32 CreateEvent, the start/stop event is auto-reset, so one wait
  // consumes each signal, while the stopped event is manual-reset and stays signalled until it is
  // reset. Both begin unsignalled.
  m_hStartStopDone = OsUserCreateEvent(nullptr, 0, 0, nullptr);
  m_hRtStopped = OsUserCreateEvent(nullptr, 1, 0, nullptr);
  // A constructor that throws never gets its destructor run, so whichever of the two events was
  // created has to be closed here.
  if (!m_hStartStopDone || !m_hRtStopped) {
    if (m_hStartStopDone) OsUserCloseHandle(m_hStartStopDone);
    if (m_hRtStopped) OsUserCloseHandle(m_hRtStopped);
    throw std::runtime_error("CSysService: events cannot be created");
  }
}

// Teardown goes from the sources of calls to the things those calls use: first the port, then
// threads and sockets, then the client ports, and the events last. Virtual calls made here reach
// this class's versions, because the derived part is already gone.
CSysService::~CSysService() {
  // The port's receive thread runs the indications below: it ends before any member goes.
  AmsDisconnect();
  StopRebootLoopThread();
  UnregisterDevdNotification();  // its thread calls back into this object
  DeleteOwnedServers();
  m_udpPorts.CloseAll();
  m_diag.WaitForIdle();  // its request threads answer through this object
  delete m_pAdsClient;
  m_pAdsClient = nullptr;
  delete m_pSyncPort;
  m_pSyncPort = nullptr;
  // Both handles exist at this point, since the constructor throws unless it has created the two
  // of them.
  OsUserCloseHandle(m_hStartStopDone);
  OsUserCloseHandle(m_hRtStopped);
}

// Defaults of the hooks.

int32_t CSysService::ReadWriteProviderDiscovery(const char*, int, void*, int, void*, int*) {
  return static_cast<int32_t>(0x9811070Cu);
}
CUdpDiscoSocket* CSysService::GetUdpDiscoSocket() { return m_pUdpDiscoSocket; }
bool CSysService::IsAdsControlPort(uint16_t) { return false; }
int CSysService::InitWarningSignaled() { return 0; }
uint16_t CSysService::GetSysAdsState() { return static_cast<uint16_t>(m_nAdsState); }
AmsNetId_ CSysService::GetNetId() { return AmsGetNetId(); }
// The socket has to be created before the mode is set, because SetRedundancyMode does nothing
// without one. As CreateDiscoverySocket replaces any earlier socket, the mode is applied again on
// each call.
int CSysService::ReadMorvInitSettings() {
  bool nat = true;
  bool clientOnly = false;
  m_nRedundancyMode = m_settings.Read(nat, clientOnly);
  CreateDiscoverySocket(nat, clientOnly);
  SetRedundancyMode(m_nRedundancyMode);
  return 1;
}
uint16_t CSysService::QuerySysStartupState() { return m_settings.QuerySysStartupState(); }
// Mode 0 is not passed on, so a socket keeps its own setting in that case.
void CSysService::SetRedundancyMode(int mode) {
  if (m_pUdpDiscoSocket && mode != 0) m_pUdpDiscoSocket->SetRedundancyMode(mode);
}
// Only the pointer is stored and the destructor does not delete it, so the object remains the
// caller's and must outlive its registration. Null ends the registration.
void CSysService::SetSystemServiceObject(IMvSysServObjInternal* object) { m_pSysServObj = object; }
void CSysService::GetProductVersion(uint32_t (*)[2]) {}
uint32_t CSysService::ImpersonateUser() { return 50; }
void CSysService::RevertToSelf() {}
bool CSysService::IsQxDevice() { return false; }
uint32_t CSysService::ChangeAmsNetId(const AmsAddr_&, AmsNetId_&) {
  return ADSERR_DEVICE_SRVNOTSUPP;
}
uint32_t CSysService::AddProviderConnection(TAdsSysAddRemote*, uint32_t) {
  return ADSERR_DEVICE_INVALIDPARM;
}
uint32_t CSysService::DeleteProviderConnection(const char*) { return ADSERR_DEVICE_NOTFOUND; }
// Returns 0 without writing to the NetId, so the caller's value stands.
uint32_t CSysService::GetNetIdFromConnectionProvider(const char*, AmsNetId_&) { return 0; }
uint32_t CSysService::LoadRegisterInitDriverInstance(CString) { return 0; }
uint32_t CSysService::SendEMail(void*, uint32_t) { return ADSERR_DEVICE_SRVNOTSUPP; }
uint32_t CSysService::MvLogonUser(wchar_t*, wchar_t*, wchar_t*, void**) {
  return ADSERR_DEVICE_SRVNOTSUPP;
}
bool CSysService::MvUserIsMemberOf(const wchar_t*, const wchar_t*) { return false; }
bool CSysService::InitiateOsShutdown(const char*, uint32_t, int) { return false; }
bool CSysService::GetHostNetId(AmsNetId_&) { return false; }
bool CSysService::RegisterDevdNotification() { return m_devd.Register(); }
void CSysService::UnregisterDevdNotification() { m_devd.Unregister(); }
void CSysService::OnDevdNotificationUnavailable() { m_devd.OnUnavailable(); }
int CSysService::RouterVerifyMemory() {
  return m_bootConfig.RouterVerifyMemory(GetRouterDrvControl());
}
int CSysService::InitCommands(uint16_t state, int phase) {
  return m_bootConfig.InitCommands(state, phase);
}
AmsAddr_ CSysService::GetAmsAddr() { return AmsGetAddr(); }
int CSysService::MsgBoxResult(uint32_t, int) { return 0; }

// Last error and message, event log, safe wait.

void CSysService::MORVSysSetLastError(uint32_t code, uint32_t) { m_nLastError = code; }

// The text arrives by value, so expanding it in place changes only this copy and the stored
// message already has its variables resolved.
void CSysService::MORVSysSetLastMessage(CString text) {
  MorvReg::ExpandEnvironmentStringsA(text, false);
  m_sLastMessage = text;
}

// Formats twice: the first pass only measures, the second writes. With "code %d" and 12 the first
// pass gives n = 7, so 8 bytes are allocated to hold the NUL. An empty text, a format error or a
// failed allocation returns 0 without calling the sink.
int CSysService::LogEvent(uint16_t type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Measuring uses up an argument list, so it works on a copy and leaves args intact for the
  // second pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  int rc = 0;  // not a sink result: nothing was sent
  if (n > 0) {
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    // The event id 13u selects the five-argument virtual overload, not this function again. The
    // buffer is freed right after the call, so a sink that needs the text later must copy it.
    if (text && std::vsnprintf(text, static_cast<size_t>(n) + 1, format, args) > 0)
      rc = LogEvent(type, 13u, text, static_cast<const char*>(nullptr), nullptr);
    std::free(text);
  }
  va_end(args);
  return rc;
}

// Timeout, failure and unexpected results all return 0, so a caller cannot tell them apart; only
// the debug line differs. A 500 ms wait without a signal yields 258 and returns 0.
int CSysService::SafeWaitForSingleObject(HANDLE handle, uint32_t timeoutMs) {
  uint32_t r = OsUserWaitForSingleObject(handle, timeoutMs);
  if (r == 0) return 1;
  if (r == kWaitTimeout)
    DebugMsg("Timeout for WaitForSingleObject(..) is elapsed !\n");
  else if (r == kWaitFailed)
    DebugMsg("Error %d by WaitForSingleObject(0x%x, %d); !\n", OsUserGetLastError(),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)),
             static_cast<int>(timeoutMs));
  else
    DebugMsg("Unknown error occurred by waiting for result of WaitForSingleObject!\n");
  return 0;
}

// Device information and state.

void CSysService::AdsReadDeviceInfoInd(const AmsAddr_& source, uint32_t invokeId) {
  AdsVersion version{};
  int rc = GetAdsVersion(version);
  // On failure a zeroed version goes out together with the error code, so no half-filled fields
  // reach the client.
  if (rc != 0) version = AdsVersion{};
  AdsReadDeviceInfoRes(source, invokeId, static_cast<uint32_t>(rc), "Morvane System", version);
}

void CSysService::ReadSystemStateRecord(const AmsAddr_& source, uint32_t invokeId) {
  AdsVersion version{};
  int rc = GetAdsVersion(version);
  // The version and the device state are fetched through calls before the lock is taken, which
  // keeps the locked section down to plain field copies.
  uint16_t deviceState = IsQxDevice() ? 2 : 1;
  TSysStateRecord record;
  {
    std::lock_guard<std::mutex> g(m_sysStateLock);
    // If the version query failed, the record keeps its previous version fields and is still sent,
    // with rc as the result.
    if (rc == 0) {
      m_sysState.nAdsVersion = version.version;
      m_sysState.nAdsRevision = version.revision;
      m_sysState.nAdsBuild = version.build;
    }
    m_sysState.nAdsState = static_cast<uint16_t>(m_nAdsState.load());
    m_sysState.nDeviceState = deviceState;
    // The copy lets the answer be sent after the lock is released, while a start or stop may
    // already be changing the record.
    record = m_sysState;
  }
  AdsReadRes(source, invokeId, static_cast<uint32_t>(rc), sizeof(record), &record);
}

void CSysService::AdsReadStateInd(const AmsAddr_& source, uint32_t invokeId) {
  AdsReadStateRes(source, invokeId, 0, static_cast<uint16_t>(m_nAdsState), IsQxDevice() ? 2 : 1);
}

// Device notifications: 140 UDP port sockets, 141 the discovery client.

void CSysService::AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                              uint32_t group, uint32_t offset,
                                              AdsNotificationAttrib attrib) {
  // AddDiscoveryNotification gets the source and invokeId and answers the request itself, so no
  // response is sent here.
  if (group == 141) {
    AddDiscoveryNotification(source, invokeId);
    return;
  }
  if (group == 140) {
    uint32_t handle = 0;
    uint32_t rc = m_udpPorts.Open(source, offset, attrib, handle);
    // The handle is reported only on success; a failed open answers with handle 0.
    AdsAddDeviceNotificationRes(source, invokeId, rc, rc == 0 ? handle : 0);
    return;
  }
  CAds::AdsAddDeviceNotificationInd(source, invokeId, group, offset, attrib);
}

void CSysService::AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                              uint32_t handle) {
  // A delete request carries just a handle and no index group, so each possible owner is asked in
  // turn. The first to recognise it ends the search, and the base class handles whatever is left.
  if (m_udpPorts.Close(handle)) {
    AdsDelDeviceNotificationRes(source, invokeId, 0);
    return;
  }
  if (DelDiscoveryNotification(handle)) {
    AdsDelDeviceNotificationRes(source, invokeId, 0);
    return;
  }
  CAds::AdsDelDeviceNotificationInd(source, invokeId, handle);
}

// Worker answers and discovery owner operations that need no connection owner.

int CSysService::SendAdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                                     uint32_t length, const void* data) {
  // The invokeId must be the one from the original request, since the client matches the answer by
  // it.
  return AdsReadWriteRes(target, invokeId, result, length, data);
}

// Control messages of the service object and the ADS requests it handles itself: write control
// (state changes, operating-system shutdown and reboot), write index group 230 (load a driver
// instance into the kernel), the auto-start of the StartUp programs, process launch and the core
// configuration tool.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/OsUserFile.h"
#include "platform/OsUserHandle.h"
#include "platform/OsUserHostControl.h"
#include "platform/OsUserProcess.h"
#include "platform/OsUserThread.h"
#include "platform/paldrvif/MvPalDrvIoctl.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/sysfile/MvSysFile.h"
#include "service/daemon/SysServ.h"

namespace {

// A load-driver request answered by its own thread.
struct DriverJob {
  AmsAddr_ requester;
  uint32_t invokeId;
  CSysServiceImpl* service;
  std::string name;
};

DWORD MV_MSABI DriverJobThread(LPVOID arg) {
  DriverJob* job = static_cast<DriverJob*>(arg);
  uint32_t r = job->service->LoadRegisterInitDriverInstance(CString(job->name.c_str()));
  job->service->AdsWriteRes(job->requester, job->invokeId, r);
  delete job;
  return 0;
}

}  // namespace

int CSysServiceImpl::PostMsg(uint32_t code, uint16_t value, uint32_t val, void* data) {
  return m_controlThread.PostMsg(code, value, val, data);
}

void CSysServiceImpl::OnMessage(ThreadMsg& msg) {
  switch (msg.code) {
    case kMsgStartSystem:
      StopSystem();
      StartSystem(static_cast<uint16_t>(msg.value));
      if (msg.val == 1) OsUserSetEvent(m_hStartStopDone);
      break;
    case kMsgStopSystem:
      StopSystem();
      if (msg.val == 1) OsUserSetEvent(m_hStartStopDone);
      break;
    case kMsgSystemStarted:
      if (m_pSysServObj) m_pSysServObj->OnSystemStarted();
      break;
    case kMsgSystemStopped:
      if (m_pSysServObj) m_pSysServObj->OnSystemStopped();
      break;
    case kMsgOsShutdown:
      if (!InitiateOsShutdown(static_cast<const char*>(msg.data), static_cast<uint32_t>(msg.val),
                              msg.value != 0)) {
        char text[16];
        snprintf(text, sizeof text, "%d", static_cast<int>(OsUserGetLastError()));
        LogEventA(1, 17, text);
      }
      break;
    case kMsgQuickReboot: QuickReboot(); break;
    case kMsgAutoStart: AutoStartApps(); break;
    default: break;
  }
}

void CSysServiceImpl::QuickReboot() {
  {
    std::lock_guard<std::recursive_mutex> g(m_stateMutex);
    m_bOsShutdown = true;
    SetState(MV_ADSSTATE_SHUTDOWN);
  }
  FlushRootDrive();
  StopRtSystem();
  OsUserShutdownHost(true, 0);
  _Exit(0);
}

bool CSysServiceImpl::InitiateOsShutdown(const char*, uint32_t delay, int reboot) {
  {
    std::lock_guard<std::recursive_mutex> g(m_stateMutex);
    m_bOsShutdown = true;
  }
  ShutdownSystem();
  return OsUserShutdownHost(reboot != 0, delay);
}

void CSysServiceImpl::AdsWriteControlInd(const AmsAddr_& source, uint32_t invokeId,
                                         uint16_t adsState, uint16_t deviceState, uint32_t length,
                                         void* data) {
  switch (adsState) {
    case 2:  // RESET
      AdsWriteControlRes(source, invokeId,
                         PostRequest(kMsgStartSystem, MV_ADSSTATE_RUN, 0, nullptr));
      break;
    case MV_ADSSTATE_STOP:
      // The stop runs on the control thread, never on this port's own receive thread, which the
      // stop disconnects (after this answer: the stop waits for the thread).
      AdsWriteControlRes(source, invokeId, PostRequest(kMsgStopSystem, 0, 0, nullptr));
      break;
    case 9:  // POWERFAILURE
    case MV_ADSSTATE_SHUTDOWN:
      ShutdownPath(source, invokeId, adsState, deviceState, length, data);
      break;
    case 16: {  // RECONFIG
      std::unique_lock<std::recursive_mutex> lock(m_stateMutex, std::try_to_lock);
      if (!lock.owns_lock()) {
        AdsWriteControlRes(source, invokeId, ADSERR_DEVICE_INVALIDSTATE);
        break;
      }
      uint32_t result = PostRequest(kMsgStartSystem, MV_ADSSTATE_CONFIG, 0, nullptr);
      lock.unlock();
      AdsWriteControlRes(source, invokeId, result);
      break;
    }
    case MV_ADSSTATE_WC19: {
      // As RECONFIG: never wait for the state mutex here. A running stop holds it while it waits
      // for this very thread to end (DisconnectSysPorts), so a wait would never end.
      std::unique_lock<std::recursive_mutex> lock(m_stateMutex, std::try_to_lock);
      if (!lock.owns_lock()) {
        AdsWriteControlRes(source, invokeId, ADSERR_DEVICE_INVALIDSTATE);
        break;
      }
      SetState(MV_ADSSTATE_WC19);
      lock.unlock();
      AdsWriteControlRes(source, invokeId, 0);
      break;
    }
    default: AdsWriteControlRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP); break;
  }
}

void CSysServiceImpl::ShutdownPath(const AmsAddr_& source, uint32_t invokeId, uint16_t adsState,
                                   uint16_t deviceState, uint32_t length, const void* data) {
  static const char kPowerFailure[] = "Morvane system shutdown caused by power failure";
  static const char kShutdown[] = "Morvane system shutdown";
  const char* text = adsState == 9 ? kPowerFailure : kShutdown;
  uint8_t bytes[4] = {};
  if (data) std::memcpy(bytes, data, length < 4 ? length : 4);
  uint32_t delay =
      bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  char port[16], netId[32];
  snprintf(port, sizeof port, "%d", source.port);
  source.netId.Id2String(netId, sizeof netId);
  LogEventA(4, adsState == 9 ? 19 : 18, port, netId);
  if (delay == 0xFFFFFFFFu) {
    // Answered only when it cannot be queued: otherwise the process ends at once.
    uint32_t result = PostRequest(kMsgQuickReboot, 0, 0, nullptr);
    if (result != 0) AdsWriteControlRes(source, invokeId, result);
    return;
  }
  AdsWriteControlRes(source, invokeId,
                     PostRequest(kMsgOsShutdown, deviceState != 0, delay, const_cast<char*>(text)));
}

uint32_t CSysServiceImpl::PostRequest(uint32_t code, uint16_t value, uint32_t val, void* data) {
  // Port 10000's receive thread, which a stop on the control thread waits for, never waits for
  // a slot of the control thread's queue: a full queue refuses the request.
  return m_controlThread.TryPostMsg(code, value, val, data) ? 0 : ADSERR_DEVICE_BUSY;
}

void CSysServiceImpl::AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                  uint32_t offset, uint32_t length, void* data) {
  if (group != 230) {
    CSysService::AdsWriteInd(source, invokeId, group, offset, length, data);
    return;
  }
  StartWriteIndexGroup230(source, invokeId, length, data);
}

void CSysServiceImpl::StartWriteIndexGroup230(const AmsAddr_& source, uint32_t invokeId,
                                              uint32_t length, const void* data) {
  if (length < 1 || length > 1024 || !data) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  DriverJob* job = new (std::nothrow) DriverJob;
  if (!job) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_NOMEMORY);
    return;
  }
  job->requester = source;
  job->invokeId = invokeId;
  job->service = this;
  job->name = MvSysFile::AdsPathToAnsi(length, data, true);
  if (job->name.size() > 1024) job->name.resize(1024);
  HANDLE h = OsUserCreateThread(nullptr, 0, DriverJobThread, job, 0, nullptr);
  if (!h) {
    delete job;
    AdsWriteRes(source, invokeId, kSysErrNotInit);
    return;
  }
  OsUserCloseHandle(h);
}

uint32_t CSysServiceImpl::LoadRegisterInitDriverInstance(CString name) {
  // A list of one name ends in two zeros; the request hands the driver a record of
  // MV_DRV_EXTMOD_LIST_SIZE bytes, which it reads whole: a shorter name is padded with zeros.
  size_t n = std::strlen(name.GetString());
  size_t size = n + 2 > MV_DRV_EXTMOD_LIST_SIZE ? n + 2 : MV_DRV_EXTMOD_LIST_SIZE;
  char* list = new (std::nothrow) char[size]();
  if (!list) return 0x9811071Au;
  std::memcpy(list, name.GetString(), n);
  int r = m_pPalSrv->MvOsSystemLoadExtModules(list);
  delete[] list;
  return static_cast<uint32_t>(r);
}

void CSysServiceImpl::AutoStartApps() {
  if (m_bAutoStartDone) return;
  std::string dir;
  if (MorvReg::ReadRegPath(dir, eMorvRegTargetPath, false)) {
    dir += "\\StartUp\\";
    std::string pattern = dir + "\\*";
    WIN32_FIND_DATAA fd;
    OS_USER_FILE_HANDLE h = OsUserFindFirstFile(pattern.c_str(), &fd);
    if (h != OS_USER_INVALID_FILE_HANDLE) {
      do {
        if (fd.dwFileAttributes & 0x10) continue;
        std::string path = dir + fd.cFileName;
        if (OsUserLaunchProcessEx(path.c_str(), nullptr, nullptr, 0, 0, nullptr) == 0)
          LogEventA(4, 42, path.c_str());
      } while (OsUserFindNextFile(h, &fd));
      OsUserFindClose(h);
    }
  }
  m_bAutoStartDone = true;
}

uint32_t CSysServiceImpl::LaunchProcess(TAdsWin32LaunchProcess* record, uint32_t flags) {
  const char* app = record->sData;
  const char* dir = app + record->nApplicationLength + 1;
  const char* args = dir + record->nDirectoryLength + 1;
  return static_cast<uint32_t>(OsUserLaunchProcessEx(
      app, record->nDirectoryLength ? dir : nullptr, record->nArgumentsLength ? args : nullptr,
      (flags & 0x10000) ? 0 : 5, static_cast<LONG>(flags & 0xFFFF), nullptr));
}

int32_t CSysServiceImpl::LaunchSystemTool(const char* tool, const char* format, ...) {
  char* arguments = nullptr;
  va_list ap;
  va_start(ap, format);
  int n = vasprintf(&arguments, format, ap);
  va_end(ap);
  if (n < 0) return static_cast<int32_t>(0x9811070Au);
  DWORD exitCode = 0;
  int r = OsUserLaunchProcessEx(tool, nullptr, arguments, 0, 5000, &exitCode);
  free(arguments);
  if (r == 0) return exitCode != 0 ? 1 : 0;
  if (r < 0) return r;
  return static_cast<int32_t>(0x80070000u | (static_cast<uint32_t>(r) & 0xFFFF));
}

int32_t CSysServiceImpl::MvCoreConfSet(uint32_t n) {
  std::string tool = OsUserGetHostCommand(EOsHostCommand::CoreTool);
  if (n == 0xFFFFFFFFu) return LaunchSystemTool(tool.c_str(), "-d");
  return LaunchSystemTool(tool.c_str(), "-s %d", static_cast<int>(n));
}

uint32_t CSysServiceImpl::ConfigureCores(uint32_t count) {
  int32_t r = MvCoreConfSet(count);
  if (r >= 0) return 0;
  uint32_t u = static_cast<uint32_t>(r);
  if (((u >> 16) & 0x7FFF) == 0x1811) return u & 0xFFFF;
  return ADSERR_DEVICE_ERROR;
}

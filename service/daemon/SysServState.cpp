// The system state machine of the service object: start into RUN or CONFIG, stop, restart,
// reconfigure and the final shutdown, with the start parameters handed to the kernel image and
// the fall-back of a RUN start that cannot run. Every operation holds the recursive state mutex.
#include <cstdio>
#include <cstring>
#include <new>

#include "ams/registry/MvRegistry.h"
#include "eventlogger/core/CMvEventLoggerUmBase.h"
#include "platform/OsUserEvent.h"
#include "platform/OsUserSysInfo.h"
#include "platform/OsUserWait.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "service/daemon/SysServ.h"
#include "service/discovery/UdpDiscoSocket.h"

namespace {

// Hexadecimal digit pairs to bytes; false on a bad digit or an odd count.
bool DecodeHex(const char* text, std::vector<uint8_t>& out) {
  out.clear();
  size_t n = std::strlen(text);
  if (n % 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// "#x" followed by hexadecimal digits, else a decimal number.
bool Read64(const pugi::xml_node& node, uint64_t& v) {
  const char* t = node.text().get();
  char* end = nullptr;
  if (t[0] == '#' && (t[1] == 'x' || t[1] == 'X')) {
    v = strtoull(t + 2, &end, 16);
    return end != t + 2 && *end == 0;
  }
  v = strtoull(t, &end, 10);
  return end != t && *end == 0;
}

}  // namespace

uint16_t CSysServiceImpl::GetState() {
  std::lock_guard<std::recursive_mutex> g(m_stateMutex);
  return static_cast<uint16_t>(m_nAdsState);
}

void CSysServiceImpl::RegisterStateChangeCallback(std::function<void(unsigned)> observer) {
  std::lock_guard<std::recursive_mutex> g(m_stateMutex);
  m_observer = std::move(observer);
}

void CSysServiceImpl::Observe(unsigned state) {
  if (m_observer) m_observer(state);
}

void CSysServiceImpl::AdvanceStartCounter() {
  std::lock_guard<std::mutex> g(m_sysStateLock);
  unsigned c = (m_sysState.nFlags >> 8) & 0xF;
  c = (c + 1) % 16;
  if (c == 0) c = 1;
  m_sysState.nFlags = static_cast<uint16_t>((m_sysState.nFlags & ~0x0F00u) | (c << 8));
}

bool CSysServiceImpl::SetupStartParam(PalModuleStartParam& param, uint16_t target) {
  std::memset(&param, 0, sizeof param);
  param.version = 2;
  param.targetState = target;
  param.affinityMask = 1;
  param.comSrvAffinityMask = 1;
  _SYSTEM_INFO info{};
  OsUserGetSystemInfo(&info);
  param.processorCount = info.dwNumberOfProcessors;
  pugi::xml_node system = m_bootConfig.Document().child("MvBootProject").child("System");
  bool found = false;
  if (pugi::xml_node mask = system.child("AffinityMask")) {
    found = true;
    uint64_t v = 0;
    if (Read64(mask, v)) param.affinityMask = v;
    if (pugi::xml_node com = system.child("MvComSrvAffinity"); com && Read64(com, v))
      param.comSrvAffinityMask = v;
  }
  if (pugi::xml_node hash = system.child("UserDbHash")) DecodeHex(hash.text().get(), m_userDbHash);
  uint32_t count = 0;
  pugi::xml_node rt = system.child("RtParam");
  for (uint32_t i = 0; i < 8; ++i) {
    std::string name = "P" + std::to_string(i);
    for (pugi::xml_node p = rt.child(name.c_str()); p; p = p.next_sibling(name.c_str())) {
      if (!p.attribute("Desc")) continue;
      uint64_t v = 0;
      if (Read64(p, v)) {
        param.rtParams[i] = static_cast<uint32_t>(v);
        count = i + 1;
      }
      break;
    }
  }
  param.rtParamCount = count;
  return found;
}

int CSysServiceImpl::StartSystem(uint16_t target) {
  std::lock_guard<std::recursive_mutex> g(m_stateMutex);
  uint16_t state = static_cast<uint16_t>(m_nAdsState);
  // An unloaded kernel image is never driven again, nor one that never came up: an image whose
  // initialisation failed may still take a start, and would run half set up.
  if (state != MV_ADSSTATE_STOP && state != MV_ADSSTATE_INIT) return -1;
  if (m_bMvOsFailed) return -1;
  int cfg = m_bootConfig.LoadCurrentConfig(target, 0, 1);
  RegisterDevdNotification();
  BumpChangeCounter();
  bool fallBack = false;
  int rc = 0;
  PalModuleStartParam param{};
  if (target == MV_ADSSTATE_RUN && cfg < 0) {
    fallBack = true;
  } else {
    SetupStartParam(param, target);
  }
  if (!m_userDbHash.empty())
    m_pPalSrv->InitUserDbHash(m_userDbHash.data(), static_cast<uint32_t>(m_userDbHash.size()));
  RouterVerifyMemory();
  int failure = 0;
  if (!fallBack) {
    rc = m_pPalSrv->MvOsSystemStartPrepare(&param);
    if (rc < 0) {
      if (target == MV_ADSSTATE_RUN) {
        fallBack = true;
      } else {
        AdvanceStartCounter();
        return rc;
      }
    }
  }
  if (!fallBack) {
    ConnectSysPorts();
    EnableEventLoggerAmsPorts();
    CreateRemoteConnections();
    BuildServerList();
    if (BuildExternalModulesList(target))
      m_pPalSrv->MvOsSystemLoadExtModules(m_servers.ExtModuleList());
    std::string startParameter;
    GetServerStartParameter(startParameter);
    m_servers.CreateServers(startParameter);
    m_servers.InitServer();
    if (cfg >= 0 && InitCommands(target, 0) == 0) failure = -1;
    if (!failure && rc > 0) failure = rc;
    if (!failure) {
      m_servers.StartServer();
      if (target == MV_ADSSTATE_RUN) Observe(MV_ADSSTATE_STARTING);
      m_pPalSrv->MvOsSystemStartComplete(target);
      SetState(target);
      Observe(target);
      PostMsg(kMsgSystemStarted, 0, 0, nullptr);
      BumpChangeCounter();
      if (cfg >= 0 && InitCommands(target, 1) == 0) failure = -1;
    }
    if (!failure) {
      if (target == MV_ADSSTATE_RUN)
        PostMsg(kMsgAutoStart, 0, 0, nullptr);
      else if (m_pEventLogger)
        m_pEventLogger->ReleaseDatabase();
      AdvanceStartCounter();
      return 0;
    }
    SetState(MV_ADSSTATE_ERROR);
    StopSystem();
    if (target != MV_ADSSTATE_RUN) {
      AdvanceStartCounter();
      return failure;
    }
  }
  // A RUN start that cannot run starts CONFIG with a freshly loaded configuration.
  m_bootConfig.Document().reset();
  int r = StartSystem(MV_ADSSTATE_CONFIG);
  {
    std::lock_guard<std::mutex> g(m_sysStateLock);
    if (((m_sysState.nFlags >> 8) & 0xF) == 0) m_sysState.nFlags |= 0x0100;
  }
  return r;
}

int CSysServiceImpl::StopSystem() {
  std::lock_guard<std::recursive_mutex> g(m_stateMutex);
  uint16_t state = static_cast<uint16_t>(m_nAdsState);
  int result = 0;
  // After the shutdown the kernel image is gone: nothing is stopped and the state stays.
  if (state == MV_ADSSTATE_SHUTDOWN) return 0;
  if (state != MV_ADSSTATE_INIT && state != MV_ADSSTATE_STOP) {
    UnregisterDevdNotification();
    Observe(MV_ADSSTATE_STOPPING);
    BumpChangeCounter();
    m_servers.ShutdownServer(m_bShuttingDown != 0);
    int r1 = m_pPalSrv->MvOsSystemStopPrepare();
    PostMsg(kMsgSystemStopped, 0, 0, nullptr);
    DisableEventLoggerAmsPorts();
    if (m_pUdpDiscoSocket) m_pUdpDiscoSocket->CloseSocket();
    if (CTcpIpConnection* owner = TcpOwner()) {
      if (!m_bDisableTcpConnReload) {
        owner->RemoveClientSockets();
        if (!m_bShuttingDown) owner->LoadTcpIpConnections();
      } else if (!m_bShuttingDown && owner->StaticRouteFilesChanged()) {
        owner->RemoveClientSockets();
        owner->LoadTcpIpConnections();
      }
    }
    DisconnectSysPorts();
    m_servers.StopServer();
    m_servers.DestroyServerList();
    if (m_bShuttingDown) StopTcpThread();
    int r2 = m_pPalSrv->MvOsSystemStop();
    result = r2 != 0 ? r2 : r1;
    BumpChangeCounter();
  }
  SetState(MV_ADSSTATE_STOP);
  Observe(MV_ADSSTATE_STOP);
  LogEventA(2, 20);
  return result;
}

void CSysServiceImpl::RestartSystem(bool force) {
  std::lock_guard<std::recursive_mutex> g(m_stateMutex);
  if (m_bOsShutdown || m_nAdsState == MV_ADSSTATE_SHUTDOWN) return;
  if (force || m_nAdsState != MV_ADSSTATE_RUN) {
    StopSystem();
    StartSystem(MV_ADSSTATE_RUN);
  }
}

void CSysServiceImpl::ReconfigSystem(bool force) {
  std::lock_guard<std::recursive_mutex> g(m_stateMutex);
  if (m_bOsShutdown || m_nAdsState == MV_ADSSTATE_SHUTDOWN) return;
  if (force || m_nAdsState != MV_ADSSTATE_CONFIG) {
    StopSystem();
    StartSystem(MV_ADSSTATE_CONFIG);
  }
}

int32_t CSysServiceImpl::ShutdownSystem() {
  std::lock_guard<std::recursive_mutex> g(m_stateMutex);
  if (m_nAdsState == MV_ADSSTATE_SHUTDOWN) return 0;
  m_bShuttingDown = 1;
  uint16_t state = static_cast<uint16_t>(m_nAdsState);
  if (state == MV_ADSSTATE_RUN || state == MV_ADSSTATE_CONFIG || state == MV_ADSSTATE_WC19) {
    StopSystem();
  } else {
    StopTcpThread();  // a thread of an earlier start must not outlive the kernel image
    // Nor the ports that stay connected across stops (the logger's and the event logger's),
    // which the shutdown's stop would end: their receive threads read from the image's router.
    DisconnectSysPorts();
  }
  if (m_pPalSrv) {
    VerboseLogEventA(4, 3, "MvPalSrv, Before MvOsShutdown... \n");
    m_pPalSrv->MvOsShutdown();
    VerboseLogEventA(4, 3, "MvPalSrv, Before UnloadMvOs... \n");
    m_pPalSrv->UnloadMvOs(nullptr);
  }
  SetState(MV_ADSSTATE_SHUTDOWN);
  return 0;
}

CTcpIpConnection* CSysServiceImpl::TcpOwner() {
  return m_pTcpThread ? m_pTcpThread->GetTcpIpConnection() : nullptr;
}

bool CSysServiceImpl::CreateRemoteConnections() {
  if (!m_pTcpThread) {
    m_pTcpThread = new (std::nothrow) CTcpThread;
    if (!m_pTcpThread) return false;
    // The event lives as long as the service object, so that a TCP thread that comes up after
    // the time-out never sets a freed event.
    if (!m_hTcpWaitEvent) m_hTcpWaitEvent = OsUserCreateEvent(nullptr, 0, 0, nullptr);
    if (!m_hTcpWaitEvent) return false;
    m_pTcpThread->SetSysSrv(&m_link);
    m_pTcpThread->onOwnerCreated = m_tcpOwnerHook;
    if (!m_pTcpThread->Start()) return false;  // the object is kept: no later start tries again
    DWORD r = OsUserWaitForSingleObject(m_hTcpWaitEvent, 120000);
    if (r != 0) {
      char text[64];
      snprintf(text, sizeof text, "result(%d) != WAIT_OBJECT_0", static_cast<int>(r));
      LogEventA(1, 2, "timeout initializing tcp thread!", text);
      return false;
    }
  }
  if (m_pUdpDiscoSocket) m_pUdpDiscoSocket->OpenSocket();
  return true;
}

bool CSysServiceImpl::StopTcpThread() {
  if (!m_pTcpThread) return false;
  // On its own thread the stop is only posted; the object goes with a later stop.
  if (m_pTcpThread->IsCurrentThread()) return m_pTcpThread->Stop();
  if (!m_pTcpThread->Stop(m_tcpStopTimeoutMs)) {
    // The thread still runs and uses its object: keep it, a later stop waits again.
    char text[64];
    snprintf(text, sizeof text, "Error code: 0x%x", static_cast<unsigned>(OS_WAIT_TIMEOUT));
    LogEventA(1, 2, "Error stopping tcp thread!", text);
    return false;
  }
  delete m_pTcpThread;
  m_pTcpThread = nullptr;
  return true;
}

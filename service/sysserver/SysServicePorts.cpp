// System ports and real-time commands: connecting and disconnecting port 10000, the service's
// blocking AMS port and ADS client, the logger server and the event logger's communication at
// every system start and stop; the plain AMS commands that reach port 10000 (the real-time
// system's state flags and its stop confirmation); the commands to the real-time system on AMS
// port 200; and the synchronous start and stop requests of the internal service interface.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "ams/ports/AmsSyncPort.h"
#include "eventlogger/core/CMvEventLoggerUmBase.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserEvent.h"
#include "platform/OsUserWait.h"
#include "service/base/SysAdsClient.h"
#include "service/discovery/UdpDiscoSocket.h"
#include "service/logging/SysLog.h"
#include "service/registry/MorvRegNetId.h"
#include "service/sysserver/SysService.h"
#include "service/sysserver/SysServiceSinks.h"
#include "sysutil/adslogtext/ErrorStrings.h"
#include "sysutil/sysfile/MvSysFile.h"

namespace {

constexpr uint32_t kPortBufferSize = 4096;
constexpr uint32_t kPortQueueSize = 80;
constexpr uint16_t kReusePort = 0xFFFF;
constexpr uint32_t kMsgStart = 1125;
constexpr uint32_t kMsgStop = 1126;
constexpr uint16_t kRtStateCmd = 0x903;
constexpr uint16_t kRtStatePort = 10;
constexpr uint32_t kRtStopWaitMs = 500;
constexpr uint32_t kEventLoggerPort = 130;
// How long a worker thread's answer waits for port 10000 to come back after a stop.
constexpr auto kPortBackWait = std::chrono::seconds(10);

void DeleteDiscoverySocket(CUdpDiscoSocket* socket) { delete socket; }

template <typename Port>
bool ConnectPort(Port* port) {
  return port->AmsPortConnected() ||
         port->AmsConnect(kReusePort, kPortBufferSize, kPortQueueSize) == 1;
}

}  // namespace

int CSysService::ConnectSysPorts() {
  delete m_pSyncPort;
  delete m_pAdsClient;
  m_pSyncPort = new (std::nothrow) CAmsSyncPort(0, 0, nullptr);
  m_pAdsClient = new (std::nothrow) CSysAdsClient(0, 0, nullptr);
  if (!m_pSysLog) {
    auto* log = new (std::nothrow) CSysLog(std::make_unique<CSysServiceSinks>(*this));
    std::lock_guard<std::mutex> g(m_sysLogLock);
    m_pSysLog = log;
  }
  if (!m_pEventLogger && CreateMvEventLogger(&m_pEventLogger) < 0) m_pEventLogger = nullptr;

  uint16_t failed = 0;
  bool ok = m_pSyncPort && m_pAdsClient && m_pSysLog && m_pEventLogger;
  if (ok && !AmsPortConnected()) {
    AmsNetId_ own = AmsGetNetId();
    if (MorvRegReadLocalMachineId(own))
      SetOwnNetId(own);
    else
      LogEvent(1, 8u, static_cast<const char*>(nullptr), nullptr, nullptr);
    if (AmsConnect(kReusePort, kPortBufferSize, kPortQueueSize) != 1) {
      ok = false;
      failed = AmsGetPort();
    }
  }
  if (AmsPortConnected()) {
    {
      std::lock_guard<std::mutex> g(m_portBackLock);
      m_bPortGone = false;
    }
    m_portBack.notify_all();
  }
  if (ok && !ConnectPort(m_pSyncPort)) {
    ok = false;
    failed = m_pSyncPort->AmsGetPort();
  }
  if (ok && !ConnectPort(m_pAdsClient)) {
    ok = false;
    failed = m_pAdsClient->AmsGetPort();
  }
  if (ok && !ConnectPort(m_pSysLog)) {
    ok = false;
    failed = m_pSysLog->AmsGetPort();
  }
  if (ok) {
    int started = 0;
    if (m_pEventLogger->IsCommunicationStarted(started) < 0 || started) return 1;
    if (m_pEventLogger->StartCommunication() >= 0) return 1;
    failed = kEventLoggerPort;
  }
  std::string text = std::to_string(failed);
  LogEvent(1, 9u, text.c_str(), nullptr, nullptr);
  return 0;
}

bool CSysService::DisconnectSysPorts() {
  uint32_t error = 0;
  if (AmsPortConnected() && AmsDisconnect() != 1) error = AmsGetPort();
  if (m_bShuttingDown) {
    // No start follows: answers waiting for the port give up now.
    {
      std::lock_guard<std::mutex> g(m_portBackLock);
      m_bPortGone = true;
    }
    m_portBack.notify_all();
  }
  if (m_pAdsClient && m_pAdsClient->AmsPortConnected() && m_pAdsClient->AmsDisconnect() != 1)
    error = m_pAdsClient->AmsGetPort();
  if (m_pSyncPort && m_pSyncPort->AmsPortConnected() && m_pSyncPort->AmsDisconnect() != 1)
    error = m_pSyncPort->AmsGetPort();
  if (m_bShuttingDown) {
    if (m_pEventLogger) {
      int started = 0;
      if (m_pEventLogger->IsCommunicationStarted(started) >= 0 && started &&
          m_pEventLogger->EndCommunication() < 0)
        error = kEventLoggerPort;
      delete m_pEventLogger;
      m_pEventLogger = nullptr;
    }
    if (CSysLog* log = TakeSysLog()) {
      if (log->AmsPortConnected() && log->AmsDisconnect() != 1) error = log->AmsGetPort();
      delete log;
    }
  }
  delete m_pSyncPort;
  m_pSyncPort = nullptr;
  delete m_pAdsClient;
  m_pAdsClient = nullptr;
  return error == 0;
}

bool CSysService::AmsSend(AmsCmd* frame) {
  if (CAdsR3::AmsSend(frame)) return true;
  // Only answers wait, and never on the port's own receive thread: a stop waits for that thread.
  if (!(frame->head.stateFlags & AMSCMDSF_RESPONSE) || OnReceiveThread() ||
      AmsGetLastError() != AMSERR_NOT_CONNECTED)
    return false;
  auto until = std::chrono::steady_clock::now() + kPortBackWait;
  std::unique_lock<std::mutex> lk(m_portBackLock);
  for (;;) {
    if (m_bPortGone) return false;
    if (AmsPortConnected()) {
      lk.unlock();
      if (CAdsR3::AmsSend(frame)) return true;
      if (AmsGetLastError() != AMSERR_NOT_CONNECTED) return false;
      lk.lock();
    }
    if (m_portBack.wait_until(lk, until) == std::cv_status::timeout) {
      lk.unlock();
      return AmsPortConnected() && CAdsR3::AmsSend(frame);
    }
  }
}

void CSysService::EnableEventLoggerAmsPorts() {
  if (m_pEventLogger) m_pEventLogger->EnableAmsPorts();
}

void CSysService::DisableEventLoggerAmsPorts() {
  if (m_pEventLogger) m_pEventLogger->DisableAmsPorts();
}

CSysLog* CSysService::TakeSysLog() {
  // Out of reach of the other threads first; its port is disconnected and it is deleted after,
  // without the lock, which its own receive thread may need to log.
  std::lock_guard<std::mutex> g(m_sysLogLock);
  CSysLog* log = m_pSysLog;
  m_pSysLog = nullptr;
  return log;
}

void CSysService::DeleteOwnedServers() {
  delete m_pEventLogger;
  m_pEventLogger = nullptr;
  delete TakeSysLog();
  DeleteDiscoverySocket(m_pUdpDiscoSocket);
  m_pUdpDiscoSocket = nullptr;
}

// Start and stop requests of the internal service interface.

int CSysService::StartMorvane(uint16_t state) {
  if (!PostMsg(kMsgStart, state, 1, nullptr)) return 0;
  if (!SafeWaitForSingleObject(m_hStartStopDone, 0xFFFFFFFF)) return 0;
  if (m_nLastError != 0) InitWarningSignaled();
  return 1;
}

int CSysService::StopMorvane() {
  if (!PostMsg(kMsgStop, 0, 1, nullptr)) return 0;
  if (!SafeWaitForSingleObject(m_hStartStopDone, 0xFFFFFFFF)) return 0;
  if (m_nLastError != 0) InitWarningSignaled();
  return 1;
}

// Plain AMS commands of port 10000.

void CSysService::AmsDispatch(AmsCmd* frame) {
  const AmsHead& head = frame->head;
  // The router's system notices keep the port's enabled state as on every port.
  if (head.stateFlags & AMSCMDSF_SYSCMD) {
    CAmsR3Port::AmsDispatch(frame);
    return;
  }
  if (head.errCode != 0) {
    const char* text = GetErrorString(head.errCode);
    char line[512];
    std::snprintf(line, sizeof(line), "OnInitCmdCallback() CmdId= %d, errCode= 0x%x >> %s",
                  head.cmdId, head.errCode, text ? text : "");
    DebugMsg("%s", line);
  } else if (head.cmdId == kRtStateCmd && head.source.port == kRtStatePort && head.cbData >= 3) {
    static const int kBits[5] = {2, 3, 4, 6, 7};
    const uint8_t* data = frame->Data();
    std::lock_guard<std::mutex> g(m_sysStateLock);
    uint16_t flags = m_sysState.nFlags;
    for (uint32_t i = 0; i < 5; ++i) {
      uint16_t bit = static_cast<uint16_t>(1u << kBits[i]);
      if (i < head.cbData && data[i])
        flags |= bit;
      else
        flags &= static_cast<uint16_t>(~bit);
    }
    m_sysState.nFlags = flags;
  }
  if (head.cmdId == MV_RT_CMD_STOP) OsUserSetEvent(m_hRtStopped);
}

// Commands to the real-time system.

void CSysService::SendRtCmd(int command) {
  if (command < MV_RT_CMD_FIRST || command > MV_RT_CMD_LAST) return;
  alignas(AmsHead) uint8_t buf[sizeof(AmsHead) + 12] = {};
  auto* frame = reinterpret_cast<AmsCmd*>(buf);
  uint32_t length = 0;
  if (command == 4099 || command == 4101) {
    const uint32_t data[3] = {50, 10000, 0};
    std::memcpy(frame->Data(), data, sizeof(data));
    length = sizeof(data);
  }
  AmsMakeHead(frame->head, static_cast<uint16_t>(command), static_cast<int>(length), AmsGetNetId(),
              MV_RT_CMD_PORT, 0, 0, 0);
  (void)AmsSend(frame);  // a command the router does not take finds no real-time system
}

int CSysService::StopRtSystem() {
  OsUserResetEvent(m_hRtStopped);
  alignas(AmsHead) uint8_t buf[sizeof(AmsHead)] = {};
  auto* frame = reinterpret_cast<AmsCmd*>(buf);
  AmsMakeHead(frame->head, MV_RT_CMD_STOP, 0, AmsGetNetId(), MV_RT_CMD_PORT, 0, 0, 0);
  // Without the frame the wait below ends in its time-out, which is then the answer.
  (void)AmsSend(frame);
  return SafeWaitForSingleObject(m_hRtStopped, kRtStopWaitMs);
}

bool CSysService::GetUnixSocketPath(std::filesystem::path& out) {
  out = m_sUnixSocketPath;
  return !m_sUnixSocketPath.empty();
}

int CSysService::FlushRootDrive() { return MvSysFile::FlushDrive({}) ? 1 : 0; }

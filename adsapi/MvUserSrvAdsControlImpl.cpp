// The ADS-state controller (see MvUserSrvAdsControlImpl.h).
#include "adsapi/MvUserSrvAdsControlImpl.h"

#include "adsapi/MvUserSrvAdsImpl.h"
#include "adsapi/MvUserSrvIpcNames.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserCommandLine.h"
#include "platform/OsUserCondition.h"

// Launches an ordinary ADS server and steers it by changing its ADS state. StartProcess merely
// stores the parameters; the init message opens the AMS port, launches the program and polls its
// state. m_wasIdle and m_lastState then decide whether start and shutdown send a request or just
// return S_OK. Requests go to m_serverPort, so SetServerPort has to come before the init message.
// Stop asks for a shutdown and terminates the process if that is refused or takes too long.
CMvUserSrvAdsControlImpl::CMvUserSrvAdsControlImpl(const char* path)
    : CAdsSync(0, 0, nullptr), m_path(path) {}

CMvUserSrvAdsControlImpl::~CMvUserSrvAdsControlImpl() { AmsDisconnect(); }

AmsAddr_ CMvUserSrvAdsControlImpl::ServerAddr() {
  AmsAddr_ a;
  a.netId = AmsGetNetId();
  a.port = m_serverPort;
  return a;
}

void CMvUserSrvAdsControlImpl::AmsDispatch(AmsCmd* frame) {
  uint16_t cmd = frame->head.cmdId;
  if (cmd == 2 || cmd == 3) return;  // the router's system stop and start notices
  CAdsSync::AmsDispatch(frame);
}

HRESULT CMvUserSrvAdsControlImpl::StartProcess(const char* startParam, const char* workDir) {
  if (startParam == nullptr) return E_POINTER;
  m_startParam = startParam;
  m_workDir = workDir ? workDir : "";
  return S_OK;
}

void CMvUserSrvAdsControlImpl::ReapSoon() {
  // Polls about once a millisecond, up to 1000 times, for the child's end; a process id of 0 skips
  // the loop.
  pid_t pid = static_cast<pid_t>(m_proc.dwProcessId);
  for (int i = 0; pid > 0 && i < 1000 && !OsUserChildHasEnded(pid); ++i) OsUserSleep(1);
}

HRESULT CMvUserSrvAdsControlImpl::LaunchAndAwait() {
  std::string line = OsUserQuoteCommandWord(m_path);
  // The start parameter is appended unquoted, unlike the path, so it may hold several arguments.
  if (!m_startParam.empty()) line += " " + m_startParam;
  if (OsUserCreateProcess(line.c_str(), m_workDir.empty() ? nullptr : m_workDir.c_str(), &m_proc) !=
      OS_LAUNCH_OK)
    return E_FAIL;
  // The short timeout keeps one unanswered read from using up the start limit. Both ways out of
  // the loop restore the old value.
  uint32_t saved = m_nTimeout;
  m_nTimeout = 100;
  uint64_t start = OsUserMonotonicMs();
  for (;;) {
    uint16_t a = 0, d = 0;
    uint64_t before = OsUserMonotonicMs();
    if (AdsSyncReadStateReq(ServerAddr(), &a, &d) == 0 &&
        (a == ADSSTATE_IDLE || a == ADSSTATE_RUN)) {
      m_wasIdle = a == ADSSTATE_IDLE;
      m_lastState = a;
      m_nTimeout = saved;
      return S_OK;
    }
    // Tested after a read, so the state is read at least once even with a limit of 0.
    if (OsUserMonotonicMs() - start > m_upLimit) break;
    uint64_t spent = OsUserMonotonicMs() - before;
    // Spaces the reads about 100 ms apart: one that fails after 30 ms is followed by a sleep of 70
    // ms.
    if (spent < 100) OsUserSleep(static_cast<DWORD>(100 - spent));
  }
  m_nTimeout = saved;
  OsUserTerminateProcess(&m_proc, 0);
  m_proc = {};
  return E_FAIL;
}

HRESULT CMvUserSrvAdsControlImpl::StopServer() {
  AmsAddr_ server = ServerAddr();
  int rc = AdsSyncWriteControlReq(server, ADSSTATE_SHUTDOWN, 1, 0, nullptr);
  HRESULT hr;
  if (rc != 0) {
    // A server that does not accept the request is terminated at once, and the caller gets the
    // request's error.
    OsUserTerminateProcess(&m_proc, 0);
    hr = AdsErrorToHResult(rc);
  } else {
    AdsWriteControlReq(server, 0, ADSSTATE_SHUTDOWN, 2, 0, nullptr);
    // The reads that wait for the port to vanish must fail quickly, or a single one could block
    // for the 60000 set at init.
    m_nTimeout = 1;
    if (MvUserSrvWaitPortGone(*this, server, m_goneLimit)) {
      ReapSoon();
      hr = S_OK;
    } else {
      OsUserTerminateProcess(&m_proc, 0);
      hr = MV_HR_TIMEOUT;
    }
  }
  m_proc = {};
  AmsDisconnect();
  m_lastState = 0;
  return hr;
}

HRESULT CMvUserSrvAdsControlImpl::SendMessageToServer(unsigned id) {
  switch (id) {
    case MvServerMsgInit: {
      // m_started is not cleared by a stop, so a second init message is refused even then.
      if (m_started) return MV_HR_INVALID_STATE;
      if (!AmsConnect(0xFFFF, 4096, 80)) return MV_HR_PLATFORM_FAILED;
      m_lastState = 0;
      HRESULT hr = LaunchAndAwait();
      if (hr < 0) {
        AmsDisconnect();
        return hr;
      }
      m_started = true;
      m_nTimeout = 60000;
      // A server found in RUN is already working; m_wasIdle stays false and turns the later start
      // and shutdown messages into no-ops.
      if (!m_wasIdle) return S_OK;
      int rc = AdsSyncWriteControlReq(ServerAddr(), ADSSTATE_INIT, 0, 0, nullptr);
      // Recorded on success alone, so after a refused INIT the start message sends nothing.
      if (rc == 0) m_lastState = ADSSTATE_INIT;
      return AdsErrorToHResult(rc);
    }
    case MvServerMsgStart: {
      if (!m_wasIdle || m_lastState != ADSSTATE_INIT) return S_OK;
      int rc = AdsSyncWriteControlReq(ServerAddr(), ADSSTATE_START, 0, 0, nullptr);
      // Records RUN although START was requested, because the shutdown message looks for RUN.
      if (rc == 0) m_lastState = ADSSTATE_RUN;
      return AdsErrorToHResult(rc);
    }
    case MvServerMsgShutdown: {
      if (!m_wasIdle || m_lastState != ADSSTATE_RUN) return S_OK;
      int rc = AdsSyncWriteControlReq(ServerAddr(), ADSSTATE_STOP, 0, 0, nullptr);
      // Set whatever the result, so a repeated shutdown message sends no second STOP.
      m_lastState = ADSSTATE_STOP;
      return AdsErrorToHResult(rc);
    }
    case MvServerMsgStop: return StopServer();
    default: return S_OK;
  }
}

// The ADS-write controller (see MvUserSrvAdsImpl.h).
#include "adsapi/MvUserSrvAdsImpl.h"

#include <sys/types.h>

#include "adsapi/MvUserSrvIpcNames.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserCommandLine.h"
#include "platform/OsUserCondition.h"

namespace {
// Runs the controller's end of a channel on which the child first announces its own ADS port.
// StartProcess opens the controller's port, launches the child and blocks on m_registered.
// Meanwhile AdsWriteInd, on the port's receive thread, checks the registration, stores m_childPort
// and sets the event. SendMessageToServer then writes to that port, and the destructor sends the
// quit message and waits for the port to vanish. Fields that both threads use, such as m_childPort
// and m_awaiting, are atomic.
constexpr HRESULT HR_NOT_READY = static_cast<HRESULT>(0x98110707u);
constexpr uint32_t AMSERR_PORT_NOT_FOUND = 6;
constexpr uint32_t ERR_INVALID_SIZE = 1797;
constexpr uint32_t ERR_INVALID_STATE = 1810;
constexpr uint32_t ERR_ACCESS_DENIED = 1827;
}  // namespace

bool MvUserSrvWaitPortGone(CAdsSync& client, const AmsAddr_& target, uint32_t limitMs) {
  uint64_t start = OsUserMonotonicMs();
  for (;;) {
    uint16_t a, d;
    // Only this error counts as gone. A timeout or another error keeps the wait going, so a child
    // that is merely slow is not taken for one that has ended.
    if (static_cast<uint32_t>(client.AdsSyncReadStateReq(target, &a, &d)) == AMSERR_PORT_NOT_FOUND)
      return true;
    // The limit is checked between reads, so the wait can overrun by one read's timeout; callers
    // set m_nTimeout to 1 beforehand.
    if (OsUserMonotonicMs() - start > limitMs) return false;
    OsUserSleep(1);
  }
}

CMvUserSrvAdsImpl::CMvUserSrvAdsImpl(const char* path, const char* name)
    : CAdsSync(0, 0, name),
      m_registered(OsUserCreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_path(path) {}

CMvUserSrvAdsImpl::~CMvUserSrvAdsImpl() {
  if (m_started) {
    m_nTimeout = 1;
    if (m_childPort != 0) {
      AmsAddr_ child = ChildAddr();
      // The result is ignored, because the port's disappearance decides whether the child has to
      // be terminated.
      AdsSyncWriteReq(child, MvServerMsgQuit, 0, 0, nullptr);
      if (!MvUserSrvWaitPortGone(*this, child, m_goneLimit)) OsUserTerminateProcess(&m_proc, 0);
    }
    // Reap the child once it has gone, within a short grace.
    pid_t pid = static_cast<pid_t>(m_proc.dwProcessId);
    for (int i = 0; pid > 0 && i < 1000 && !OsUserChildHasEnded(pid); ++i) OsUserSleep(1);
    m_proc = {};
  }
  // The port is closed before the event is deleted, since AdsWriteInd sets that event.
  AmsDisconnect();
  if (m_registered) OsUserDeleteEvent(m_registered);
}

AmsAddr_ CMvUserSrvAdsImpl::ChildAddr() {
  AmsAddr_ a;
  a.netId = AmsGetNetId();
  a.port = m_childPort;
  return a;
}

std::string CMvUserSrvAdsImpl::BuildCommandLine(const std::string& path,
                                                const std::string& startParam, uint16_t port) {
  std::string param = startParam;
  // A closing quote is taken off and put back after the port, which keeps the parameter one
  // argument: "abc" in quotes with port 33000 becomes "abc:33000" inside the same quotes.
  bool quoted = !param.empty() && param.back() == '"';
  if (quoted) param.pop_back();
  std::string line = OsUserQuoteCommandWord(path) + " " + param + ":" + std::to_string(port);
  if (quoted) line += '"';
  return line;
}

HRESULT CMvUserSrvAdsImpl::StartProcess(const char* startParam, const char* workDir) {
  if (startParam == nullptr || startParam[0] == 0) return E_INVALIDARG;
  // Connecting comes first because the command line carries the port number obtained here.
  if (!AmsConnect(0xFFFF, 4096, 80)) return HR_NOT_READY;
  m_nTimeout = 60000;
  std::string line = BuildCommandLine(m_path, startParam, AmsGetPort());
  // Reset before the launch, not after it, so that a registration arriving ahead of the wait still
  // counts.
  OsUserResetEvent(m_registered);
  // Must be set before the launch: the child may register while m_started is still false, and
  // would otherwise be denied.
  m_awaiting = true;
  bool ok = OsUserCreateProcess(line.c_str(), workDir, &m_proc) == OS_LAUNCH_OK &&
            OsUserWaitForEvent(m_registered, m_registerLimit) == OS_WAIT_OBJECT_0;
  m_awaiting = false;
  if (ok) {
    // Stored before m_started, because AdsWriteInd relies on the process id as soon as it sees
    // m_started true.
    m_childPid = static_cast<pid_t>(m_proc.dwProcessId);
    m_started = true;
    return S_OK;
  }
  if (m_proc.dwProcessId != 0) OsUserTerminateProcess(&m_proc, 0);
  m_proc = {};
  AmsDisconnect();
  // A failed launch and a missing registration give the same result.
  return MV_HR_TIMEOUT;
}

void CMvUserSrvAdsImpl::AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                    uint32_t offset, uint32_t length, void* data) {
  if (group != 1) {
    CAdsSync::AdsWriteInd(source, invokeId, group, offset, length, data);
    return;
  }
  if (length != 0) {
    AdsWriteRes(source, invokeId, ERR_INVALID_SIZE);
    return;
  }
  // From a port of this router, while the started child is awaited or still runs; a later
  // registration (the child initialised its queue again) replaces the port.
  bool running = m_awaiting || (m_started && !OsUserChildHasEnded(m_childPid));
  if (!running || source.netId != AmsGetNetId()) {
    AdsWriteRes(source, invokeId, ERR_ACCESS_DENIED);
    return;
  }
  // The same port registering twice is an error, while a different port falls through and replaces
  // the old one.
  if (m_childPort != 0 && source.port == m_childPort) {
    AdsWriteRes(source, invokeId, ERR_INVALID_STATE);
    return;
  }
  // The port is stored before the event is set, so StartProcess wakes with it in place.
  m_childPort = source.port;
  OsUserSetEvent(m_registered);
  AdsWriteRes(source, invokeId, 0);
}

void CMvUserSrvAdsImpl::AmsDispatch(AmsCmd* frame) {
  uint16_t cmd = frame->head.cmdId;
  if (cmd == 2 || cmd == 3) return;  // the router's system stop and start notices
  CAdsSync::AmsDispatch(frame);
}

// Nothing is left to set up here, as StartProcess returns only after the child has registered or
// the start has failed.
HRESULT CMvUserSrvAdsImpl::Initialize() { return m_started ? S_OK : E_FAIL; }

HRESULT CMvUserSrvAdsImpl::SendMessageToServer(unsigned id) {
  if (m_childPort == 0) return MV_HR_INVALID_STATE;
  return AdsErrorToHResult(AdsSyncWriteReq(ChildAddr(), id, 0, 0, nullptr));
}

// The semaphore-kind controller (see MvUserSrvQueueImpl.h).
#include "adsapi/MvUserSrvQueueImpl.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "adsapi/MvUserSrvIpcNames.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserCondition.h"
#include "platform/OsUserProcess.h"
#include "platform/OsUserSysCall.h"

namespace {
// Each constructor copies these once, so a later change leaves existing controllers alone. They
// are atomic because one thread may set them while another creates a controller.
std::atomic<uint32_t> g_openLimit{20000};
std::atomic<uint32_t> g_longLimit{120000};
std::atomic<uint32_t> g_shortLimit{20000};
}  // namespace

void CMvUserSrvQueueImpl::SetDefaultLimits(uint32_t openMs, uint32_t longMs, uint32_t shortMs) {
  g_openLimit = openMs;
  g_longLimit = longMs;
  g_shortLimit = shortMs;
}

CMvUserSrvQueueImpl::CMvUserSrvQueueImpl(const char* path)
    : m_openLimit(g_openLimit),
      m_longLimit(g_longLimit),
      m_shortLimit(g_shortLimit),
      m_path(path) {}

CMvUserSrvQueueImpl::~CMvUserSrvQueueImpl() {
  // Quit, after any answer still owed; the result is not used.
  if (IsOpen()) SendMessageToServer(MvServerMsgQuit);
  CloseQueue();
}

// False until StartProcess has stored a pid; without one, the waits end by time alone.
bool CMvUserSrvQueueImpl::ChildEnded() { return m_pid > 0 && OsUserChildHasEnded(m_pid); }

void CMvUserSrvQueueImpl::KillChild() {
  if (m_pid > 0) {
    OsUserSignalChild(m_pid, SIGKILL);
    OsUserChildHasEnded(m_pid);
  }
}

void CMvUserSrvQueueImpl::CloseQueue() {
  // Each handle goes back to its empty value, so a second call does nothing, and IsOpen, which
  // looks at m_res alone, turns false.
  if (m_map) munmap(const_cast<uint32_t*>(m_map), 8);
  m_map = nullptr;
  if (m_shm >= 0) OsSys::close(m_shm);
  m_shm = -1;
  if (m_req) sem_close(m_req);
  if (m_res) sem_close(m_res);
  m_req = m_res = nullptr;
}

HRESULT CMvUserSrvQueueImpl::StartProcess(const char*, const char* workDir) {
  std::string req = get_name_req(m_path), res = get_name_res(m_path), shm = get_name_shm(m_path);
  // Names left by an earlier run must go before the spawn; otherwise OpenQueue could find the old
  // response semaphore and take the new child for ready.
  sem_unlink(req.c_str());
  sem_unlink(res.c_str());
  shm_unlink(shm.c_str());
  std::string base = MvUserSrvBaseName(m_path);
  const char* argv[] = {base.c_str(), nullptr};
  pid_t pid = -1;
  if (OsUserSpawnProcess(m_path.c_str(), argv, workDir, &pid) != OS_LAUNCH_OK)
    return MV_HR_PLATFORM_FAILED;
  m_pid = pid;
  return S_OK;
}

bool CMvUserSrvQueueImpl::OpenQueue(uint32_t limitMs) {
  std::string req = get_name_req(m_path), res = get_name_res(m_path), shm = get_name_shm(m_path);
  uint64_t start = OsUserMonotonicMs();
  for (;;) {
    sem_t* s = sem_open(res.c_str(), 0);
    if (s != SEM_FAILED) {
      m_res = s;
      break;
    }
    // A limit of 0 allows a single attempt. A child that has already exited ends the wait early,
    // since it can no longer create the name.
    if (limitMs < 1 || OsUserMonotonicMs() - start >= limitMs || ChildEnded()) break;
    OsUserSleep(1);
  }
  if (m_res == nullptr) {
    KillChild();
    CloseQueue();
    return false;
  }
  m_req = sem_open(req.c_str(), 0);
  // SEM_FAILED becomes null so that CloseQueue does not hand it to sem_close. Each later step runs
  // only if the one before it worked, so m_map alone tells at the end whether all of them did.
  if (m_req == SEM_FAILED) m_req = nullptr;
  if (m_req) m_shm = shm_open(shm.c_str(), O_RDWR, 0);
  if (m_shm >= 0) {
    void* p = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, m_shm, 0);
    if (p != MAP_FAILED) m_map = static_cast<volatile uint32_t*>(p);
  }
  if (m_map == nullptr) {
    CloseQueue();
    return false;
  }
  return true;
}

HRESULT CMvUserSrvQueueImpl::Initialize() {
  if (IsOpen()) return S_OK;
  return OpenQueue(m_openLimit) ? S_OK : MV_HR_TIMEOUT;
}

CMvUserSrvQueueImpl::Answer CMvUserSrvQueueImpl::TakeAnswer(uint32_t limitMs, HRESULT& result) {
  uint64_t start = OsUserMonotonicMs();
  bool failedOnce = false;
  for (;;) {
    // The semaphore is tried before the clock and the child are looked at, so an answer already
    // posted is taken even with a limit of 0 or after the child has exited.
    if (sem_trywait(m_res) == 0) {
      result = failedOnce ? E_FAIL : static_cast<HRESULT>(m_map[1]);
      return Answer::Taken;
    }
    bool notPosted = errno == EAGAIN;
    // EAGAIN only means that nothing is posted yet and EINTR is simply retried; another error is
    // remembered until the wait ends.
    if (!notPosted && errno != EINTR) failedOnce = true;
    if (OsUserMonotonicMs() - start > limitMs) return Answer::TimedOut;
    if (ChildEnded()) return Answer::ChildEnded;
    // Any failure pauses too, so that a persistent error is no busy loop.
    OsUserSleep(notPosted ? 5 : 1);
  }
}

HRESULT CMvUserSrvQueueImpl::WaitForAnswer(unsigned id, uint32_t limitMs) {
  HRESULT result = S_OK;
  switch (TakeAnswer(limitMs, result)) {
    case Answer::Taken: return result;
    case Answer::ChildEnded:
      MvUserSrvLog(LOG_ALERT, "Failed to send %s message to '%s'! The process has terminated.",
                   MessageIdToString(id), m_path.c_str());
      return MV_HR_PLATFORM_FAILED;
    case Answer::TimedOut: break;
  }
  // A child that does not answer these two is ended by force; with the queue closed, the next send
  // returns MV_HR_INVALID_STATE.
  if (id == MvServerMsgShutdown || id == MvServerMsgStop) {
    MvUserSrvLog(LOG_ALERT, "Server '%s' is not responding to %s message!", m_path.c_str(),
                 MessageIdToString(id));
    KillChild();
    CloseQueue();
    return MV_HR_TIMEOUT;
  }
  if (id == MvServerMsgInit || id == MvServerMsgStart) {
    // The child may still answer: that answer is owed and collected before the next message.
    m_owedAnswer = id;
    if (id == MvServerMsgStart) {
      MvUserSrvLog(LOG_NOTICE, "Server '%s' start message is pending.", m_path.c_str());
      // No answer has been posted here, so this is whatever word 1 holds at the moment, not a
      // time-out code.
      return static_cast<HRESULT>(m_map[1]);
    }
  }
  return MV_HR_TIMEOUT;
}

HRESULT CMvUserSrvQueueImpl::CollectOwedAnswer() {
  unsigned id = m_owedAnswer;
  // Cleared before the wait, so that one debt is collected at most once. With the default limits,
  // an init unanswered after 120000 ms gets up to 20000 ms more here.
  m_owedAnswer = 0;
  HRESULT late = S_OK;
  Answer a = TakeAnswer(m_shortLimit, late);
  if (a == Answer::Taken) return S_OK;  // the late answer of an earlier message: not used
  if (a == Answer::ChildEnded)
    MvUserSrvLog(LOG_ALERT, "Failed to send %s message to '%s'! The process has terminated.",
                 MessageIdToString(id), m_path.c_str());
  MvUserSrvLog(LOG_ALERT, "Server '%s' is not responding to %s message!", m_path.c_str(),
               MessageIdToString(id));
  KillChild();
  CloseQueue();
  return a == Answer::ChildEnded ? MV_HR_PLATFORM_FAILED : MV_HR_TIMEOUT;
}

HRESULT CMvUserSrvQueueImpl::SendMessageToServer(unsigned id) {
  if (!IsOpen()) return MV_HR_INVALID_STATE;
  if (m_owedAnswer != 0) {
    HRESULT hr = CollectOwedAnswer();
    if (hr < 0) return hr;
  }
  // The id must be in place before the post, because the child may read word 0 as soon as its wait
  // on the request semaphore returns.
  m_map[0] = id;
  if (sem_post(m_req) != 0) return E_FAIL;
  return WaitForAnswer(
      id, id == MvServerMsgInit || id == MvServerMsgStart ? m_longLimit : m_shortLimit);
}

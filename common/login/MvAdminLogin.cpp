// The administrator groups and the throttle of failed administrator checks.
#include "common/login/MvAdminLogin.h"

// Supplies the administrator group names and judges one password check at a time: constructing an
// Attempt takes the throttle's lock and decides on refusal, and Passed or Failed then records the
// outcome.
const std::vector<std::string>& MvAdminGroups() {
  static const std::vector<std::string> groups = {"MvAdmin", "Administrators", "Administratoren",
                                                  "wheel", "sudo"};
  return groups;
}

CMvLoginThrottle::Attempt::Attempt(CMvLoginThrottle& throttle)
    : m_throttle(throttle), m_hold(throttle.m_lock) {
  CMvLoginThrottle& t = m_throttle;
  DWORD now = t.m_tick();
  DWORD elapsed = now - t.m_lastFailure;
  if (t.m_failures >= 21) {
    if (elapsed < 1000)
      m_refused = true;
    else if (elapsed > 10000)
      t.m_failures = 0;
  } else if (t.m_failures >= 3 && elapsed < 100) {
    m_refused = true;
  }
  if (m_refused) {
    t.m_lastFailure = now;
    ++t.m_failures;
  }
}

void CMvLoginThrottle::Attempt::Passed() { m_throttle.m_failures = 0; }

// Runs under the lock the constructor took, so it must not lock again. A refusal is already
// counted there.
void CMvLoginThrottle::Attempt::Failed() {
  m_throttle.m_lastFailure = m_throttle.m_tick();
  ++m_throttle.m_failures;
}

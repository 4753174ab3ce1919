// The administrator check of discovery (and of the connection owner): the groups that count as
// administrators, the throttle against guessing, group membership and the PAM check under the
// service name "mvsyssrvum". Failures are written to syslog; passwords never are.
#include <syslog.h>

#include "common/login/MvAdminLogin.h"
#include "platform/OsUserAuth.h"
#include "platform/OsUserBase.h"
#include "service/discovery/UdpDiscoSocket.h"
#include "sysutil/syslog/MvLogSyslog.h"

namespace {
// CheckPassword is the gate: it sorts out the services that need no login, then consults the
// throttle, then looks for an existing administrator group, and only then calls UserIsMemberOf.
// That method tests group membership first and runs PAM afterwards, so a user outside the groups
// never reaches the password check.
constexpr const char* kPamService = "mvsyssrvum";
}

const std::vector<std::string>& CUdpDiscoSocket::AdminGroups() { return MvAdminGroups(); }

bool CUdpDiscoSocket::UserGroupIsAvailable(const std::vector<std::string>& groups) {
  // One existing group is enough; an empty list gives false.
  for (const std::string& g : groups)
    if (OsUserGroupExists(g.c_str())) return true;
  return false;
}

bool CUdpDiscoSocket::UserIsMemberOf(const char* user, const char* password,
                                     const std::vector<std::string>& groups) {
  if (!user || !password) return false;
  switch (OsUserIsMemberOfGroups(user, groups)) {
    case OsUserGroupCheck::Member: break;
    case OsUserGroupCheck::ScanFailed:
      mv_log_syslog(LOG_ERR, "User group data base scanning failed.\n");
      return false;
    default: return false;
  }
  // Account management is a separate PAM step, so a correct password can still be refused here.
  OsUserPamResult r = OsUserPamCheck(kPamService, user, password);
  switch (r.failed) {
    case OsUserPamResult::Ok: return true;
    case OsUserPamResult::Start:
      mv_log_syslog(LOG_ERR, "PAM start failed: %s\n", r.text.c_str());
      return false;
    case OsUserPamResult::Authenticate:
      mv_log_syslog(LOG_ERR, "PAM authentication failed: %s\n", r.text.c_str());
      return false;
    case OsUserPamResult::AccountManagement:
      mv_log_syslog(LOG_INFO, "PAM Account management failed: %s\n", r.text.c_str());
      return false;
  }
  return false;
}

// Returns 1 for accepted, 0 for refused and -1 for throttled. ServeRequest sends nothing on -1,
// while 0 lets BuildAnswer report an access error.
int CUdpDiscoSocket::CheckPassword(const UdpDiscoTagRef* user, const UdpDiscoTagRef* password,
                                   uint32_t service) {
  if (service == UDPDISCO_IDENTIFY || service == UDPDISCO_ROUTE_ENTRY) return 1;
  if (!user || !password || !user->IsText() || !password->IsText()) return 0;
  const std::vector<std::string>& groups = AdminGroups();
  CMvLoginThrottle::Attempt attempt(m_loginThrottle);
  if (attempt.Refused()) return -1;
  // Without an administrator group on the system the request is refused, and the attempt is marked
  // neither passed nor failed.
  if (!UserGroupIsAvailable(groups)) return 0;
  if (UserIsMemberOf(user->Text(), password->Text(), groups)) {
    attempt.Passed();
    return 1;
  }
  attempt.Failed();
  return 0;
}

// Users, groups and password checks of this machine: whether a group exists, whether a user
// belongs to one of a list of groups, and a PAM password check of a user under a PAM service
// name. The directory PAM reads its service files from can be set (tests use one of their own;
// by default PAM's own directory is used).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The directory of PAM service files; empty for PAM's default ("/etc/pam.d").
void OsUserSetPamConfDir(const std::string& directory);
std::string OsUserGetPamConfDir();

// True when a group of that name exists in the group database.
bool OsUserGroupExists(const char* name);

// Membership of a user in any of the groups, names compared without regard to case.
enum class OsUserGroupCheck {
  Member,
  NotMember,
  UnknownUser,
  ScanFailed,  // the user's group list could not be read (out of memory, or empty)
};
OsUserGroupCheck OsUserIsMemberOfGroups(const char* user, const std::vector<std::string>& groups);
// The same for the user with that id (UnknownUser when the id has no entry).
OsUserGroupCheck OsUserUidIsMemberOfGroups(uid_t uid, const std::vector<std::string>& groups);

// Result of a PAM check: the step that failed (none on success) and PAM's text for its error.
struct OsUserPamResult {
  enum Step { Ok, Start, Authenticate, AccountManagement } failed = Ok;
  int code = 0;
  std::string text;
};
// pam_start with the service and the user, pam_authenticate and pam_acct_mgmt (flags 0), then
// pam_end. The password answers every hidden-input prompt of the conversation; it is held in one
// process-wide slot for the exchange, so PAM checks of the process run one at a time.
OsUserPamResult OsUserPamCheck(const char* service, const char* user, const char* password);

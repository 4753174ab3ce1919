// Users, groups and PAM password checks over the group database (getgrnam, getgrouplist,
// getgrgid) and libpam. The password reaches PAM's conversation function through the one
// process-wide credential slot, CDisoveryCredentials, whose lock is held for a whole check.
#include "platform/OsUserAuth.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Answers group-membership questions from the account database and checks passwords through PAM. A
// lookup by uid is turned into a user name and then follows the lookup by name, which gathers the
// user's group ids and compares their names with the wanted list. A PAM check puts the password
// pointer in the shared slot, PAM calls back into conversation to fetch it, and the slot is
// cleared before the result is returned. The directory lock is taken while the credential lock is
// held, so a holder of g_confDirLock must not start a check.
std::mutex g_confDirLock;  // guards g_confDir
std::string g_confDir;

// The password of the PAM check in progress and the lock that serialises the checks.
class CDisoveryCredentials {
 public:
  std::mutex lock;  // guards password for the length of one check
  const char* password = nullptr;
};

CDisoveryCredentials& Credentials() {
  static CDisoveryCredentials credentials;
  return credentials;
}

constexpr int kMaxMessages = 32;

// count is the number of entries already filled, not the size of the array.
void FreeResponses(pam_response* responses, int count) {
  for (int i = 0; i < count; ++i) {
    if (responses[i].resp) {
      std::memset(responses[i].resp, 0, std::strlen(responses[i].resp));
      std::free(responses[i].resp);
    }
  }
  std::free(responses);
}

// Answers every prompt without echo with a copy of the stored password.
int conversation(int count, const pam_message** messages, pam_response** responses, void*) {
  if (count > kMaxMessages || count < 1) return PAM_CONV_ERR;
  auto* out =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  // Read without locking: OsUserPamCheck already holds the lock around the PAM calls, and locking
  // this non-recursive mutex again would deadlock.
  const char* password = Credentials().password;
  for (int i = 0; i < count; ++i) {
    // Any other message style, a null password or a failed copy ends the whole conversation. Entry
    // i holds no string then, so only the i entries before it are released.
    if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF || !password ||
        !(out[i].resp = strdup(password))) {
      FreeResponses(out, i);
      return PAM_CONV_ERR;
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

}  // namespace

void OsUserSetPamConfDir(const std::string& directory) {
  std::lock_guard<std::mutex> lk(g_confDirLock);
  g_confDir = directory;
}

std::string OsUserGetPamConfDir() {
  std::lock_guard<std::mutex> lk(g_confDirLock);
  return g_confDir;
}

bool OsUserGroupExists(const char* name) {
  if (!name || !*name) return false;
  group entry;
  group* found = nullptr;
  std::string buffer(4096, '\0');
  for (;;) {
    int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    // A missing group gives rc 0 with found null. The buffer grows from 4 KiB in steps of four up
    // to 64 MiB; ERANGE at that size counts as not found.
    if (rc != ERANGE || buffer.size() > (1u << 24)) return rc == 0 && found;
    buffer.resize(buffer.size() * 4);
  }
}

OsUserGroupCheck OsUserIsMemberOfGroups(const char* user, const std::vector<std::string>& groups) {
  if (!user) return OsUserGroupCheck::UnknownUser;
  passwd entry;
  passwd* found = nullptr;
  std::string buffer(4096, '\0');
  for (;;) {
    int rc = getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() <= (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || !found) return OsUserGroupCheck::UnknownUser;
    break;
  }
  // Room for 15 groups first; while the list does not fit, four times the room.
  int room = 15;
  std::vector<gid_t> list;
  for (;;) {
    try {
      list.resize(static_cast<size_t>(room));
    } catch (const std::bad_alloc&) {
      return OsUserGroupCheck::ScanFailed;
    }
    // getgrouplist overwrites n, so each round starts again from room: 15, 60, 240 and so on, up
    // to 3932160 entries before giving up.
    int n = room;
    if (getgrouplist(user, entry.pw_gid, list.data(), &n) >= 0) {
      // Cuts off the unused zero entries, which would otherwise be looked up as group id 0.
      list.resize(static_cast<size_t>(n));
      break;
    }
    if (room > (1 << 20)) return OsUserGroupCheck::ScanFailed;
    room *= 4;
  }
  if (list.empty()) return OsUserGroupCheck::ScanFailed;
  std::string groupBuffer(4096, '\0');
  for (gid_t gid : list) {
    group g;
    group* hit = nullptr;
    int rc;
    while ((rc = getgrgid_r(gid, &g, groupBuffer.data(), groupBuffer.size(), &hit)) == ERANGE &&
           groupBuffer.size() <= (1u << 24))
      groupBuffer.resize(groupBuffer.size() * 4);
    // A group id without a readable entry is skipped, so it cannot match but does not end the
    // scan.
    if (rc != 0 || !hit || !g.gr_name) continue;
    for (const std::string& name : groups)
      if (strcasecmp(g.gr_name, name.c_str()) == 0) return OsUserGroupCheck::Member;
  }
  return OsUserGroupCheck::NotMember;
}

OsUserGroupCheck OsUserUidIsMemberOfGroups(uid_t uid, const std::vector<std::string>& groups) {
  passwd entry;
  passwd* found = nullptr;
  std::string buffer(4096, '\0');
  int rc;
  while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() <= (1u << 24))
    buffer.resize(buffer.size() * 4);
  if (rc != 0 || !found || !entry.pw_name) return OsUserGroupCheck::UnknownUser;
  // pw_name points into buffer, which has to stay alive and unchanged during this call.
  return OsUserIsMemberOfGroups(entry.pw_name, groups);
}

OsUserPamResult OsUserPamCheck(const char* service, const char* user, const char* password) {
  OsUserPamResult result;
  CDisoveryCredentials& credentials = Credentials();
  std::lock_guard<std::mutex> lk(credentials.lock);
  // Only the pointer is stored, so the caller's string must stay valid until the check returns.
  credentials.password = password;
  pam_conv conv{conversation, nullptr};
  pam_handle_t* handle = nullptr;
  std::string dir = OsUserGetPamConfDir();
  int rc = pam_start_confdir(service, user, &conv, dir.empty() ? nullptr : dir.c_str(), &handle);
  if (rc != PAM_SUCCESS) {
    result.failed = OsUserPamResult::Start;
    result.code = rc;
    const char* text = pam_strerror(handle, rc);
    result.text = text ? text : "";
    if (handle) pam_end(handle, rc);
    credentials.password = nullptr;
    return result;
  }
  rc = pam_authenticate(handle, 0);
  if (rc != PAM_SUCCESS) {
    result.failed = OsUserPamResult::Authenticate;
  } else {
    // Runs only after the password was accepted; an expired account, for instance, is reported as
    // AccountManagement and not as Authenticate.
    rc = pam_acct_mgmt(handle, 0);
    if (rc != PAM_SUCCESS) result.failed = OsUserPamResult::AccountManagement;
  }
  if (rc != PAM_SUCCESS) {
    result.code = rc;
    // The text is copied into the result while the handle is still open, before pam_end releases
    // it.
    const char* text = pam_strerror(handle, rc);
    result.text = text ? text : "";
  }
  pam_end(handle, rc);
  credentials.password = nullptr;
  return result;
}

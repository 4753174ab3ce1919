// The rotation of backup names (see OsUserFileAside.h).
#include "platform/OsUserFileAside.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/OsUserSysCall.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool Taken(const std::string& name, const std::vector<std::string>& companions) {
  if (Exists(name)) return true;
  for (const std::string& c : companions)
    if (Exists(name + c)) return true;
  return false;
}

// Renames a file and its companions; false when the file itself could not be renamed.
bool Move(const std::string& from, const std::string& to,
          const std::vector<std::string>& companions) {
  if (OsSys::rename(from.c_str(), to.c_str()) != 0) return false;
  // A companion left behind is not used with the file.
  for (const std::string& c : companions)
    if (Exists(from + c)) (void)OsSys::rename((from + c).c_str(), (to + c).c_str());
  return true;
}

int FirstFree(const std::string& base, const char* suffix,
              const std::vector<std::string>& companions) {
  for (int i = 0; i <= OS_ASIDE_NUMBERED_NAMES; ++i)
    if (!Taken(OsUserAsideName(base, suffix, i), companions)) return i;
  return -1;
}

}  // namespace

std::string OsUserAsideName(const std::string& base, const char* suffix, int index) {
  if (index == 0) return base + suffix;
  return base + "." + std::to_string(index) + suffix;
}

bool OsUserMoveAside(const std::string& path, const std::string& base, const char* suffix,
                     const std::vector<std::string>& companions, std::string& name) {
  int free = FirstFree(base, suffix, companions);
  if (free < 0) {
    // Every name is taken: the oldest backup goes, the others move up one place.
    std::string oldest = OsUserAsideName(base, suffix, 0);
    ::unlink(oldest.c_str());
    for (const std::string& c : companions) ::unlink((oldest + c).c_str());
    for (int i = 1; i <= OS_ASIDE_NUMBERED_NAMES; ++i) {
      std::string from = OsUserAsideName(base, suffix, i);
      if (Exists(from)) Move(from, OsUserAsideName(base, suffix, i - 1), companions);
    }
    free = FirstFree(base, suffix, companions);
  }
  name = OsUserAsideName(base, suffix, free < 0 ? OS_ASIDE_NUMBERED_NAMES : free);
  if (free < 0) {
    errno = EEXIST;
    return false;
  }
  return Move(path, name, companions);
}

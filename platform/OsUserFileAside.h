// Setting a file aside under a rotation of backup names, as the registry and the history
// database do with a file they cannot use: base + suffix, then base.1 + suffix ... base.N +
// suffix. The file goes to the first free name, so older backups are kept; when every name is
// taken, the oldest (base + suffix) is removed and the others move up one place, so the file
// takes the last name. Companions (such as a journal, "-journal") move with each file.
#pragma once

#include <string>
#include <vector>

constexpr int OS_ASIDE_NUMBERED_NAMES = 5;

// The backup name of place `index` (0: base + suffix; n: base + "." + n + suffix).
std::string OsUserAsideName(const std::string& base, const char* suffix, int index);

// Moves `path` (and its companions) aside; true with the name it took, false with errno when
// the file could not be moved (it then stays where it was). `name` is the name tried.
[[nodiscard]] bool OsUserMoveAside(const std::string& path, const std::string& base,
                                   const char* suffix, const std::vector<std::string>& companions,
                                   std::string& name);

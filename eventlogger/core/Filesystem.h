// Existence tests of the event logger's configured folders and files. Both follow symbolic
// links and answer false, never an error, when the status of a path cannot be had (missing,
// no permission, a loop of links, a name too long).
#pragma once

namespace MvEventLoggerUm {

struct Filesystem {
  // True for an existing file system object of any kind, a directory too.
  static bool UserFileExists(const char* path);
  // True for an existing directory.
  static bool UserDirectoryExists(const char* path);
};

}  // namespace MvEventLoggerUm

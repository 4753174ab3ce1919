// What the file records (find data, file information) take from the file system: attributes,
// the three times as _FILETIME and the size. Shared by the handle calls and the search.
#pragma once

#include <cstdint>

#include "platform/OsTypes.h"

struct OsUserFileStat {
  DWORD attributes;   // 16 directory, 128 regular file, 0xFFFFFFFF any other kind
  uint64_t creation;  // _FILETIME counts
  uint64_t lastAccess;
  uint64_t lastWrite;
  uint64_t size;
};

// Examines a descriptor (path NULL) or a path (following symbolic links). The creation time is
// the birth time where the file system records one (statx STATX_BTIME); where it does not
// (older kernels and file systems) it is the status-change time, the nearest to a creation
// time that such a file system keeps.
// False with errno set when the file cannot be examined.
[[nodiscard]] bool OsUserStatFile(int fd, const char* path, OsUserFileStat& out);


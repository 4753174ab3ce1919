// Records of the file services of the system ADS server: the create record of index group 110,
// the status record of group 134 and the find record of group 133, packed to their wire sizes.
#pragma once

#include <cstdint>

#include "platform/OsUserFile.h"

#pragma pack(push, 1)
// Create record: Win32 access, share mode, disposition and attributes, then the name.
struct TAdsWin32CreateFile {
  uint32_t desiredAccess;
  uint32_t shareMode;
  uint32_t creationDisposition;
  uint32_t flagsAndAttributes;
  uint32_t reserved;
  uint32_t nameLength;
  char name[1];  // nameLength bytes, not necessarily NUL-terminated
};
constexpr uint32_t kAdsWin32CreateFileHeader = 24;

// Answer of group 134.
struct TAdsFileStatus {
  uint64_t size;  // the low 32 bits of the size; the upper half is 0
  uint64_t creationTime;
  uint64_t lastWriteTime;
  uint64_t lastAccessTime;
  uint32_t attributes;
};
static_assert(sizeof(TAdsFileStatus) == 36, "status record is 36 bytes");

// Answer of group 133: the handle (or the whole index offset of a find-next), then the find data.
struct TAdsFileFind {
  uint32_t handle;
  _WIN32_FIND_DATAA data;
};
static_assert(sizeof(TAdsFileFind) == 322, "find record is 322 bytes");
#pragma pack(pop)

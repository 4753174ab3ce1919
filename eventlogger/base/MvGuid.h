// GUID helpers of the event logger. The 16-byte _GUID record (a 32-bit field, two 16-bit fields
// and eight bytes, in host byte order) comes from the platform layer.
#pragma once

#include <cstring>

#include "platform/OsUserGuid.h"

namespace MvEventLoggerCommon {

// Compares all 16 bytes.
inline bool GuidEquals(const _GUID& a, const _GUID& b) {
  return std::memcmp(&a, &b, sizeof(_GUID)) == 0;
}

}  // namespace MvEventLoggerCommon

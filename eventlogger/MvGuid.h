// The 16-byte GUID record of the event logger's interfaces and payloads: a 32-bit field, two
// 16-bit fields and eight bytes, in host byte order. The platform layer may bring the same
// record; the GUID_DEFINED guard keeps one definition.
#pragma once

#include <cstdint>
#include <cstring>

#ifndef GUID_DEFINED
#define GUID_DEFINED
struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef _GUID GUID;
#endif

namespace MvEventLoggerCommon {

// Compares all 16 bytes.
inline bool GuidEquals(const _GUID& a, const _GUID& b) {
  return std::memcmp(&a, &b, sizeof(_GUID)) == 0;
}

}  // namespace MvEventLoggerCommon

// Key hash and value sizes of the binary key/value stream.
#include "eventlogger/streams/MvBinaryStreamHelper.h"

#include <cstring>

namespace MvEventLoggerCommon {

uint64_t MvBinaryStreamHelper::hash(const char* name) {
  if (name == nullptr) return 0;
  // The name ends at its first dot, so "Value.x" hashes like "Value".
  size_t n = 0;
  while (name[n] != 0 && name[n] != '.') ++n;
  uint64_t h = 0;
  while (n-- > 0) {
    // Sign extension makes bytes from 0x80 up negative, whether or not char is signed.
    uint64_t c = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(name[n])));
    // Unsigned arithmetic wraps: "A" gives 0 - 65 - 2, which is 2^64 - 67.
    h = (h << 7) - ((h >> 3) + c) - 2;
  }
  return h;
}

unsigned MvBinaryStreamHelper::FixedSize(uint8_t type) {
  switch (type) {
    case TypeBool:
    case TypeInt8:
    case TypeUInt8: return 1;
    case TypeInt16:
    case TypeUInt16: return 2;
    case TypeInt32:
    case TypeUInt32:
    case TypeFloat: return 4;
    case TypeInt64:
    case TypeUInt64:
    case TypeDouble: return 8;
    case TypeGuid: return 16;
    // 0 means no fixed size.
    default: return 0;
  }
}

}  // namespace MvEventLoggerCommon

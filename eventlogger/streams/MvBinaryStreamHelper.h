// Item bytes, value-type bytes and the key hash of the binary key/value stream.
#pragma once

#include <cstdint>

namespace MvEventLoggerCommon {

struct MvBinaryStreamHelper {
  enum Item : uint8_t {
    ItemStartObject = 1,
    ItemStartArray = 2,
    ItemKey = 3,
    ItemValue = 4,
    ItemEndArray = 5,
    ItemEndObject = 6,
  };
  enum ValueType : uint8_t {
    TypeBool = 1,
    TypeInt8 = 2,
    TypeInt16 = 3,
    TypeInt32 = 4,
    TypeInt64 = 5,
    TypeUInt8 = 6,
    TypeUInt16 = 7,
    TypeUInt32 = 8,
    TypeUInt64 = 9,
    TypeFloat = 10,
    TypeDouble = 11,
    TypeText = 12,
    TypeGuid = 13,
    TypeBlob = 14,
  };

  // Key hash, from the end of the name backwards, stopping at the first "." and at the end:
  // hash = (h << 7) - ((h >> 3) + c) - 2 with h the hash of the rest and c the first character as
  // a signed 8-bit number; the empty text hashes to 0.
  static uint64_t hash(const char* name);
  // Payload size of a fixed-width value type; 0 for text, blob and unknown types.
  static unsigned FixedSize(uint8_t type);
};

}  // namespace MvEventLoggerCommon

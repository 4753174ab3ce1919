// TAmsReq: the record that carries a request of port 10000 to the worker thread that answers it
// later (device diagnostics, boot-project copy and archive). It is allocated without throwing as
// one block of the record and the request's write data; the worker answers the request and frees
// the block. `owner` is the service object whose procedure the worker runs.
#pragma once

#include <cstdint>

#include "ams/defs/AmsDef.h"

struct TAmsReq {
  AmsAddr_ source;
  uint32_t invokeId;
  uint32_t indexGroup;
  uint32_t indexOffset;
  uint32_t readLength;
  uint32_t writeLength;
  uint32_t reserved;
  void* owner;
  uint8_t* WriteData() { return reinterpret_cast<uint8_t*>(this + 1); }
  // Allocates (without throwing) and fills a record; null when out of memory.
  static TAmsReq* Create(void* owner, const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                         uint32_t offset, uint32_t readLength, uint32_t writeLength,
                         const void* data);
  static void Destroy(TAmsReq* req);
};

// Allocation of the worker-request record of port 10000 (see SysWorkerRequest.h).
#include "service/base/SysWorkerRequest.h"

#include <cstdlib>
#include <cstring>

// Builds a request record and a copy of its write data in one malloc block, so that one Destroy
// releases both and the caller's buffer is not needed once Create returns.
TAmsReq* TAmsReq::Create(void* owner, const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                         uint32_t offset, uint32_t readLength, uint32_t writeLength,
                         const void* data) {
  size_t size = sizeof(TAmsReq) + static_cast<size_t>(writeLength);
  auto* req = static_cast<TAmsReq*>(std::malloc(size));
  if (!req) return nullptr;
  // malloc runs no constructor, so a field added to the record must be assigned here too.
  req->source = source;
  req->invokeId = invokeId;
  req->indexGroup = group;
  req->indexOffset = offset;
  req->readLength = readLength;
  req->writeLength = writeLength;
  req->reserved = 0;
  req->owner = owner;
  if (writeLength > 0 && data) std::memcpy(req->WriteData(), data, writeLength);
  return req;
}

void TAmsReq::Destroy(TAmsReq* req) { std::free(req); }

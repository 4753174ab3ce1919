// Sum reads of the watch server (ReadWrite 0xF080 and 0xF083): many values in one request, each
// item read with AdsGetWatchValue into its own data area of the answer, optionally with one
// result word (0xF080) or result and length (0xF083) per item. Also the has-notifications query
// 0xF090. Lengths are summed in 64 bits, and no answer larger than an AMS frame is allocated.
#include <cstring>

#include "ams/watch/AdsWatchServer.h"
#include "ams/defs/AmsDef.h"

namespace {
constexpr uint32_t kItemBytes = 12;
constexpr uint32_t kAddrBytes = 8;  // an AmsAddr_: NetId and port
}  // namespace

void CAdsWatchServerR3::ReadWriteWatches(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                         uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                         void* data) {
  if (!data) writeLength = 0;
  if (group == ADSIGRP_HAS_NOTIFICATIONS) {
    if (writeLength != kAddrBytes) {
      AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    AmsAddr_ addr;
    std::memcpy(addr.netId.b, data, sizeof addr.netId.b);
    std::memcpy(&addr.port, static_cast<uint8_t*>(data) + sizeof addr.netId.b, 2);
    uint32_t has = HasNotifications(addr) ? 1 : 0;
    AdsReadWriteRes(source, invokeId, 0, sizeof has, &has);
    return;
  }

  // Sum reads.
  if (writeLength == 0 || writeLength % kItemBytes) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  const uint32_t n = writeLength / kItemBytes;
  const bool ex = group == ADSIGRP_SUMUP_READEX;
  if ((ex && offset == 0) || (offset != 0 && offset != n)) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
    return;
  }
  const uint8_t* items = static_cast<const uint8_t*>(data);
  auto item = [items](uint32_t i, uint32_t field) {
    uint32_t v;
    std::memcpy(&v, items + i * kItemBytes + field * 4, 4);
    return v;
  };
  const uint32_t words = offset ? (ex ? 2 : 1) : 0;  // result words per item
  uint64_t need = uint64_t{n} * 4 * words;
  for (uint32_t i = 0; i < n; ++i) need += item(i, 2);
  if (need != readLength) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  auto* out = need <= AMS_MAX_FRAME_SIZE
                  ? static_cast<uint8_t*>(AdsAlloc(readLength ? readLength : 1))
                  : nullptr;
  if (!out) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  std::memset(out, 0, readLength);
  uint8_t* area = out + uint64_t{n} * 4 * words;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t wanted = item(i, 2);
    uint32_t length = wanted;
    int rc = AdsGetWatchValue(item(i, 0), item(i, 1), length, area);
    if (rc && !words) {
      AdsFree(out);
      AdsReadWriteRes(source, invokeId, static_cast<uint32_t>(rc), 0, nullptr);
      return;
    }
    if (rc) std::memset(area, 0, wanted);
    if (words) {
      uint32_t result[2] = {static_cast<uint32_t>(rc), rc || length > wanted ? wanted : length};
      std::memcpy(out + uint64_t{i} * 4 * words, result, 4 * words);
    }
    area += wanted;
  }
  AdsReadWriteRes(source, invokeId, 0, readLength, out);
  AdsFree(out);
}

// The record head that begins every record the event logger exchanges on AMS ports 130 and
// 132: {u32 1, u16 command, u16 data format, u32 body size}, and the building of records that
// the logger sends (the body followed by 4 zero bytes).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace MvEventLoggerUm {

constexpr uint32_t kLoggerRecordHeadSize = 12;

struct MvLoggerRecordHead {
  uint32_t one;
  uint16_t command;
  uint16_t format;
  uint32_t bodySize;
};
static_assert(sizeof(MvLoggerRecordHead) == kLoggerRecordHeadSize);

// Reads the head of `length` bytes at `data` (any alignment); false when they are too few.
inline bool ReadLoggerRecordHead(const void* data, uint32_t length, MvLoggerRecordHead& head) {
  if (data == nullptr || length < kLoggerRecordHeadSize) return false;
  std::memcpy(&head, data, sizeof(head));
  return true;
}

// Head, body and `tail` zero bytes (4 for every record the logger sends, except clear-all).
inline std::vector<uint8_t> BuildLoggerRecord(uint16_t command, uint16_t format, const void* body,
                                              uint32_t bodySize, uint32_t tail = 4) {
  std::vector<uint8_t> r(kLoggerRecordHeadSize + size_t{bodySize} + tail, 0);
  MvLoggerRecordHead head{1, command, format, bodySize};
  std::memcpy(r.data(), &head, sizeof(head));
  if (bodySize != 0 && body != nullptr)
    std::memcpy(r.data() + kLoggerRecordHeadSize, body, bodySize);
  return r;
}

}  // namespace MvEventLoggerUm

// The read answer record (see LoggedEventsRecord.h): sized before it is filled, one allocation.
#include "eventlogger/LoggedEventsRecord.h"

#include <cstring>
#include <new>

namespace MvEventLoggerUm {

using MvEventLoggerCommon::SerializedStream;

namespace {

void PutU32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutU16(char* p, uint16_t v) { std::memcpy(p, &v, 2); }

constexpr uint16_t kLoggedEventsCode = 201;

}  // namespace

std::unique_ptr<SerializedStream> CreateResponseLoggedEventsStream(
    uint32_t status, const std::vector<MvEventEntity*>& records) {
  uint64_t total = 0;
  for (const MvEventEntity* r : records) total += MvEventEntity::RecordSize(*r);
  // Head (12), status, count, offset, size (16), the records and 4 closing zero bytes; every
  // size field is 32 bits wide.
  if (total > 0xFFFFFFFFull - 64) return nullptr;
  const uint64_t sent = 32 + total;
  std::unique_ptr<SerializedStream> s(new (std::nothrow) SerializedStream(sent));
  if (!s || s->m_buffer == nullptr) return nullptr;
  char* b = s->m_buffer;
  std::memset(b, 0, sent);
  PutU32(b, 1);
  PutU16(b + 4, kLoggedEventsCode);
  PutU16(b + 6, 0);
  PutU32(b + 8, static_cast<uint32_t>(16 + total));
  PutU32(b + 12, status);
  PutU32(b + 16, static_cast<uint32_t>(records.size()));
  PutU32(b + 20, 16);
  PutU32(b + 24, static_cast<uint32_t>(total));
  char* p = b + 28;
  for (const MvEventEntity* r : records) {
    uint64_t n = MvEventEntity::RecordSize(*r);
    std::memcpy(p, r, n);
    p += n;
  }
  s->m_length = sent;
  return s;
}

}  // namespace MvEventLoggerUm

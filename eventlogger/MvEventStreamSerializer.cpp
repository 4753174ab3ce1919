// The message record of an ADS log message.
#include "eventlogger/MvEventStreamSerializer.h"

#include <cstdlib>
#include <cstring>

#include "ams/AdsLogMessage.h"

namespace MvEventLoggerUm {

// Packs a log message into one zeroed block: the fixed record, the table of sources, their values,
// a two-byte type code and the untouched message. Sizes are worked out first, since the offsets
// stored in the record, all counted from its start, depend on them.
MvEventEntityPtr MvEventStreamSerializer::CreateSendMessageStream(uint16_t port,
                                                                  const AdsLogHeader* message,
                                                                  uint32_t length) {
  if (message == nullptr || length < sizeof(AdsLogHeader)) return nullptr;
  AdsLogHeader h;
  std::memcpy(&h, message, sizeof(h));
  // The device name is not necessarily terminated.
  uint32_t n = static_cast<uint32_t>(strnlen(h.deviceName, sizeof(h.deviceName)));
  // Without a device name only the port is listed as a source.
  uint32_t entries = n != 0 ? 2 : 1;
  uint32_t table = sizeof(MvEventEntity);
  uint32_t idAt = table + 12 * entries;
  // For the name "PLC" this is 24 + 4 + 3 + 1 = 32 bytes.
  uint32_t sourceSize = 12 * entries + 4 + n + 1;
  // Summed in 64 bits so that a large length cannot wrap the allocation size.
  uint64_t size = uint64_t{sizeof(MvEventEntity)} + sourceSize + 2 + length;
  auto* e = static_cast<MvEventEntity*>(std::calloc(1, size));
  if (e == nullptr) return nullptr;
  MvEventEntityPtr out(e);
  e->eventClass = MvEvents::AdsLogMessage::EventClass;
  e->eventId = 1;
  e->objectId = 0;
  // The error bit wins over the warning bit: msgCtrl 6 gives an error.
  e->severity = (h.msgCtrl & 4)   ? MvSeverityError
                : (h.msgCtrl & 2) ? MvSeverityWarning
                                  : MvSeverityInfo;
  e->sourceInfo = {entries, table, sourceSize};
  auto* b = reinterpret_cast<uint8_t*>(e);
  MvSerializedSourceEntry id{MvSourceId, idAt, 4};
  std::memcpy(b + table, &id, sizeof(id));
  uint32_t p = port;
  std::memcpy(b + idAt, &p, 4);
  if (n != 0) {
    MvSerializedSourceEntry name{MvSourceName, idAt + 4, n + 1};
    std::memcpy(b + table + 12, &name, sizeof(name));
    std::memcpy(b + idAt + 4, h.deviceName, n);  // the NUL comes from calloc
  }
  uint32_t typesAt = table + sourceSize;
  e->arguments = {1, typesAt, 2, typesAt + 2, length};
  uint16_t code = 20;
  std::memcpy(b + typesAt, &code, 2);
  std::memcpy(b + typesAt + 2, message, length);
  return out;
}

}  // namespace MvEventLoggerUm

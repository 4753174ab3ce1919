// Builders of the logger's records: the message record of an ADS log message and the answer
// and broadcast records of port 132.
#include "eventlogger/streams/MvEventStreamSerializer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <tuple>

#include "ams/ads/AdsLogMessage.h"
#include "eventlogger/streams/MvBinaryStreamWriter.h"
#include "eventlogger/streams/MvJsonStreamWriter.h"
#include "eventlogger/streams/MvStreamBuffer.h"

namespace MvEventLoggerUm {

namespace {

using MvEventLoggerCommon::SerializedStream;

// Lays out each record as one flat block whose size is worked out before it is allocated, except
// the feature record, which grows as a stream writer appends to it. The port 132 builders share a
// pattern: compute the body size, let Allocate write the head, then fill in fixed fields and
// variable data at set offsets. Fields go in through memcpy, so their positions need no alignment.
// The ADS message record has no such head; its offsets count from the start of its entity.
void PutU32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutU16(char* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Offsets stored in a body count from the end of this head, while the code writes from the start
// of the record. A stored 16 therefore means b + 28, and a stored 20 means b + 32.
constexpr uint64_t kHead = 12;
// Every size field of a record is 32 bits wide.
constexpr uint64_t kMaxBody = 0xFFFFFFFFull - 64;

// A zeroed record of head, `body` bytes and 4 closing zero bytes, with its head written; an
// empty stream when the body is too large or there is no memory.
SerializedStream Allocate(uint16_t code, uint64_t body, uint16_t format = 0) {
  if (body > kMaxBody) return SerializedStream();
  // The 4 closing bytes are sent but not counted in the head: a body of 19 gives a size field of
  // 19 and 35 bytes sent.
  uint64_t sent = kHead + body + 4;
  SerializedStream s(sent);
  if (s.m_buffer == nullptr) return s;
  std::memset(s.m_buffer, 0, sent);
  PutU32(s.m_buffer, 1);
  PutU16(s.m_buffer + 4, code);
  PutU16(s.m_buffer + 6, format);
  PutU32(s.m_buffer + 8, static_cast<uint32_t>(body));
  s.m_length = sent;
  return s;
}

// The 3 is one NUL per text, matching what PutText writes.
uint64_t TextsSize(const std::string& a, const std::string& b, const std::string& c) {
  return a.size() + b.size() + c.size() + 3;
}

char* PutText(char* p, const std::string& t) {
  std::memcpy(p, t.c_str(), t.size() + 1);
  return p + t.size() + 1;
}

// Two passes over the list, one to size the record and one to write it, so `fields` must give the
// same three texts both times or the writes would miss the allocated size. The 20 fixed bytes are
// tag, 2 zero bytes, status, count, offset and text size.
template <class T, class F>
SerializedStream ListRecord(uint16_t code, uint16_t tag, uint32_t status,
                            const std::vector<T>& list, F fields) {
  uint64_t texts = 0;
  for (const T& e : list) {
    auto [a, b, c] = fields(e);
    texts += TextsSize(a, b, c);
  }
  SerializedStream s = Allocate(code, 20 + texts);
  if (s.m_buffer == nullptr) return s;
  char* b = s.m_buffer;
  PutU16(b + 12, tag);
  PutU32(b + 16, status);
  // The count fits 32 bits because each entry takes at least 3 bytes of a body that Allocate
  // limits.
  PutU32(b + 20, static_cast<uint32_t>(list.size()));
  PutU32(b + 24, 20);
  PutU32(b + 28, static_cast<uint32_t>(texts));
  char* p = b + 32;
  for (const T& e : list) {
    auto [x, y, z] = fields(e);
    p = PutText(p, x);
    p = PutText(p, y);
    p = PutText(p, z);
  }
  return s;
}

}  // namespace

SerializedStream MvEventStreamSerializer::CreateTextStream(uint16_t code, uint16_t tag,
                                                           uint32_t status,
                                                           const std::string& text) {
  // The text ends at its first NUL, as a C text would.
  std::string t(text.c_str());
  // 16 fixed bytes, the text and its NUL: "OK" gives a body of 19 and a stored text size of 3.
  SerializedStream s = Allocate(code, 16 + t.size() + 1);
  if (s.m_buffer == nullptr) return s;
  char* b = s.m_buffer;
  PutU16(b + 12, tag);
  PutU32(b + 16, status);
  PutU32(b + 20, 16);
  PutU32(b + 24, static_cast<uint32_t>(t.size() + 1));
  PutText(b + 28, t);
  return s;
}

SerializedStream MvEventStreamSerializer::CreateResponseMessageStringStream(
    uint16_t tag, uint32_t status, const std::string& text) {
  return CreateTextStream(kRecordMessageString, tag, status, text);
}

SerializedStream MvEventStreamSerializer::CreateResponseCauseRemedyStream(
    uint16_t tag, uint32_t status, const std::vector<MvEventLoggerCommon::CauseRemedy>& list) {
  return ListRecord(
      kRecordCauseRemedy, tag, status, list,
      [](const MvEventLoggerCommon::CauseRemedy& e) { return std::tie(e.Idx, e.Cause, e.Remedy); });
}

SerializedStream MvEventStreamSerializer::CreateResponseDetailsStream(
    uint16_t tag, uint32_t status, uint16_t code,
    const std::vector<MvEventLoggerCommon::Detail>& list) {
  // The code moves to the front here; code and tag are both uint16_t, so the compiler would not
  // notice a swap.
  return ListRecord(code, tag, status, list, [](const MvEventLoggerCommon::Detail& e) {
    return std::tie(e.Name, e.Text, e.Comment);
  });
}

SerializedStream MvEventStreamSerializer::CreateResultStream(uint16_t recordCode, uint16_t code,
                                                             uint32_t error, uint64_t size,
                                                             const void* data) {
  if (data == nullptr) size = 0;
  SerializedStream s = Allocate(recordCode, 16 + size);
  if (s.m_buffer == nullptr) return s;
  char* b = s.m_buffer;
  // This is the worker's code inside the body; the record code stands in the head.
  PutU16(b + 12, code);
  PutU32(b + 16, error);
  PutU32(b + 20, 16);
  PutU32(b + 24, static_cast<uint32_t>(size));
  if (size != 0) std::memcpy(b + 28, data, size);
  return s;
}

SerializedStream MvEventStreamSerializer::CreateResponseConfirmAlarmsStream(uint16_t code,
                                                                            uint32_t error,
                                                                            uint64_t size,
                                                                            const void* data) {
  return CreateResultStream(kRecordConfirmAlarms, code, error, size, data);
}

SerializedStream MvEventStreamSerializer::CreateResponseClearAlarmsStream(uint16_t code,
                                                                          uint32_t error,
                                                                          uint64_t size,
                                                                          const void* data) {
  return CreateResultStream(kRecordClearAlarms, code, error, size, data);
}

SerializedStream MvEventStreamSerializer::CreateResponseFeatureStream(
    const std::map<std::string, bool>& features, uint16_t format) {
  SerializedStream* s = new (std::nothrow) SerializedStream(1024);
  if (s == nullptr) return SerializedStream();
  // Declared before the buffer, so the stream outlives the buffer that points to it.
  std::unique_ptr<SerializedStream> own(s);
  if (s->m_buffer == nullptr) return SerializedStream();
  std::memset(s->m_buffer, 0, 16);
  PutU32(s->m_buffer, 1);
  PutU16(s->m_buffer + 4, kRecordFeatures);
  // The head names the writer really used: a format of 7 is stored as 0 and written in binary.
  PutU16(s->m_buffer + 6, format == 1 ? 1 : 0);
  s->m_length = kHead;
  // The writer counts every chunk it appends into the head's size field.
  MvEventLoggerCommon::MvStreamBuffer<unsigned int> buffer(s, kHead, nullptr, 8);
  buffer.MvAddRef();
  bool ok = true;
  auto write = [&](MvEventLoggerCommon::IMvStreamWriter& w) {
    ok = w.StartObject();
    // After the first failure nothing more is written, and the partial record is dropped below.
    for (const auto& [name, on] : features) ok = ok && w.Key(name.c_str()) && w.Value(on);
    ok = ok && w.EndObject();
  };
  if (format == 1) {
    MvEventLoggerCommon::MvJsonStreamWriter w(&buffer);
    w.MvAddRef();
    write(w);
  } else {
    MvEventLoggerCommon::MvBinaryStreamWriter<MvEventLoggerCommon::MvStreamBuffer<unsigned int>> w(
        &buffer);
    w.MvAddRef();
    write(w);
  }
  if (!ok || s->m_buffer == nullptr) return SerializedStream();
  // Keeps the minimum of head plus 4 bytes. An empty map in binary form is just a start and an end
  // byte, 12 + 2 = 14; the two bytes added were zeroed above.
  if (s->m_length < 16) s->m_length = 16;
  SerializedStream out(std::move(*s));
  return out;
}

SerializedStream MvEventStreamSerializer::CreateResponseLoggedEventsStream(
    uint32_t status, const std::vector<MvEventEntity*>& records) {
  uint64_t total = 0;
  // The entries must be non-null, and their sizes must not change before the copy loop, which asks
  // for them again.
  for (const MvEventEntity* r : records) total += MvEventEntity::RecordSize(*r);
  if (total > kMaxBody - 16) return SerializedStream();
  SerializedStream s = Allocate(kRecordLoggedEvents, 16 + total);
  if (s.m_buffer == nullptr) return s;
  char* b = s.m_buffer;
  // This record has no tag, so the status comes first and the fixed part is 16 bytes.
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
  return s;
}

SerializedStream MvEventStreamSerializer::CreateBroadcastStream(uint16_t code, const void* body,
                                                                uint32_t bodySize) {
  if (body == nullptr) bodySize = 0;
  SerializedStream s = Allocate(code, bodySize);
  if (s.m_buffer != nullptr && bodySize != 0) std::memcpy(s.m_buffer + kHead, body, bodySize);
  return s;
}

MvEventEntityPtr MvEventStreamSerializer::CreateSendMessageStream(uint16_t port,
                                                                  const AdsLogHeader* message,
                                                                  uint32_t length) {
  if (message == nullptr || length < sizeof(AdsLogHeader)) return nullptr;
  AdsLogHeader h;
  std::memcpy(&h, message, sizeof(h));
  // The device name is not necessarily terminated.
  uint32_t n = static_cast<uint32_t>(strnlen(h.deviceName, sizeof(h.deviceName)));
  uint32_t entries = n != 0 ? 2 : 1;
  uint32_t table = sizeof(MvEventEntity);
  uint32_t idAt = table + 12 * entries;
  // Each 12 is one MvSerializedSourceEntry and must match its size. With a 5-character name this
  // is 24 + 4 + 6 = 34: the id lies 24 bytes after the entity, the name 28, the type code 34 and
  // the message 36.
  uint32_t sourceSize = 12 * entries + 4 + n + 1;
  // Summed in 64 bits, so a length near the 32-bit limit cannot wrap.
  uint64_t size = uint64_t{sizeof(MvEventEntity)} + sourceSize + 2 + length;
  auto* e = static_cast<MvEventEntity*>(std::calloc(1, size));
  if (e == nullptr) return nullptr;
  MvEventEntityPtr out(e);
  e->eventClass = MvEvents::AdsLogMessage::EventClass;
  e->eventId = 1;
  e->objectId = 0;
  // Bit 4 wins over bit 2: a msgCtrl of 6 is an error, 2 a warning, 1 an info.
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

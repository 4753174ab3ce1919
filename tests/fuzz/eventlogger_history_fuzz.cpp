// Feeds arbitrary event records to the history logger: the bytes are the 120-byte header and
// its variable part (lengths in the header are cut so the record fits the bytes given, as the
// stream reader guarantees). Each record is stored as a message, an alarm raise and a clear in
// an in-memory history: the source table, the JSON attribute and the argument walk must never
// read past the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "eventlogger/history/MvDbHistoryLogger.h"
#include "tests/eventlogger/ManualJobQueue.h"

using MvEventLoggerUm::MvDbHistoryLogger;

namespace {

ManualJobQueue* g_queue = nullptr;

MvDbHistoryLogger* Logger() {
  static MvDbHistoryLogger* logger = [] {
    auto* l = new MvDbHistoryLogger(
        ":memory:", nullptr, nullptr, 0,
        [](std::function<void(std::deque<MvDbHistoryLogger::Job>)> consumer, uint64_t) {
          auto q = std::make_unique<ManualJobQueue>(std::move(consumer));
          g_queue = q.get();
          return q;
        });
    l->MvAddRef();
    return l;
  }();
  return logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MvEventEntity h{};
  std::memcpy(&h, data, size < sizeof h ? size : sizeof h);
  const uint32_t cap = static_cast<uint32_t>(size / 4 + 1);
  h.sourceInfo.size %= cap;
  h.jsonAttribute.length %= cap;
  h.arguments.typesLength %= cap;
  h.arguments.dataLength %= cap;
  // Zero-filled storage of the whole record; the input bytes follow the header.
  size_t total = sizeof h + size + 8;
  auto storage = std::make_shared<std::vector<uint64_t>>((total + 7) / 8);
  auto* bytes = reinterpret_cast<uint8_t*>(storage->data());
  std::memcpy(bytes, &h, sizeof h);
  if (size > sizeof h) std::memcpy(bytes + sizeof h, data + sizeof h, size - sizeof h);
  std::shared_ptr<MvEventEntity> event(storage, reinterpret_cast<MvEventEntity*>(bytes));
  MvDbHistoryLogger* logger = Logger();
  logger->LogMessageRaised(event);
  logger->LogAlarmRaised(event);
  logger->LogAlarmCleared(event);
  g_queue->Drain();
  static int runs = 0;
  if (++runs % 500 == 0) logger->ReleaseDatabase();  // a fresh in-memory history
  return 0;
}

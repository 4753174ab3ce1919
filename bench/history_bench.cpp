// The history logger's write rate: messages stored through the logger in batches of 1000, one
// transaction per batch, beside inserting the same rows (entity, occurrence, JSON attribute)
// with plain prepared statements in one transaction; and the sustained rate for 1,000,000
// events. Rates are per wall-clock second (the commits wait for the disk). Each run writes a new
// database in a temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "eventlogger/history/MvDbHistoryLogger.h"
#include "eventlogger/base/StringHelpers.h"
#include "tests/eventlogger/ManualJobQueue.h"

using MvEventLoggerUm::MvDbHistoryLogger;

namespace {

const _GUID kClass{0x0ce05b06, 0x7004, 0x4b2e, {0x98, 0x49, 0xa9, 0xde, 0x40, 0xb0, 0x3e, 0xaa}};
const char* kJson = "{\"axis\":1,\"position\":123.25,\"text\":\"following error\"}";
constexpr int kBatch = 1000;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/mvhistbenchXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A message record with a JSON attribute, kept alive by the shared pointer.
std::shared_ptr<MvEventEntity> MakeMessage(uint32_t id) {
  size_t jsonLen = std::strlen(kJson) + 1;
  auto storage = std::make_shared<std::vector<uint64_t>>((sizeof(MvEventEntity) + jsonLen + 7) / 8);
  auto* e = reinterpret_cast<MvEventEntity*>(storage->data());
  std::memset(e, 0, sizeof *e);
  e->eventClass = kClass;
  e->eventId = id;
  e->severity = MvSeverityInfo;
  e->timeRaised = 133500000000000000ull + id;
  e->jsonAttribute.offset = sizeof(MvEventEntity);
  e->jsonAttribute.length = static_cast<uint32_t>(jsonLen);
  std::memcpy(reinterpret_cast<char*>(e) + sizeof(MvEventEntity), kJson, jsonLen);
  return std::shared_ptr<MvEventEntity>(storage, e);
}

void StoreThroughLogger(const std::string& path, int events) {
  ManualJobQueue* queue = nullptr;
  auto* logger = new MvDbHistoryLogger(
      path.c_str(), nullptr, nullptr, 0,
      [&queue](std::function<void(std::deque<MvDbHistoryLogger::Job>)> consumer, uint64_t) {
        auto q = std::make_unique<ManualJobQueue>(std::move(consumer));
        queue = q.get();
        return q;
      });
  logger->MvAddRef();
  logger->ValidateConnection();  // creates the layout, also for a run without events
  for (int i = 0; i < events; ++i) {
    logger->LogMessageRaised(MakeMessage(static_cast<uint32_t>(i)));
    if ((i + 1) % kBatch == 0 || i + 1 == events) queue->Drain();
  }
  logger->MvRelease();
}

void BM_HistoryLogger(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    state.ResumeTiming();
    StoreThroughLogger(dir.path + "/LoggedEvents.db", events);
  }
  state.SetItemsProcessed(state.iterations() * events);
}

// The same rows with plain prepared statements in one transaction, on the same layout.
void BM_PlainPreparedInsert(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    std::string path = dir.path + "/LoggedEvents.db";
    StoreThroughLogger(path, 0);  // the same schema, no rows
    state.ResumeTiming();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    sqlite3_stmt *entity, *event, *json;
    sqlite3_prepare_v2(db,
                       "INSERT INTO Entities (Type, EventClass, EventId, ObjectId, Severity, "
                       "SourceInfo, UniqueId) VALUES (0, ?, ?, 0, 1, NULL, 0)",
                       -1, &entity, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO Events (EntityId, Time, CategoryId) VALUES (?, ?, 1)", -1,
                       &event, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO JsonAttributes (EventId, Json) VALUES (?, ?)", -1, &json,
                       nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < events; ++i) {
      auto e = MakeMessage(static_cast<uint32_t>(i));
      std::string cls = MvEventLoggerCommon::StringHelpers::GuidToString(
          e->eventClass, MvEventLoggerCommon::StringHelpers::Upper);
      sqlite3_bind_text(entity, 1, cls.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(entity, 2, e->eventId);
      if (sqlite3_step(entity) != SQLITE_DONE) state.SkipWithError("entity insert failed");
      sqlite3_reset(entity);
      sqlite3_bind_int64(event, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_int64(event, 2, static_cast<sqlite3_int64>(e->timeRaised));
      sqlite3_step(event);
      sqlite3_reset(event);
      sqlite3_bind_int64(json, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_text(json, 2, kJson, -1, SQLITE_STATIC);
      sqlite3_step(json);
      sqlite3_reset(json);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      state.SkipWithError("plain insert failed");
    sqlite3_finalize(entity);
    sqlite3_finalize(event);
    sqlite3_finalize(json);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * events);
}

BENCHMARK(BM_HistoryLogger)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPreparedInsert)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);
// The sustained rate over a long run.
BENCHMARK(BM_HistoryLogger)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

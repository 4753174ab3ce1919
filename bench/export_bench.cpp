// History export: 1,000,000 logged events of a history database exported by the history logger's
// export job (the SELECT, a CSV cell per field with severity texts and the default time texts,
// the table written to the export file), beside the sqlite3 program exporting the same columns
// of the same rows of the same view with -csv (the SELECT the export job runs for these fields).
// Times are wall-clock. The two take turns, five rounds each (each going first in turn), and each
// figure is the median of its five: on a shared machine a single run of either can be slowed by
// its neighbours.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "eventlogger/export/MvExportSettings.h"
#include "eventlogger/history/MvDbHistoryLogger.h"
#include "tests/eventlogger/ManualJobQueue.h"

using namespace MvEventLoggerUm;

namespace {

constexpr int kEvents = 1000000;
const char* kColumns =
    "UniqueId, Severity, EventClass, EventId, TimeRaised, SourceName, SourceId, JsonAttribute";

// A history logger whose jobs run when the caller drains its queue.
struct Logger {
  explicit Logger(const std::string& path) {
    logger = new MvDbHistoryLogger(
        path.c_str(), nullptr, nullptr, 0,
        [this](std::function<void(std::deque<MvDbHistoryLogger::Job>)> consumer, uint64_t) {
          auto q = std::make_unique<ManualJobQueue>(std::move(consumer));
          queue = q.get();
          return q;
        });
    logger->MvAddRef();
  }
  ~Logger() { logger->MvRelease(); }
  MvDbHistoryLogger* logger = nullptr;
  ManualJobQueue* queue = nullptr;
};

struct Fixture {
  std::string dir, db;
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mvexport.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    db = dir + "/LoggedEvents.db";
    Logger(db).logger->ValidateConnection();  // the logger's own layout, no rows
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kEvents) +
        ") INSERT INTO Entities (Type, EventClass, EventId, ObjectId, Severity, "
        "SourceInfo, UniqueId) SELECT 0, '{0CE05B06-7004-4B2E-9849-A9DE40B03EAA}', "
        "i % 100, 0, i % 5, json_object('id', i, 'name', 'Axis \"' || (i % 8) || "
        "'\"'), i FROM n;"
        "INSERT INTO Events (EntityId, Time, CategoryId) SELECT Id, "
        "133000000001234567 + Id * 10000, 1 FROM Entities;"
        "COMMIT;";
    char* err = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "fixture: %s\n", err ? err : "?");
      std::abort();
    }
    sqlite3_close(h);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Db() {
  static Fixture f;
  return f;
}

std::string Query() {
  MvExportSettings s;
  std::string q = s.CreateQuery();  // SELECT * FROM ExportView ORDER BY UniqueId DESC
  return "SELECT " + std::string(kColumns) + q.substr(8);
}

// The answer of the export request.
class Answer : public MvEventLoggerCommon::ICommandResponse {
 public:
  uint32_t MvAddRef() override { return 1; }
  uint32_t MvRelease() override { return 1; }
  int32_t MvQueryInterface(const _GUID&, void**) override {
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  void Response(uint32_t e, uint64_t, const void*) override { error = static_cast<int64_t>(e); }
  void Response(uint32_t e, uint16_t, uint64_t, const void*) override {
    error = static_cast<int64_t>(e);
  }
  uint32_t GetReadDataLength() override { return 0; }
  int64_t error = -1;
};

constexpr int kRounds = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The export job over the columns Id, Severity Level, Event Class, Event Id, Time Raised, Source
// Name, Source Id, Json Attribute, and sqlite3 -csv over the same columns, in turns.
void BM_ExportBesideSqlite3Cli(benchmark::State& state) {
  Fixture& f = Db();
  std::string out = f.dir + "/export.csv", cliOut = f.dir + "/cli.csv";
  std::string request = R"({"handle":1,"fileName":")" + out +
                        R"(","settings":{"fields":[{"id":0},{"id":1},{"id":2},{"id":4},)"
                        R"({"id":6},{"id":9},{"id":10},{"id":12}]}})";
  std::string cmd =
      "sqlite3 -csv -header -separator ';' " + f.db + " \"" + Query() + "\" > " + cliOut;
  std::vector<double> job, cli;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto runJob = [&] {
        auto start = std::chrono::steady_clock::now();
        {
          Logger l(f.db);
          Answer answer;
          l.logger->ExportLoggedEvents(&answer, 1, request.size(), request.data());
          l.queue->Drain();
          if (answer.error != 0) state.SkipWithError("export failed");
        }
        job.push_back(Seconds(start));
      };
      auto runCli = [&] {
        auto start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
        cli.push_back(Seconds(start));
      };
      // Each goes first in turn.
      if (round % 2 == 0) {
        runJob();
        runCli();
      } else {
        runCli();
        runJob();
      }
    }
    state.SetIterationTime(Median(job));
  }
  std::error_code ec;
  state.counters["job_ms"] = Median(job) * 1000;
  state.counters["sqlite3_ms"] = Median(cli) * 1000;
  state.counters["ratio"] = Median(job) / Median(cli);
  state.counters["job_bytes"] = static_cast<double>(std::filesystem::file_size(out, ec));
  state.counters["sqlite3_bytes"] = static_cast<double>(std::filesystem::file_size(cliOut, ec));
}
BENCHMARK(BM_ExportBesideSqlite3Cli)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

// History export: 1,000,000 logged events of a history database read with the export's SELECT,
// fed cell by cell to the CSV writer (severity texts, ISO 8601 time stamps) and written to a
// file, beside the sqlite3 program exporting the same rows of the same view with -csv.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "eventlogger/CsvSerializer.h"
#include "eventlogger/HistorySchema.h"
#include "eventlogger/MvExportSettings.h"
#include "eventlogger/TimeConversions.h"

using namespace MvEventLoggerUm;
using MvEventLoggerCommon::TimeConversions;

namespace {

constexpr int kEvents = 1000000;
const char* kColumns =
    "UniqueId, Severity, EventClass, EventId, TimeRaised, SourceName, SourceId, JsonAttribute";

struct Fixture {
  std::string dir, db;
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mvexport.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    db = dir + "/LoggedEvents.db";
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    std::string sql = std::string(HistorySchema::kSchemaScript) +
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

void BM_ExportCsvWriter(benchmark::State& state) {
  Fixture& f = Db();
  const char* severities[] = {"Verbose", "Info", "Warning", "Error", "Critical"};
  for (auto _ : state) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(f.db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, Query().c_str(), -1, &st, nullptr);
    CsvSerializer csv;
    char time[256];
    int64_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      csv.StartRow();
      csv.AddValue("Id", static_cast<uint32_t>(sqlite3_column_int64(st, 0)));
      int sev = sqlite3_column_int(st, 1);
      csv.AddValue("Severity Level", sev >= 0 && sev <= 4 ? severities[sev] : "Info");
      csv.AddValue("Event Class", reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
      csv.AddValue("Event Id", static_cast<uint32_t>(sqlite3_column_int64(st, 3)));
      TimeConversions::FiletimeToIso8601(static_cast<uint64_t>(sqlite3_column_int64(st, 4)), true,
                                         3, time, sizeof time);
      csv.AddValue("Time Raised", time);
      const unsigned char* name = sqlite3_column_text(st, 5);
      csv.AddValue("Source Name", name ? reinterpret_cast<const char*>(name) : "");
      csv.AddValue("Source Id", static_cast<uint32_t>(sqlite3_column_int64(st, 6)));
      const unsigned char* json = sqlite3_column_text(st, 7);
      csv.AddValue("Json Attribute", json ? reinterpret_cast<const char*>(json) : "");
      csv.EndRow();
      ++rows;
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    std::ofstream out(f.dir + "/export.csv", std::ios::binary | std::ios::trunc);
    csv.Serialize(out);
    out.close();
    state.counters["rows"] = static_cast<double>(rows);
  }
}
BENCHMARK(BM_ExportCsvWriter)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExportSqlite3Cli(benchmark::State& state) {
  Fixture& f = Db();
  std::string cmd = "sqlite3 -csv -header -separator ';' " + f.db + " \"" + Query() + "\" > " +
                    f.dir + "/cli.csv";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
}
BENCHMARK(BM_ExportSqlite3Cli)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

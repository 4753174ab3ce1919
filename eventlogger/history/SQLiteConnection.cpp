// The history database connection: open, pragmas, transactions and SQL functions.
#include "eventlogger/history/SQLiteConnection.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "eventlogger/history/SQLiteCommand.h"
#include "eventlogger/history/SQLiteFunctions.h"

namespace MvEventLoggerUm {

namespace {

constexpr int kEPointer = static_cast<int>(0x80004003);
constexpr int kEFail = static_cast<int>(0x80004005);
// How long a statement waits for a lock that another process holds on the database file (a
// reader in a transaction of its own, a tool writing to it) before it gives up with
// SQLITE_BUSY. Without the wait, a batch whose commit met a reader was rolled back and lost.
constexpr int kBusyTimeoutMs = 2000;

// Stores the single column of a pragma's result row as a 32-bit number.
int ExecCallback(void* out, int columns, char** values, char** /*names*/) {
  if (columns != 1 || out == nullptr) return 3;
  auto* target = static_cast<uint32_t*>(out);
  if (values == nullptr || values[0] == nullptr)
    *target = 0;
  else
    *target = static_cast<uint32_t>(std::strtoul(values[0], nullptr, 0));
  return 0;
}

}  // namespace

bool SQLiteConnection::IsInUse(int code) {
  int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

SQLiteConnection::~SQLiteConnection() { Close(); }

int SQLiteConnection::Open(const char* path) {
  m_path = path;
  Close();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (db != nullptr) sqlite3_close_v2(db);
    return 3;
  }
  m_db = db;
  sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
  sqlite3_exec(m_db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  RegisterExtensionFunctions(m_db);
  return 0;
}

int SQLiteConnection::Execute(const char* sql) {
  return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
}

int SQLiteConnection::ReadNumber(const char* sql, uint32_t& out) {
  return sqlite3_exec(m_db, sql, ExecCallback, &out, nullptr);
}

int SQLiteConnection::GetVersion(int32_t& version) {
  uint32_t v = static_cast<uint32_t>(version);
  int rc = ReadNumber("PRAGMA user_version ;", v);
  version = static_cast<int32_t>(v);
  return rc;
}

void SQLiteConnection::SetVersion(int32_t version) {
  char sql[256];
  std::snprintf(sql, sizeof sql, "PRAGMA user_version = %d;", version);
  Execute(sql);
}

int SQLiteConnection::GetPageSize(uint32_t& size) { return ReadNumber("PRAGMA page_size;", size); }

int SQLiteConnection::GetPageCount(uint32_t& count) {
  return ReadNumber("PRAGMA page_count;", count);
}

int SQLiteConnection::SetMaxPageCount(uint32_t count) {
  char sql[256];
  std::snprintf(sql, sizeof sql, "PRAGMA max_page_count = %d;", static_cast<int32_t>(count));
  return Execute(sql);
}

int SQLiteConnection::CreateCommand(SQLiteCommand** command) {
  if (command == nullptr) return kEPointer;
  *command = new (std::nothrow) SQLiteCommand(this);
  return *command != nullptr ? 0 : kEFail;
}

int SQLiteConnection::CreateCommand(SQLiteCommand** command, const char* sql) {
  int rc = CreateCommand(command);
  if (rc < 0) return rc;
  rc = (*command)->Prepare(sql);
  return (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) ? 0 : kEFail;
}

int SQLiteConnection::GetLastInsertedId(int64_t& id) {
  id = sqlite3_last_insert_rowid(m_db);
  return id <= 0 ? 3 : 0;
}

int SQLiteConnection::BeginTransaction() { return Execute("BEGIN TRANSACTION"); }
int SQLiteConnection::CommitTransaction() { return Execute("COMMIT"); }
int SQLiteConnection::AbortTransaction() { return Execute("ROLLBACK"); }
bool SQLiteConnection::IsAutoCommitMode() { return sqlite3_get_autocommit(m_db) != 0; }

int SQLiteConnection::Close() {
  if (m_db == nullptr) return 0;
  int rc = sqlite3_close_v2(m_db);
  m_db = nullptr;
  return rc;
}

}  // namespace MvEventLoggerUm

// One open history database file: its pragmas, transactions and the application-defined SQL
// functions. A thin layer over the SQLite library that passes SQLite's result codes through.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace MvEventLoggerCommon {
class IMvInternalLogger;
}

namespace MvEventLoggerUm {

class SQLiteCommand;

class SQLiteConnection {
 public:
  SQLiteConnection() = default;
  explicit SQLiteConnection(MvEventLoggerCommon::IMvInternalLogger* logger) : m_logger(logger) {}
  virtual ~SQLiteConnection();
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  // A database that another connection holds locked (SQLITE_BUSY, SQLITE_LOCKED) is in use, not
  // unusable: what met the lock may be tried again.
  static bool IsInUse(int code);

  // Opens (creating) the file in serialized mode, switches foreign keys on and registers the
  // SQL functions. 0, or 3 when the file could not be opened.
  virtual int Open(const char* path);
  virtual int Execute(const char* sql);
  virtual int CreateCommand(SQLiteCommand** command);
  virtual int CreateCommand(SQLiteCommand** command, const char* sql);
  virtual int BeginTransaction();
  virtual int CommitTransaction();
  virtual int AbortTransaction();
  virtual bool IsAutoCommitMode();

  int GetVersion(int32_t& version);
  void SetVersion(int32_t version);
  int GetPageSize(uint32_t& size);
  int GetPageCount(uint32_t& count);
  int SetMaxPageCount(uint32_t count);
  // The row id of the last insert, 64 bits wide; 3 when nothing was inserted yet.
  int GetLastInsertedId(int64_t& id);
  int Close();

  sqlite3* Handle() const { return m_db; }
  const std::string& Path() const { return m_path; }

 private:
  int ReadNumber(const char* sql, uint32_t& out);

  [[maybe_unused]] MvEventLoggerCommon::IMvInternalLogger* m_logger = nullptr;
  std::string m_path;
  sqlite3* m_db = nullptr;
};

}  // namespace MvEventLoggerUm

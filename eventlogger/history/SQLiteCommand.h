// One SQL text with its prepared statement: binding, stepping and column reading. Parameter
// indexes start at 1, column indexes at 0, as in SQLite; every call returns SQLite's code.
#pragma once

#include <cstdint>
#include <string>

#include "eventlogger/base/MvGuid.h"

struct sqlite3_stmt;

namespace MvEventLoggerUm {

class SQLiteConnection;
class SQLiteDataReader;

// 0 step only, 1 step and then finalize, 2 step and then reset.
enum ExecMode : int32_t { ExecStep = 0, ExecFinalize = 1, ExecReset = 2 };

class SQLiteCommand {
 public:
  explicit SQLiteCommand(SQLiteConnection* connection) : m_connection(connection) {}
  SQLiteCommand(SQLiteConnection* connection, const char* sql, bool prepare);
  virtual ~SQLiteCommand();
  SQLiteCommand(const SQLiteCommand&) = delete;
  SQLiteCommand& operator=(const SQLiteCommand&) = delete;

  void SetCommandText(const char* sql) { m_sql = sql; }
  const std::string& CommandText() const { return m_sql; }
  int Prepare();
  int Prepare(const char* sql);
  int Exec(ExecMode mode);
  int ExecuteDataReader(const char* sql, SQLiteDataReader** reader);
  int Reset();
  int Clear();
  sqlite3_stmt* GetStatementHandle() const { return m_stmt; }

  int Bind(int index, int32_t value);
  int Bind(int index, int64_t value);
  int Bind(int index, uint64_t value);
  int Bind(int index, uint32_t value);
  int Bind(int index, const _GUID& value);  // copied by SQLite
  int Bind(int index, const char* text);
  int Bind(int index, const char* text, int length);         // text of a known length, copied
  int BindBlob(int index, const void* data, uint32_t size);  // not copied
  int BindNull(int index);

  int Get(int column, int8_t& out);
  int Get(int column, int16_t& out);
  int Get(int column, int32_t& out);
  int Get(int column, uint8_t& out);
  int Get(int column, uint16_t& out);
  int Get(int column, int64_t& out);
  int Get(int column, uint64_t& out);
  int Get(int column, uint32_t& out);
  int Get(int column, _GUID& out);
  int Get(int column, const void*& out);
  int Get(int column, std::string& out);
  const char* GetString(int column);
  int32_t GetInt32(int column);
  bool IsNull(int column);

  // Reads a row of two columns; 100 while rows come (the statement stays), else the end code.
  template <class A, class B>
  int ExecuteScalarMultiple(const char* sql, A& first, B& second);

 private:
  friend class SQLiteDataReader;
  SQLiteConnection* m_connection;
  SQLiteDataReader* m_reader = nullptr;  // marker only, never deleted here
  sqlite3_stmt* m_stmt = nullptr;
  std::string m_sql;
};

template <class A, class B>
int SQLiteCommand::ExecuteScalarMultiple(const char* sql, A& first, B& second) {
  if (m_stmt == nullptr) {
    int rc = Prepare(sql);
    if (rc != 0) return rc;
    if (m_stmt == nullptr) return 101;
  }
  int rc = Exec(ExecStep);
  if (rc == 100) {
    Get(0, first);
    Get(1, second);
    return 100;
  }
  if (rc == 101) {
    Clear();
    return 101;
  }
  if (rc == 0) return Clear();
  Clear();
  return rc;
}

}  // namespace MvEventLoggerUm

// Row-by-row reading of a command's result with a lookup of columns by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace MvEventLoggerUm {

class SQLiteCommand;

class SQLiteDataReader {
 public:
  explicit SQLiteDataReader(SQLiteCommand* command) : m_command(command) {}
  ~SQLiteDataReader();
  SQLiteDataReader(const SQLiteDataReader&) = delete;
  SQLiteDataReader& operator=(const SQLiteDataReader&) = delete;

  // True while the command delivers rows.
  bool Read();
  // Finalizes the statement once a row was delivered; false when nothing was done or it failed.
  bool Close();
  int ColumnMap();
  // Index of the column of exactly that name, or -1.
  int GetColumnIndex(const char* name);

 private:
  SQLiteCommand* m_command;
  std::map<int32_t, std::string> m_columns;
  bool m_rowDelivered = false;
};

}  // namespace MvEventLoggerUm

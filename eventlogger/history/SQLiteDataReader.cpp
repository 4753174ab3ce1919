// Reads the rows of a history query and finds its columns by name.
#include "eventlogger/history/SQLiteDataReader.h"

#include <sqlite3.h>

#include "eventlogger/history/SQLiteCommand.h"

namespace MvEventLoggerUm {

// Steps a command's statement row by row and looks up its columns by name. Read marks that a row
// was delivered, and only then do Close or the destructor finalize the statement through the
// command's Clear. The command is borrowed and must outlive the reader.
SQLiteDataReader::~SQLiteDataReader() {
  if (m_rowDelivered) m_command->Clear();
}

bool SQLiteDataReader::Read() {
  if (m_command->GetStatementHandle() == nullptr) return false;
  if (m_command->Exec(ExecStep) != SQLITE_ROW) return false;
  m_rowDelivered = true;
  return true;
}

bool SQLiteDataReader::Close() {
  if (!m_rowDelivered) return false;
  m_rowDelivered = false;
  int rc = m_command->Clear();
  return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE;
}

int SQLiteDataReader::ColumnMap() { return sqlite3_column_count(m_command->GetStatementHandle()); }

int SQLiteDataReader::GetColumnIndex(const char* name) {
  // The names are read once and kept for the reader's life.
  if (m_columns.empty()) {
    sqlite3_stmt* stmt = m_command->GetStatementHandle();
    int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      const char* col = sqlite3_column_name(stmt, i);
      m_columns[i] = col != nullptr ? col : "";
    }
  }
  // The map runs by ascending index, so of two equal names the leftmost column wins.
  for (const auto& [index, col] : m_columns)
    if (col == name) return index;
  return -1;
}

}  // namespace MvEventLoggerUm

// Prepared statements of the history database: prepare, bind, step and read.
#include "eventlogger/history/SQLiteCommand.h"

#include <sqlite3.h>

#include <cstring>
#include <new>

#include "eventlogger/history/SQLiteConnection.h"
#include "eventlogger/history/SQLiteDataReader.h"

namespace MvEventLoggerUm {

// Runs SQL text through one prepared SQLite statement at a time. Prepare compiles the text, the
// Bind methods fill its parameters, Exec steps it and the Get methods read the row that the last
// step delivered. The methods share m_stmt, which is null until a text is compiled and again after
// a finalize. The connection is borrowed and must be open when a text is compiled, while the
// statement belongs to the command and ends with it.
SQLiteCommand::SQLiteCommand(SQLiteConnection* connection, const char* sql, bool prepare)
    : m_connection(connection), m_sql(sql) {
  if (prepare) Prepare();
}

SQLiteCommand::~SQLiteCommand() {
  if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
}

int SQLiteCommand::Prepare() {
  if (m_stmt != nullptr) {
    // sqlite3_finalize repeats the error of the statement's last step. Such a code is returned at
    // once, with the old statement gone and the new text not compiled.
    int rc = sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_reader = nullptr;
    if (rc != SQLITE_OK) return rc;
  }
  // Empty text leaves m_stmt null although the result is 0; ExecuteScalarMultiple checks for that
  // and answers 101.
  if (m_sql.empty()) return 0;
  return sqlite3_prepare_v2(m_connection->Handle(), m_sql.c_str(), -1, &m_stmt, nullptr);
}

int SQLiteCommand::Prepare(const char* sql) {
  m_sql = sql;
  return Prepare();
}

int SQLiteCommand::Exec(ExecMode mode) {
  // The step's code is returned whatever the mode does afterwards. ExecReset keeps the bound
  // values for the next run, unlike Reset.
  int rc = sqlite3_step(m_stmt);
  if (mode == ExecFinalize) {
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_reader = nullptr;
  } else if (mode == ExecReset) {
    sqlite3_reset(m_stmt);
  }
  return rc;
}

int SQLiteCommand::ExecuteDataReader(const char* sql, SQLiteDataReader** reader) {
  constexpr int kEFail = static_cast<int>(0x80004005);
  // A set m_reader means that a reader was handed out; another is refused until Clear or a
  // finalizing Exec drops the mark.
  if (reader == nullptr || m_reader != nullptr) return kEFail;
  Prepare(sql);
  m_reader = new (std::nothrow) SQLiteDataReader(this);
  if (m_reader == nullptr) return kEFail;
  *reader = m_reader;
  return 0;
}

int SQLiteCommand::Reset() {
  if (m_stmt != nullptr) {
    // A reset alone keeps the old bindings; after this call each parameter is NULL until it is
    // bound again.
    sqlite3_clear_bindings(m_stmt);
    sqlite3_reset(m_stmt);
  }
  return 0;
}

int SQLiteCommand::Clear() {
  m_reader = nullptr;
  if (m_stmt == nullptr) return 0;
  int rc = sqlite3_finalize(m_stmt);
  m_stmt = nullptr;
  return rc;
}

int SQLiteCommand::Bind(int index, int32_t value) { return sqlite3_bind_int(m_stmt, index, value); }
int SQLiteCommand::Bind(int index, int64_t value) {
  return sqlite3_bind_int64(m_stmt, index, value);
}
int SQLiteCommand::Bind(int index, uint64_t value) {
  // SQLite integers are signed: 18446744073709551615 is stored as -1, and the uint64_t Get casts
  // it back to the same value.
  return sqlite3_bind_int64(m_stmt, index, static_cast<sqlite3_int64>(value));
}
int SQLiteCommand::Bind(int index, uint32_t value) {
  // Bound with 64 bits, so that 4000000000 stays positive instead of wrapping in a 32-bit int.
  return sqlite3_bind_int64(m_stmt, index, static_cast<sqlite3_int64>(value));
}
int SQLiteCommand::Bind(int index, const _GUID& value) {
  return sqlite3_bind_blob(m_stmt, index, &value, sizeof(_GUID), SQLITE_TRANSIENT);
}
int SQLiteCommand::Bind(int index, const char* text) {
  return sqlite3_bind_text(m_stmt, index, text, -1, SQLITE_TRANSIENT);
}
int SQLiteCommand::Bind(int index, const char* text, int length) {
  return sqlite3_bind_text(m_stmt, index, text, length, SQLITE_TRANSIENT);
}
int SQLiteCommand::BindBlob(int index, const void* data, uint32_t size) {
  // SQLITE_STATIC makes SQLite keep the pointer, so the caller's buffer must stay unchanged until
  // the statement has run and the parameter is bound anew or the statement finalized.
  return sqlite3_bind_blob(m_stmt, index, data, static_cast<int>(size), SQLITE_STATIC);
}
int SQLiteCommand::BindNull(int index) { return sqlite3_bind_null(m_stmt, index); }

int SQLiteCommand::Get(int column, int8_t& out) {
  // Keeps the low 8 bits only: a stored 300 is read as 44.
  out = static_cast<int8_t>(sqlite3_column_int(m_stmt, column));
  return 0;
}
int SQLiteCommand::Get(int column, int16_t& out) {
  out = static_cast<int16_t>(sqlite3_column_int(m_stmt, column));
  return 0;
}
int SQLiteCommand::Get(int column, int32_t& out) {
  out = sqlite3_column_int(m_stmt, column);
  return 0;
}
int SQLiteCommand::Get(int column, uint8_t& out) {
  out = static_cast<uint8_t>(sqlite3_column_int(m_stmt, column));
  return 0;
}
int SQLiteCommand::Get(int column, uint16_t& out) {
  out = static_cast<uint16_t>(sqlite3_column_int(m_stmt, column));
  return 0;
}
int SQLiteCommand::Get(int column, int64_t& out) {
  out = sqlite3_column_int64(m_stmt, column);
  return 0;
}
int SQLiteCommand::Get(int column, uint64_t& out) {
  out = static_cast<uint64_t>(sqlite3_column_int64(m_stmt, column));
  return 0;
}
int SQLiteCommand::Get(int column, uint32_t& out) {
  out = static_cast<uint32_t>(sqlite3_column_int64(m_stmt, column));
  return 0;
}
int SQLiteCommand::Get(int column, _GUID& out) {
  const void* blob = sqlite3_column_blob(m_stmt, column);
  // A NULL or a blob of another size gives the all-zero GUID, never a partly filled one.
  if (blob != nullptr && sqlite3_column_bytes(m_stmt, column) == sizeof(_GUID))
    std::memcpy(&out, blob, sizeof(_GUID));
  else
    out = _GUID{};
  return 0;
}
int SQLiteCommand::Get(int column, const void*& out) {
  // The memory belongs to SQLite and ends with the next step, reset or finalize; copy what is
  // needed longer.
  out = sqlite3_column_blob(m_stmt, column);
  return 0;
}
int SQLiteCommand::Get(int column, std::string& out) {
  const unsigned char* text = sqlite3_column_text(m_stmt, column);
  out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  return 0;
}
const char* SQLiteCommand::GetString(int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
}
int32_t SQLiteCommand::GetInt32(int column) { return sqlite3_column_int(m_stmt, column); }
bool SQLiteCommand::IsNull(int column) {
  // Ask this before reading the column, since SQLite leaves the type undefined after a conversion.
  return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

}  // namespace MvEventLoggerUm

// Upkeep of the history database file: opening and checking it, upgrading older layouts, setting
// an unusable file aside, and holding the file below its maximum size.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "eventlogger/history/HistorySchema.h"
#include "eventlogger/history/MvDbHistoryLogger.h"
#include "platform/OsUserFileAside.h"
#include "platform/OsUserSysCall.h"

namespace MvEventLoggerUm {

namespace {

// Brings the history database into a usable state and keeps it below its size limit.
// ValidateConnection is the entry: under the state lock it runs InitializeConnection, which opens
// the file, checks it, upgrades or replaces an old layout, runs the schema script and applies the
// size limit. A failure leaves its reason in m_initCause, by which ValidateConnection tells a
// database in use from an unusable one; the latter is renamed and initialisation runs once more.
// SetError records a failure and closes the connection.
bool Exists(const std::string& path) {
  struct stat st;
  return OsSys::lstat(path.c_str(), &st) == 0;
}

constexpr const char* kCountEntities = "SELECT COUNT (Id) FROM [Entities];";

}  // namespace

// Stops at the first failing statement and returns its code. It opens no transaction of its own,
// which lets the same helper run VACUUM, a statement SQLite refuses inside one.
int MvDbHistoryLogger::RunSteps(SQLiteCommand& cmd, const char* const* sql, size_t count) {
  int rc = 0;
  for (size_t i = 0; i < count && IsSuccess(rc); ++i) {
    rc = cmd.Prepare(sql[i]);
    if (rc == 0) rc = cmd.Exec(ExecFinalize);
  }
  return rc;
}

// Climbs one version at a time from the one found. The stored number rises only after a step
// succeeded, and `version` rises with it for the caller. Version 7 or higher matches no step and
// returns 0.
int MvDbHistoryLogger::UpgradeDatabase(int32_t& version) {
  // The view is dropped because the schema script, run after the upgrade, carries IF NOT EXISTS
  // and would leave an old definition in place.
  static const char* const v2[] = {"DROP VIEW IF EXISTS ExportView;"};
  static const char* const v3[] = {
      "ALTER TABLE Entities ADD COLUMN UniqueId INTEGER NOT NULL DEFAULT 0;",
      "UPDATE Entities SET UniqueId = Id WHERE UniqueId = 0;", "DROP TABLE IF EXISTS ActiveAlarms;",
      "DROP VIEW IF EXISTS ExportView;"};
  static const char* const v4[] = {"DROP VIEW IF EXISTS ExportView;",
                                   "DROP INDEX IF EXISTS EntitiyIdIndex;"};
  static const char* const v5[] = {"DROP VIEW IF EXISTS ExportView;"};
  struct Step {
    const char* const* sql;
    size_t count;
  };
  static const Step steps[] = {{v2, 1}, {v3, 4}, {v4, 2}, {v5, 1}};
  SQLiteCommand cmd(m_connection.get());
  int rc = 0;
  for (int32_t v = 2; v <= 5 && IsSuccess(rc); ++v) {
    // Raising `version` in the body makes the next round match: 4 skips rounds 2 and 3, runs
    // steps[2], becomes 5, runs steps[3] and becomes 6, which the step below picks up.
    if (version != v) continue;
    rc = RunSteps(cmd, steps[v - 2].sql, steps[v - 2].count);
    if (IsSuccess(rc)) m_connection->SetVersion(++version);
  }
  if (IsSuccess(rc) && version == 6) {
    // Both statements of this step are one text: executed as a whole.
    rc = m_connection->Execute(
        "CREATE TABLE IF NOT EXISTS [ReferencedEventClasses] ([Id] INTEGER PRIMARY KEY "
        "AUTOINCREMENT NOT NULL,[EventId] INTEGER REFERENCES [Events]([Id]) ON DELETE CASCADE,"
        "[EventClass] STRING NOT NULL);CREATE UNIQUE INDEX IF NOT EXISTS "
        "ReferencedEventClassesIndex ON ReferencedEventClasses(EventId, EventClass);");
    if (IsSuccess(rc)) m_connection->SetVersion(++version);
  }
  return rc;
}

// Renames the database (and a journal beside it) to the first free name of the rotation
// path<suffix>, path.1<suffix> ... path.5<suffix>; when every name is taken the oldest backup
// goes and the others move up one place.
bool MvDbHistoryLogger::SetAside(const char* suffix, std::string& name) {
  if (OsUserMoveAside(m_path, m_path, suffix, {"-journal"}, name)) return true;
  LogError("Could not rename Database (%s) to (%s).", m_path.c_str(), name.c_str());
  return false;
}

int MvDbHistoryLogger::MoveOldDatabaseAside() {
  // Closed before the rename, otherwise the open connection would go on using the file under its
  // backup name.
  int rc = m_connection->Close();
  std::string name;
  if (!SetAside(".backup", name)) return 3;
  rc = m_connection->Open(m_path.c_str());
  // The new file is empty, so it takes the current version at once; InitializeConnection creates
  // its tables afterwards.
  if (rc == 0) m_connection->SetVersion(HistorySchema::kVersion);
  return rc;
}

int MvDbHistoryLogger::InitializeConnection() {
  m_initCause = 0;
  int rc = m_connection->Open(m_path.c_str());
  if (rc != 0) {
    m_initCause = SQLITE_CANTOPEN;
    return SetError(rc, "Can't open Database (%s)", m_path.c_str());
  }
  bool created = false;
  int result = 0;
  {
    SQLiteCommand cmd(m_connection.get());
    // SQLite opens a file lazily: one that is no database shows itself at this first read, not at
    // Open.
    rc = cmd.Prepare("SELECT COUNT(*) FROM sqlite_master;");
    int step = rc == 0 ? cmd.Exec(ExecStep) : rc;
    if (step != SQLITE_ROW) {
      cmd.Clear();
      m_initCause = step;
      return SetError(3, "Error on database initialization");
    }
    int64_t count = 0;
    cmd.Get(0, count);
    cmd.Clear();
    // No schema objects means a new file: there is nothing to check or upgrade, and the schema
    // script below fills it.
    if (count <= 0) {
      m_connection->SetVersion(HistorySchema::kVersion);
      created = true;
    } else {
      // A damaged file whose schema still reads would fail every later write, and each batch
      // would be lost: its pages are checked here, so that it is set aside like any database
      // that cannot be initialised.
      int check = cmd.Prepare("PRAGMA quick_check;");
      if (check == 0) check = cmd.Exec(ExecStep);
      std::string verdict;
      if (check == SQLITE_ROW) cmd.Get(0, verdict);
      cmd.Clear();
      if (check != SQLITE_ROW || verdict != "ok") {
        // An intact file yields the single text "ok"; any other text counts as corruption. When
        // the step gives no row its own code is kept, so that a database in use can still be
        // recognised.
        m_initCause = check == SQLITE_ROW ? SQLITE_CORRUPT : check;
        return SetError(3, "Error on database initialization");
      }
      int32_t version = -1;
      result = m_connection->GetVersion(version);
      // Versions up to 1 have no upgrade path: the file becomes a backup and work goes on with an
      // empty one.
      if (IsSuccess(result) && version <= 1)
        result = MoveOldDatabaseAside();
      else if (IsSuccess(result))
        result = UpgradeDatabase(version);
    }
  }
  if (IsSuccess(result)) {
    // One transaction covers the category table and the script, so a failure leaves no half-made
    // schema behind.
    rc = m_connection->BeginTransaction();
    if (IsSuccess(rc)) rc = CreateCategoryTables();
    if (IsSuccess(rc)) rc = m_connection->Execute(HistorySchema::kSchemaScript);
    if (!IsSuccess(rc)) {
      m_initCause = rc;
      m_connection->AbortTransaction();
      return SetError(3, "Error on database initialization");
    }
    result = m_connection->CommitTransaction();
  }
  if (IsSuccess(result)) {
    // Only now, because SQLite compiles a statement against the tables that exist.
    for (SQLiteCommand* s : m_statements) s->Prepare();
    result = ApplySizeLimit();
    if (!IsSuccess(result)) {
      m_initCause = result;
      return result;  // reported by the size limit
    }
  }
  if (!IsSuccess(result)) {
    m_initCause = result;
    return SetError(result, "Error on database initialization");
  }
  if (created) MarkDatabaseChanged(MvEventLoggerCommon::DatabaseCreated);
  return result;
}

int MvDbHistoryLogger::CreateCategoryTables() const {
  m_connection->Execute(HistorySchema::kCreateCategory);
  SQLiteCommand cmd(m_connection.get());
  int rc = cmd.Prepare(HistorySchema::kFillCategory);
  for (int32_t id = 1; id <= 5 && IsSuccess(rc); ++id) {
    rc = cmd.Bind(1, id);
    // Ids count from 1 but the array from 0: id 5 takes kCategoryTexts[4].
    if (IsSuccess(rc)) rc = cmd.Bind(2, HistorySchema::kCategoryTexts[id - 1]);
    if (IsSuccess(rc)) rc = cmd.Exec(ExecReset);
  }
  return rc;
}

// `count` is set only when the query delivers a row; otherwise an error code is returned, even if
// the step merely ended.
int MvDbHistoryLogger::CountEntities(int64_t& count) {
  int rc = m_command->Prepare(kCountEntities);
  if (rc != 0) return rc;
  rc = m_command->Exec(ExecStep);
  if (rc != SQLITE_ROW) {
    m_command->Clear();
    // The step's own code: a full disk (the journal of an earlier failed commit rolled back
    // first) is told apart from a database that cannot be read.
    return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
  }
  m_command->Get(0, count);
  return m_command->Clear();
}

// Deletes and measures in turn, at most five passes, then caps the page count. A maximum of 0
// means no limit, and no cap is set.
int MvDbHistoryLogger::ApplySizeLimit() {
  uint32_t pageSize = 0;
  int result = m_connection->GetPageSize(pageSize);
  if (!IsSuccess(result) || pageSize == 0 || m_maxSizeMb == 0) return result;
  // Computed in 64 bits and rounded down: 10 MB with pages of 4096 bytes gives 10000000 / 4096 =
  // 2441 pages.
  uint64_t limit = uint64_t{m_maxSizeMb} * 1000000u / pageSize;
  if (limit > INT32_MAX) limit = INT32_MAX;
  int passes = 0;
  bool below = false;
  for (;;) {
    uint32_t pages = 0;
    if (!IsSuccess(m_connection->GetPageCount(pages))) break;
    if (pages <= limit) {
      below = true;
      break;
    }
    // Tested after measuring, so the effect of the fifth pass still counts.
    if (passes == 5) break;
    int64_t n = 0;
    result = CountEntities(n);
    if (!IsSuccess(result)) break;
    // Estimates how many entities fit, assuming equal size. With 1000 entities on 200 pages and a
    // limit of 100, fit is 500 and 1000 - 250 = 750 are deleted: half of what fits remains, which
    // leaves room for new entries.
    int64_t fit = static_cast<int64_t>(static_cast<uint64_t>(n) * limit / pages);
    result = ReduceDatabaseSize(static_cast<int>(n - fit / 2));
    if (!IsSuccess(result)) break;
    ++passes;
  }
  if (!IsSuccess(result)) return SetError(result, "Failed to reduce database size");
  // Five passes that brought the file below the limit are a success.
  if (passes == 5 && !below) return SetError(1, "Failed to reduce database size");
  return m_connection->SetMaxPageCount(static_cast<uint32_t>(limit));
}

// Deletes the `count` entities with the lowest ids, or every deletable one when `count` is 0, then
// the texts nobody needs, and compacts the file. If that gains too little, the events of the
// remaining entities are thinned out as well.
int MvDbHistoryLogger::ReduceDatabaseSize(int count) {
  int rc = m_connection->BeginTransaction();
  if (!IsSuccess(rc)) return rc;
  uint32_t before = 0;
  m_connection->GetPageCount(before);
  const char* sql;
  // While m_firstInit is set any entity may go; later those with an active alarm are spared.
  // COALESCE lets an entity without an AlarmState row count as inactive.
  if (count != 0)
    sql = m_firstInit
              ? "DELETE FROM Entities WHERE Entities.Id IN (SELECT Entities.Id FROM [Entities] "
                "ORDER BY Entities.ID ASC LIMIT ?);"
              : "DELETE FROM Entities WHERE Entities.Id IN (SELECT Entities.Id FROM [Entities] "
                "LEFT JOIN AlarmState ON  AlarmState.EntityId = Entities.ID WHERE "
                "COALESCE(AlarmState.IsActive, 0) != 1 ORDER BY Entities.ID ASC LIMIT ?);";
  else
    sql = m_firstInit ? "DELETE FROM Entities;"
                      : "DELETE FROM Entities WHERE Entities.Id IN (SELECT Entities.Id FROM "
                        "[Entities] LEFT JOIN AlarmState ON  AlarmState.EntityId = Entities.ID "
                        "WHERE COALESCE(AlarmState.IsActive, 0) != 1);";
  SQLiteCommand cmd(m_connection.get());
  rc = cmd.Prepare(sql);
  // The statements for a count of 0 have no placeholder to bind.
  if (rc == 0 && count != 0) rc = cmd.Bind(1, static_cast<int32_t>(count));
  if (rc == 0) rc = cmd.Exec(ExecFinalize);
  // Texts stay while an entity of their class remains or a remaining event refers to it.
  static const char* const orphans[] = {
      "DELETE FROM [CauseRemedy] WHERE EventId NOT IN (SELECT EventId FROM [Entities] WHERE "
      "Entities.EventClass = CauseRemedy.EventClass) AND CauseRemedy.EventClass NOT IN (SELECT "
      "EventClass FROM [ReferencedEventClasses]);",
      "DELETE FROM [EventTexts] WHERE EventId NOT IN (SELECT EventId FROM [Entities] WHERE "
      "Entities.EventClass = EventTexts.EventClass) AND EventTexts.EventClass NOT IN (SELECT "
      "EventClass FROM [ReferencedEventClasses]);",
      "DELETE FROM [EventClassNames] WHERE EventClass NOT IN (SELECT EventClass FROM "
      "[Entities] UNION SELECT EventClass FROM [ReferencedEventClasses]);",
      "DELETE FROM [EventDetails] WHERE EventId NOT IN (SELECT EventId FROM [Entities] WHERE "
      "Entities.EventClass = EventDetails.EventClass) AND EventDetails.EventClass NOT IN (SELECT "
      "EventClass FROM [ReferencedEventClasses]);",
      "DELETE FROM [EventClassDetails] WHERE EventClass NOT IN (SELECT EventClass FROM "
      "[Entities] UNION SELECT EventClass FROM [ReferencedEventClasses]);"};
  // Must follow the deletion above, since texts are judged by the entities that remain.
  if (IsSuccess(rc)) rc = RunSteps(cmd, orphans, 5);
  rc = EndTransaction(rc);
  // Deleted rows only leave free pages inside the file; VACUUM gives them back and so lowers the
  // page count. It has to wait for the end of the transaction.
  static const char* const vacuum[] = {"VACUUM"};
  if (IsSuccess(rc)) rc = RunSteps(*m_command, vacuum, 1);
  if (IsSuccess(rc)) {
    uint32_t after = 0;
    m_connection->GetPageCount(after);
    // From 1000 pages to 850 is a ratio of 0.85 and triggers the second stage; 700 does not. A
    // `before` of 0 would make the division meaningless.
    if (before != 0 && static_cast<double>(after) / before > 0.8) {
      rc = m_connection->BeginTransaction();
      if (IsSuccess(rc)) {
        // Touches only entities with more than three events. Category 2 rows survive only as the
        // entity's first event, categories 3 to 5 only as its last: of ids 10 (2), 11 (3), 12 (2),
        // 13 (3), rows 11 and 12 go.
        rc = m_connection->Execute(
            "DELETE FROM [EVENTS] WHERE EVENTS.EntityId IN (SELECT Events.EntityId FROM [EVENTS] "
            "GROUP BY EVENTS.EntityId HAVING count(*) > 3) AND ( Events.CategoryId = 2 AND "
            "EVENTS.Id NOT IN (SELECT MIN(Events.Id) FROM [EVENTS] GROUP BY EVENTS.EntityId) OR "
            "CategoryId IN(3, 4) AND EVENTS.Id NOT IN (SELECT MAX(Events.Id) FROM [EVENTS] GROUP "
            "BY EVENTS.EntityId) OR Events.CategoryId = 5 AND EVENTS.Id NOT IN (SELECT "
            "MAX(Events.Id) FROM [EVENTS] GROUP BY EVENTS.EntityId));");
        rc = EndTransaction(rc);
        if (IsSuccess(rc)) rc = RunSteps(*m_command, vacuum, 1);
      }
    }
  }
  if (IsSuccess(rc)) MarkDatabaseChanged(MvEventLoggerCommon::DatabaseReduced);
  return rc;
}

// Initialises on the first call; later calls return the stored outcome without touching the file,
// so a stored error blocks further attempts. Without a connection object it returns 1.
int MvDbHistoryLogger::ValidateConnection() {
  if (!m_connection) return 1;
  int result;
  bool initialised = false;
  {
    // Held through the whole initialisation; std::mutex is not recursive, so nothing called in
    // this block may lock it again.
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!IsSuccess(m_error) || m_initialized) return m_error;
    initialised = true;
    result = InitializeConnection();
    if (!IsSuccess(result) && !SQLiteConnection::IsInUse(m_initCause)) {
      bool memory = m_path.find(":memory:") != std::string::npos;
      if (!m_path.empty() && !memory && Exists(m_path)) {
        // A database that cannot be initialised is set aside and a new one is made; its
        // history stays in the backup.
        std::string aside;
        if (SetAside(".bak", aside)) result = InitializeConnection();
      } else if (!m_path.empty() && !memory) {
        std::filesystem::path parent = std::filesystem::path(m_path).parent_path();
        std::error_code ec;
        // create_directories returns true only if it made a directory; otherwise a second attempt
        // would meet the same conditions.
        if (!parent.empty() && !std::filesystem::exists(parent, ec) &&
            std::filesystem::create_directories(parent, ec))
          result = InitializeConnection();
      }
    }
    // Held by another connection: in use, not unusable. Neither set aside nor given up: no error
    // state, the next operation tries again.
    bool retry = !IsSuccess(result) && SQLiteConnection::IsInUse(m_initCause);
    // Overwrites what SetError stored: for a database in use, 0 here and a false m_initialized let
    // the next call past the check at the top, while this call still returns the failure.
    m_error = retry ? 0 : result;
    m_initialized = !retry;
    // Cleared whatever the outcome, so a later attempt spares active alarms.
    m_firstInit = false;
  }
  // Runs after the lock is released, so its work does not hold up threads waiting for m_stateLock.
  if (initialised) FlushDatabaseChanged();
  return result;
}

// Returns `code` unchanged, so a caller can log, close and leave in one statement.
int MvDbHistoryLogger::SetError(int code, const char* format, ...) {
  m_error = code;
  m_initialized = false;
  va_list args;
  va_start(args, format);
  LogErrorV(format, args);
  va_end(args);
  // Statements go first: SQLite does not fully close a connection while prepared statements on it
  // remain.
  FinalizeStatements();
  m_connection->Close();
  return code;
}

void MvDbHistoryLogger::LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogErrorV(format, args);
  va_end(args);
}

void MvDbHistoryLogger::LogErrorV(const char* format, va_list args) {
  if (m_logger == nullptr) return;
  char text[1024];
  // Longer messages are cut to 1023 characters and the terminator. The finished text is passed on
  // as an argument, so a percent sign in a path is not taken as a format.
  std::vsnprintf(text, sizeof text, format, args);
  m_logger->Error("MvDbHistoryLogger: %s", text);
}

}  // namespace MvEventLoggerUm

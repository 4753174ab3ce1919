// The history database file, checked with the sqlite3 tool: a new database gets the whole
// layout, older layouts are upgraded, unusable files are set aside without losing older
// backups, a busy file is left alone, and a file over its size limit loses its oldest history.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/eventlogger/HistoryTestUtil.h"

using namespace MvTest;

namespace {

// True for an entry of any kind, a directory included; any failure of stat counts as absent.
bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Binary mode keeps the bytes as they are, so a backup can be compared with what was written. A
// file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces any earlier content. The stream is flushed and closed when the function returns, so the
// file is complete before a logger opens it.
void WriteFile(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Stores one message through the logger and returns the state of its connection.
int StoreOne(LoggerFixture& f, uint32_t id = 1) {
  // The id also sets the time, so id 1 is raised at 1001 and a later id gets a later time.
  f.logger->LogMessageRaised(Message(id, 1000 + id));
  f.Drain();
  return f.logger->ValidateConnection();
}

TEST(HistoryDb, NewDatabaseInAMissingDirectoryGetsTheWholeLayout) {
  TempDir dir;
  std::string path = dir.file("a/b/LoggedEvents.db");
  {
    // The inner scope destroys the logger before the sqlite3 tool opens the file; the other tests
    // that inspect the file afterwards do the same.
    LoggerFixture f(path);
    ASSERT_EQ(StoreOne(f), 0);
    // A newly created database is announced by a single change of kind 3.
    EXPECT_EQ(f.broadcasts.changes, std::vector<int>{3});
  }
  EXPECT_EQ(SqliteCli(path, "PRAGMA user_version;"), "7\n");
  EXPECT_EQ(SqliteCli(path, "SELECT Id, Text FROM Category ORDER BY Id;"),
            "1|Message Sent\n2|Alarm Raised\n3|Alarm Cleared\n4|Alarm Disposed\n5|Alarm "
            "Confirmed\n");
  // The filter hides SQLite's own objects, such as automatic indexes and the AUTOINCREMENT table.
  // The rest is sorted by type and then name, so a new table, index or trigger must be added to
  // the expected text at its sorted place.
  EXPECT_EQ(SqliteCli(path,
                      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                      "ORDER BY type, name;"),
            "index|AlarmStateIndex\nindex|ArgumentsEventIdIndex\nindex|CauseRemedyIndex\n"
            "index|EntitiesUniqueIdIndex\nindex|EntityIdIndex\nindex|EventCategoryIdEntityIdIndex\n"
            "index|EventClassNamesIndex\nindex|EventEntityIdIndex\nindex|EventIdIndex\n"
            "index|EventTextsIndex\nindex|JsonAttributesEventIdIndex\n"
            "index|ReferencedEventClassesIndex\nindex|StringLocalized_TranslationsIndex\n"
            "index|TranslationIndex\ntable|ActiveAlarms\ntable|AlarmState\ntable|Arguments\n"
            "table|Category\ntable|CauseRemedy\ntable|Entities\ntable|EventClassDetails\n"
            "table|EventClassNames\ntable|EventClassProperties\ntable|EventDetails\n"
            "table|EventTexts\ntable|Events\ntable|JsonAttributes\n"
            "table|ReferencedEventClasses\ntable|StringLocalized\n"
            "table|StringLocalized_Translations\ntable|Translations\n"
            "trigger|OnDeleteCauseRemedy_DeleteStringLocalized\n"
            "trigger|OnDeleteEventClassDetails_DeleteStringLocalized\n"
            "trigger|OnDeleteEventClassNames_DeleteStringLocalized\n"
            "trigger|OnDeleteEventDetails_DeleteStringLocalized\n"
            "trigger|OnDeleteEventTexts_DeleteStringLocalized\n"
            "trigger|OnDeleteStringLocalized_Translations\nview|ExportView\n");
  // STRING columns have numeric affinity, as declared.
  EXPECT_EQ(SqliteCli(path,
                      "SELECT type FROM pragma_table_info('Entities') WHERE name = "
                      "'EventClass';"),
            "STRING\n");
}

TEST(HistoryDb, VersionTwoIsUpgradedToSevenInOneInitialisation) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  // A version 2 file built by hand: Entities has no UniqueId, ActiveAlarms has another set of
  // columns and the view has a single one. The ids start at 41 so that a UniqueId copied from Id
  // can be told from one counted up from 1.
  SqliteCli(path,
            "CREATE TABLE Entities (Id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, Type INTEGER "
            "NOT NULL, EventClass STRING NOT NULL, EventId INTEGER NOT NULL, ObjectId INTEGER "
            "NOT NULL, Severity INTEGER NOT NULL, SourceInfo TEXT);"
            "CREATE TABLE ActiveAlarms (Id INTEGER PRIMARY KEY, Old INTEGER);"
            "CREATE TABLE Events (Id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, EntityId "
            "INTEGER NOT NULL REFERENCES Entities(Id) ON DELETE CASCADE, Time INTEGER NOT NULL, "
            "CategoryId INTEGER NOT NULL);"
            "CREATE VIEW ExportView AS SELECT Id FROM Entities;"
            "CREATE UNIQUE INDEX EntitiyIdIndex ON Entities(Id);"
            "INSERT INTO Entities VALUES (41, 0, '{X}', 1, 0, 1, NULL);"
            "INSERT INTO Entities VALUES (42, 0, '{X}', 2, 0, 1, NULL);"
            "PRAGMA user_version = 2;");
  {
    LoggerFixture f(path);
    ASSERT_EQ(f.logger->ValidateConnection(), 0);
    // An upgrade keeps the history, so no change is announced, unlike for a new database.
    EXPECT_TRUE(f.broadcasts.changes.empty());
  }
  EXPECT_EQ(SqliteCli(path, "PRAGMA user_version;"), "7\n");
  // Existing rows keep their Id, and each gets it as its UniqueId as well.
  EXPECT_EQ(SqliteCli(path, "SELECT Id, UniqueId FROM Entities ORDER BY Id;"), "41|41\n42|42\n");
  // The column Old is gone: ActiveAlarms ends up with the new columns, not with the new ones added
  // to the old.
  EXPECT_EQ(SqliteCli(path, "SELECT group_concat(name) FROM pragma_table_info('ActiveAlarms');"),
            "Id,UniqueId,EntityId\n");
  EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM sqlite_master WHERE name = 'EntitiyIdIndex';"),
            "0\n");
  // The one-column view has been replaced; CREATE VIEW IF NOT EXISTS alone would have kept the old
  // one.
  EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM pragma_table_info('ExportView');"), "23\n");
  EXPECT_EQ(SqliteCli(path,
                      "SELECT count(*) FROM sqlite_master WHERE name = "
                      "'ReferencedEventClassesIndex';"),
            "1\n");
}

TEST(HistoryDb, VersionEightKeepsItsNumber) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  // The version is above the logger's own 7, and the file holds none of the logger's tables.
  SqliteCli(path, "CREATE TABLE Other (x); PRAGMA user_version = 8;");
  {
    LoggerFixture f(path);
    ASSERT_EQ(StoreOne(f), 0);
  }
  EXPECT_EQ(SqliteCli(path, "PRAGMA user_version;"), "8\n");
  // The missing tables were added and the message stored, although the higher version number was
  // left as it was.
  EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM Events;"), "1\n");
}

TEST(HistoryDb, VersionOneGoesToTheFirstFreeBackupName) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  // The plain backup name is taken, so the old database has to go to the next one, ".1.backup".
  WriteFile(path + ".backup", "older backup");
  // Version 1 is not upgraded in place: the whole file is moved away and a new database takes its
  // path. The row 'kept' shows later that the moved file is still a readable database.
  SqliteCli(path,
            "CREATE TABLE Old (x); INSERT INTO Old VALUES ('kept'); "
            "PRAGMA user_version = 1;");
  {
    LoggerFixture f(path);
    ASSERT_EQ(StoreOne(f), 0);
  }
  EXPECT_EQ(ReadFile(path + ".backup"), "older backup");
  EXPECT_EQ(SqliteCli(path + ".1.backup", "SELECT x FROM Old;"), "kept\n");
  EXPECT_EQ(SqliteCli(path, "PRAGMA user_version;"), "7\n");
  EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM Events;"), "1\n");
}

TEST(HistoryDb, NotADatabaseIsSetAsideBesideOlderBackups) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  // A SQLite file begins with a fixed header text, so 8192 bytes of 'x' are rejected as not being
  // a database.
  std::string junk(8192, 'x');
  WriteFile(path, junk);
  WriteFile(path + ".bak", "first backup");
  {
    LoggerFixture f(path);
    ASSERT_EQ(StoreOne(f), 0);
    EXPECT_EQ(f.broadcasts.changes, std::vector<int>{3});
  }
  EXPECT_EQ(ReadFile(path + ".bak"), "first backup");
  // A file that is no database gets the suffix ".bak", while an outdated version gets ".backup".
  // The comparison covers the full content, so the file was moved and not rewritten.
  EXPECT_EQ(ReadFile(path + ".1.bak"), junk);
  EXPECT_EQ(SqliteCli(path, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM Events;"), "1\n");
}

TEST(HistoryDb, NoFreeBackupNameLeavesTheFileAndReportsTheFailure) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  std::string junk(8192, 'y');
  WriteFile(path, junk);
  WriteFile(path + ".bak", "b");
  // Together with ".bak" this takes all ten names, ".1.bak" to ".9.bak" being the numbered ones.
  for (int i = 1; i <= 9; ++i) WriteFile(path + "." + std::to_string(i) + ".bak", "b");
  LoggerFixture f(path);
  auto response = std::make_unique<RecordingResponse>();
  EXPECT_NE(f.logger->ValidateConnection(), 0);
  // Without a free name the logger neither overwrites a backup nor replaces the file; it stays in
  // an error state and reports both the failed rename and the failed initialisation.
  EXPECT_EQ(ReadFile(path), junk);
  EXPECT_TRUE(f.reports.Has("Could not rename Database"));
  EXPECT_TRUE(f.reports.Has("Error on database initialization"));
}

TEST(HistoryDb, BusyDatabaseIsNeverSetAside) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  {
    // The first logger leaves a sound database with one event, which the final count relies on.
    LoggerFixture f(path);
    ASSERT_EQ(StoreOne(f), 0);
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The exclusive transaction keeps the logger's connection from using the file. That is a passing
  // condition and says nothing about the content, so the file must not be renamed as an unusable
  // one would be.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  LoggerFixture f(path);
  EXPECT_NE(f.logger->ValidateConnection(), 0);
  EXPECT_FALSE(Exists(path + ".bak"));
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The error state holds until the database is released; then the history is still there.
  EXPECT_NE(f.logger->ValidateConnection(), 0);
  // The lock is already gone, but only this call clears the error state; the next message then
  // opens the file again.
  EXPECT_EQ(f.logger->ReleaseDatabase(), 0);
  ASSERT_EQ(StoreOne(f, 2), 0);
  // One event comes from the first logger and one from after the release, so the original file is
  // still in use.
  EXPECT_EQ(QueryNumber(path, "SELECT count(*) FROM Events"), 2);
}

TEST(HistoryDb, ADirectoryAtThePathIsNotRenamed) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  // SQLite cannot open a directory as a database. That failure must not lead to the rename used
  // for unusable files, which would move the directory and everything in it.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  LoggerFixture f(path);
  EXPECT_NE(f.logger->ValidateConnection(), 0);
  EXPECT_FALSE(Exists(path + ".bak"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(HistoryDb, InMemoryDatabaseWorks) {
  LoggerFixture f(":memory:");
  ASSERT_EQ(StoreOne(f), 0);
  // The result is asked of the logger itself, because a second connection to ":memory:" would open
  // a different, empty database.
  EXPECT_EQ(f.logger->GetLoggedEventClasses().size(), 1u);
}

TEST(HistoryDb, ViewShowsSourcesAndAlarmTimesThroughTheCli) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  {
    LoggerFixture f(path);
    f.logger->LogMessageRaised(Message(1, 100, "{\"k\":1}"));
    // The three calls for alarm 9 share one entity, so the view shows them as a single row with
    // the times 200, 300 and 400.
    f.logger->LogAlarmRaised(Alarm(9, true, 2, 200));
    f.logger->LogAlarmCleared(Alarm(9, false, 2, 300));
    f.logger->LogAlarmConfirmed(Alarm(9, false, 3, 400));
    f.Drain();
    // A second alarm raised again after a clear: TimeCleared disappears until the next clear.
    f.logger->LogAlarmRaised(Alarm(10, true, 0, 500));
    f.logger->LogAlarmCleared(Alarm(10, false, 0, 600));
    f.Drain();
  }
  // The sqlite3 tool prints NULL as nothing, so IFNULL turns it into a visible 'n'. The message
  // has no active state and no clear or confirm time, while the alarms have no JSON or source.
  EXPECT_EQ(SqliteCli(path,
                      "SELECT EntityId, Type, IFNULL(IsActive, 'n'), TimeRaised, "
                      "IFNULL(TimeCleared, 'n'), IFNULL(TimeConfirmed, 'n'), "
                      "IFNULL(JsonAttribute, 'n'), IFNULL(SourceId, 'n'), IFNULL(SourceName, 'n') "
                      "FROM ExportView ORDER BY EntityId;"),
            "1|0|n|100|n|n|{\"k\":1}|350|Src\n"
            "2|1|0|200|300|400|n|n|n\n"
            "3|1|0|500|600|n|n|n|n\n");
  // The view's SourceId 350 and SourceName Src correspond to the id and name in this stored JSON.
  EXPECT_EQ(SqliteCli(path, "SELECT SourceInfo FROM Entities WHERE Id = 1;"),
            "{\"id\":350,\"name\":\"Src\"}\n");
}

TEST(HistoryDb, DatabaseOverTheLimitAtStartLosesItsOldestHistory) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  // The text is 410 bytes long, so 6000 messages carry 2,460,000 bytes of JSON alone, enough to
  // pass the 2,000,000 checked below.
  const std::string json = "{\"pad\":\"" + std::string(400, 'p') + "\"}";
  {
    LoggerFixture f(path);
    f.logger->LogAlarmRaised(Alarm(1, true, 0, 1));  // an active alarm, oldest of all
    for (uint32_t i = 0; i < 6000; ++i) {
      f.logger->LogMessageRaised(Message(i, 10 + i, json));
      // Draining after every 1000 messages bounds the backlog. The last drain comes at i = 5999,
      // so nothing is left waiting when the logger is destroyed.
      if (i % 1000 == 999) f.Drain();
    }
  }
  ASSERT_EQ(QueryNumber(path, "SELECT count(*) FROM JsonAttributes"), 6000);
  ASSERT_GT(QueryNumber(path, "PRAGMA page_count") * QueryNumber(path, "PRAGMA page_size"),
            2000000);
  {
    // The second argument sets the size limit; 1 stands for the 1,000,000 bytes checked below. The
    // trimming happens during initialisation, with no new message, and is announced as a change of
    // kind 2.
    LoggerFixture f(path, 1);
    ASSERT_EQ(f.logger->ValidateConnection(), 0);
    EXPECT_EQ(f.broadcasts.changes, std::vector<int>{2});
  }
  // Pages times page size is the size of the database file. Deleting rows only moves their pages
  // to SQLite's free list, so this value falls only if those pages are also given back.
  int64_t bytes = QueryNumber(path, "PRAGMA page_count") * QueryNumber(path, "PRAGMA page_size");
  EXPECT_LE(bytes, 1000000);
  // The alarm is still active but is the oldest entry, at time 1; being active does not protect it
  // from removal.
  EXPECT_EQ(QueryNumber(path, "SELECT count(*) FROM Entities WHERE Type = 1"), 0);
  EXPECT_EQ(QueryNumber(path, "SELECT max(EventId) FROM Entities"), 5999);
  // The newest message is still there, and this lower bound rules out a trim that meets the limit
  // by deleting nearly everything.
  EXPECT_GT(QueryNumber(path, "SELECT count(*) FROM Entities"), 100);
}

}  // namespace

// The history database file, checked with the sqlite3 tool: a new database gets the whole
// layout, older layouts are upgraded, files that cannot be initialised are set aside in a
// rotation that keeps older backups, a busy file is left alone, and a file over its size limit
// loses its oldest history.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "tests/eventlogger/HistoryTestUtil.h"

using namespace MvTest;

namespace {

// True for a directory as well as for a file, since only the result of stat is looked at.
bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A missing file reads as an empty string, so comparing with a known text also proves that the
// file exists.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces whatever the file held. The stream is closed on return, so the content is complete
// before a logger opens the path.
void WriteFile(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Stores one message through the logger and returns the state of its connection.
int StoreOne(LoggerFixture& f, uint32_t id = 1) {
  // The id serves as the event id and also sets the time: id 9 is stored as event 9, raised at
  // 1009.
  f.logger->LogMessageRaised(Message(id, 1000 + id));
  f.Drain();
  return f.logger->ValidateConnection();
}

TEST(HistoryDb, NewDatabaseInAMissingDirectoryGetsTheWholeLayout) {
  TempDir dir;
  std::string path = dir.file("a/b/LoggedEvents.db");
  {
    // The inner scope ends the logger before the sqlite3 tool opens the file. The other tests that
    // inspect the file with the tool do the same.
    LoggerFixture f(path);
    ASSERT_EQ(StoreOne(f), 0);
    // Change code 3 is what the logger broadcasts when it has made a new database; here it must be
    // the only broadcast.
    EXPECT_EQ(f.broadcasts.changes, std::vector<int>{3});
  }
  EXPECT_EQ(SqliteCli(path, "PRAGMA user_version;"), "7\n");
  EXPECT_EQ(SqliteCli(path, "SELECT Id, Text FROM Category ORDER BY Id;"),
            "1|Message Sent\n2|Alarm Raised\n3|Alarm Cleared\n4|Alarm Disposed\n5|Alarm "
            "Confirmed\n");
  // Compares the full list of tables, indexes, triggers and the view, so any object added to the
  // schema or renamed has to be changed here too. The condition on the name leaves out the objects
  // that SQLite makes for itself.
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
  // Builds a version 2 layout by hand: Entities has no UniqueId column, ActiveAlarms has other
  // columns, ExportView shows a single column, and an index exists under the spelling
  // EntitiyIdIndex. Ids 41 and 42 make it visible whether rows keep their numbers.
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
    // The upgrade keeps the file and its rows, so no change is broadcast.
    EXPECT_TRUE(f.broadcasts.changes.empty());
  }
  EXPECT_EQ(SqliteCli(path, "PRAGMA user_version;"), "7\n");
  // The new UniqueId column is filled from Id for rows that were there before the upgrade.
  EXPECT_EQ(SqliteCli(path, "SELECT Id, UniqueId FROM Entities ORDER BY Id;"), "41|41\n42|42\n");
  // ActiveAlarms now has the current columns, and the column Old is gone.
  EXPECT_EQ(SqliteCli(path, "SELECT group_concat(name) FROM pragma_table_info('ActiveAlarms');"),
            "Id,UniqueId,EntityId\n");
  EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM sqlite_master WHERE name = 'EntitiyIdIndex';"),
            "0\n");
  EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM pragma_table_info('ExportView');"), "23\n");
  EXPECT_EQ(SqliteCli(path,
                      "SELECT count(*) FROM sqlite_master WHERE name = "
                      "'ReferencedEventClassesIndex';"),
            "1\n");
}

TEST(HistoryDb, VersionEightKeepsItsNumber) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  // A number above the current 7 is accepted. The database has none of the history tables, so the
  // stored message also shows that they are added without lowering the number.
  SqliteCli(path, "CREATE TABLE Other (x); PRAGMA user_version = 8;");
  {
    LoggerFixture f(path);
    ASSERT_EQ(StoreOne(f), 0);
  }
  EXPECT_EQ(SqliteCli(path, "PRAGMA user_version;"), "8\n");
  EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM Events;"), "1\n");
}

TEST(HistoryDb, VersionOneGoesToTheFirstFreeBackupName) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  // Takes the first backup name, so the version 1 database has to go to the next one,
  // LoggedEvents.db.1.backup.
  WriteFile(path + ".backup", "older backup");
  SqliteCli(path,
            "CREATE TABLE Old (x); INSERT INTO Old VALUES ('kept'); "
            "PRAGMA user_version = 1;");
  {
    LoggerFixture f(path);
    ASSERT_EQ(StoreOne(f), 0);
  }
  EXPECT_EQ(ReadFile(path + ".backup"), "older backup");
  // The file is moved as a whole and can still be opened as a database with its old content.
  EXPECT_EQ(SqliteCli(path + ".1.backup", "SELECT x FROM Old;"), "kept\n");
  EXPECT_EQ(SqliteCli(path, "PRAGMA user_version;"), "7\n");
  EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM Events;"), "1\n");
}

TEST(HistoryDb, NotADatabaseIsSetAsideBesideOlderBackups) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  // 8192 bytes of "x" do not start with the SQLite header, so the file cannot be read as a
  // database. It is set aside with the suffix .bak, while a version 1 database gets .backup.
  std::string junk(8192, 'x');
  WriteFile(path, junk);
  WriteFile(path + ".bak", "first backup");
  {
    LoggerFixture f(path);
    ASSERT_EQ(StoreOne(f), 0);
    EXPECT_EQ(f.broadcasts.changes, std::vector<int>{3});
  }
  EXPECT_EQ(ReadFile(path + ".bak"), "first backup");
  EXPECT_EQ(ReadFile(path + ".1.bak"), junk);
  EXPECT_EQ(SqliteCli(path, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM Events;"), "1\n");
}

// Every backup name taken: the oldest backup goes, the others move up one place, and the file
// takes the last name; start-up never fails for want of a name. Names beyond the rotation are
// not touched.
TEST(HistoryDb, EveryBackupNameTakenRotatesTheOldestOut) {
  // Both kinds of backup rotate in the same way but separately, by suffix: .bak for an unreadable
  // file and .backup for version 1.
  for (const char* suffix : {".bak", ".backup"}) {
    TempDir dir;
    std::string path = dir.file("LoggedEvents.db");
    // Index 0 is the name without a number, such as LoggedEvents.db.bak, and index 1 is
    // LoggedEvents.db.1.bak.
    auto name = [&](int i) {
      return i == 0 ? path + suffix : path + "." + std::to_string(i) + suffix;
    };
    if (std::string(suffix) == ".bak")
      WriteFile(path, std::string(8192, 'y'));
    else
      SqliteCli(path,
                "CREATE TABLE Old (x); INSERT INTO Old VALUES ('v1'); PRAGMA user_version = 1;");
    // The rotation uses indexes 0 to 5. Index 6 lies beyond it and is written to show that it
    // stays as it is.
    for (int i = 0; i <= 6; ++i) WriteFile(name(i), "b" + std::to_string(i));
    {
      LoggerFixture f(path);
      ASSERT_EQ(StoreOne(f), 0) << suffix;
    }
    // After the rotation index 0 holds "b1" and index 4 holds "b5", so "b0" is the one that was
    // dropped. Index 5 now holds the file that was set aside.
    for (int i = 0; i <= 4; ++i)
      EXPECT_EQ(ReadFile(name(i)), "b" + std::to_string(i + 1)) << suffix;
    if (std::string(suffix) == ".bak")
      EXPECT_EQ(ReadFile(name(5)), std::string(8192, 'y'));
    else
      EXPECT_EQ(SqliteCli(name(5), "SELECT x FROM Old;"), "v1\n");
    EXPECT_EQ(ReadFile(name(6)), "b6") << suffix;
    EXPECT_EQ(SqliteCli(path, "SELECT count(*) FROM Events;"), "1\n") << suffix;
  }
}

// A database that cannot be initialised, whatever the reason, is set aside with its history and
// a new one is made: the schema script fails on it, it cannot be brought below its size, or the
// path is taken by a directory.
TEST(HistoryDb, DatabaseThatCannotBeInitialisedIsSetAsideAndReplaced) {
  struct Case {
    const char* what;
    // The size limit in units of 1000000 bytes, judging by the limit test at the end; only the
    // second case needs it.
    uint32_t maxMb;
    std::function<void(const std::string&)> make;
    // Runs on the path with .bak added and proves that the content was moved and not deleted.
    std::function<void(const std::string&)> check;  // on the set-aside file
  } cases[] = {
      {"schema script fails", 0,
       [](const std::string& p) {
         // Tables and indexes share one namespace in SQLite, so a table with this name makes the
         // creation of the index of the same name fail. Version 7 keeps the upgrade steps out of
         // the case.
         SqliteCli(p,
                   "CREATE TABLE ArgumentsEventIdIndex (x); INSERT INTO ArgumentsEventIdIndex "
                   "VALUES ('kept'); PRAGMA user_version = 7;");
       },
       [](const std::string& p) {
         EXPECT_EQ(SqliteCli(p, "SELECT x FROM ArgumentsEventIdIndex;"), "kept\n");
       }},
      {"cannot be brought below its size", 1,
       [](const std::string& p) {
         {
           // The logger makes a valid database first, so that size is the only reason for the
           // failure.
           LoggerFixture f(p);
           ASSERT_EQ(StoreOne(f), 0);
         }
         // 400 rows of 8000 random bytes take about 3.2 million bytes, well over the limit of 1.
         // They are in a table that is not part of the history, so deleting old history cannot
         // bring the file below the limit.
         SqliteCli(p,
                   "CREATE TABLE Pad (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                   "i + 1 FROM n WHERE i < 400) INSERT INTO Pad SELECT randomblob(8000) FROM n;");
       },
       [](const std::string& p) { EXPECT_EQ(SqliteCli(p, "SELECT count(*) FROM Pad;"), "400\n"); }},
      {"a directory", 0,
       [](const std::string& p) {
         // SQLite cannot open a directory as a database. The file inside shows later that the
         // directory was moved with its content.
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         WriteFile(p + "/inside", "kept");
       },
       [](const std::string& p) { EXPECT_EQ(ReadFile(p + "/inside"), "kept"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.file("LoggedEvents.db");
    c.make(path);
    {
      LoggerFixture f(path, c.maxMb);
      ASSERT_EQ(StoreOne(f, 9), 0);
      // Looks for code 3 anywhere in the list, because other changes may be broadcast before the
      // new database is made.
      const std::vector<int>& ch = f.broadcasts.changes;
      EXPECT_NE(std::find(ch.begin(), ch.end(), 3), ch.end());  // a new database was made
      // One of the three reports is enough; the test does not tie a text to its case.
      EXPECT_TRUE(f.reports.Has("Error on database initialization") ||
                  f.reports.Has("Failed to reduce database size") ||
                  f.reports.Has("Can't open Database"));
    }
    c.check(path + ".bak");
    EXPECT_EQ(SqliteCli(path, "PRAGMA integrity_check;"), "ok\n");
    // Only event 9 may be there: the new database starts without the old history and accepts the
    // message at once.
    EXPECT_EQ(SqliteCli(path, "SELECT EventId FROM Entities;"), "9\n");
  }
}

// A database that another connection holds locked is in use, not unusable: it stays where it
// is, and the next operation tries again without a release.
TEST(HistoryDb, BusyDatabaseIsNeverSetAside) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  {
    LoggerFixture f(path);
    ASSERT_EQ(StoreOne(f), 0);
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // An exclusive transaction on a second connection keeps the logger from using the file until the
  // COMMIT below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  LoggerFixture f(path);
  EXPECT_NE(f.logger->ValidateConnection(), 0);
  EXPECT_FALSE(Exists(path + ".bak"));
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Uses the same logger that failed before, so success here shows that it tries again by itself
  // once the lock is gone.
  ASSERT_EQ(StoreOne(f, 2), 0);
  // One event from before the lock and one from after it: the old file was kept and is in use
  // again.
  EXPECT_EQ(QueryNumber(path, "SELECT count(*) FROM Events"), 2);
}

TEST(HistoryDb, InMemoryDatabaseWorks) {
  LoggerFixture f(":memory:");
  ASSERT_EQ(StoreOne(f), 0);
  // No tool can look into a database in memory, so the logger itself is asked for the one event
  // class it has stored.
  EXPECT_EQ(f.logger->GetLoggedEventClasses().size(), 1u);
}

TEST(HistoryDb, ViewShowsSourcesAndAlarmTimesThroughTheCli) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  {
    LoggerFixture f(path);
    f.logger->LogMessageRaised(Message(1, 100, "{\"k\":1}"));
    // One alarm goes through raise, clear and confirmation at 200, 300 and 400. The view shows it
    // as a single row with three times, and as not active, since it is no longer raised and its
    // state is 3.
    f.logger->LogAlarmRaised(Alarm(9, true, 2, 200));
    f.logger->LogAlarmCleared(Alarm(9, false, 2, 300));
    f.logger->LogAlarmConfirmed(Alarm(9, false, 3, 400));
    f.Drain();
    // A second alarm raised again after a clear: TimeCleared disappears until the next clear.
    f.logger->LogAlarmRaised(Alarm(10, true, 0, 500));
    f.logger->LogAlarmCleared(Alarm(10, false, 0, 600));
    f.Drain();
  }
  // IFNULL prints "n" for NULL, which the tool would show as an empty field. Alarm times are NULL
  // for the message, and the alarms have neither JSON nor a source.
  EXPECT_EQ(SqliteCli(path,
                      "SELECT EntityId, Type, IFNULL(IsActive, 'n'), TimeRaised, "
                      "IFNULL(TimeCleared, 'n'), IFNULL(TimeConfirmed, 'n'), "
                      "IFNULL(JsonAttribute, 'n'), IFNULL(SourceId, 'n'), IFNULL(SourceName, 'n') "
                      "FROM ExportView ORDER BY EntityId;"),
            "1|0|n|100|n|n|{\"k\":1}|350|Src\n"
            "2|1|0|200|300|400|n|n|n\n"
            "3|1|0|500|600|n|n|n|n\n");
  EXPECT_EQ(SqliteCli(path, "SELECT SourceInfo FROM Entities WHERE Id = 1;"),
            "{\"id\":350,\"name\":\"Src\"}\n");
}

TEST(HistoryDb, DatabaseOverTheLimitAtStartLosesItsOldestHistory) {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  // Each text is 410 characters long, so 6000 of them take 2460000 bytes before any other data,
  // more than twice the limit used below.
  const std::string json = "{\"pad\":\"" + std::string(400, 'p') + "\"}";
  {
    LoggerFixture f(path);
    // Time 1 lies before the first message at 10, so the alarm is the first candidate when the
    // oldest history is removed.
    f.logger->LogAlarmRaised(Alarm(1, true, 0, 1));  // an active alarm, oldest of all
    for (uint32_t i = 0; i < 6000; ++i) {
      f.logger->LogMessageRaised(Message(i, 10 + i, json));
      // Drains after each thousand messages; the last time is after message 5999, so none is left
      // over when the fixture ends.
      if (i % 1000 == 999) f.Drain();
    }
  }
  // These two checks make sure that all the messages were stored and that the file really is over
  // the limit; otherwise the test would prove nothing.
  ASSERT_EQ(QueryNumber(path, "SELECT count(*) FROM JsonAttributes"), 6000);
  ASSERT_GT(QueryNumber(path, "PRAGMA page_count") * QueryNumber(path, "PRAGMA page_size"),
            2000000);
  {
    LoggerFixture f(path, 1);
    ASSERT_EQ(f.logger->ValidateConnection(), 0);
    // Code 2 alone, without code 3, means that history was removed and the database was not
    // replaced.
    EXPECT_EQ(f.broadcasts.changes, std::vector<int>{2});
  }
  // Page count times page size is the size of the database, including free pages, so deleting rows
  // without shrinking the file would not be enough.
  int64_t bytes = QueryNumber(path, "PRAGMA page_count") * QueryNumber(path, "PRAGMA page_size");
  EXPECT_LE(bytes, 1000000);
  // Being active does not protect an alarm: it goes with the oldest history.
  EXPECT_EQ(QueryNumber(path, "SELECT count(*) FROM Entities WHERE Type = 1"), 0);
  // The newest message must survive, which shows that removal starts at the old end. The check
  // after it makes sure that the history was trimmed and not simply emptied.
  EXPECT_EQ(QueryNumber(path, "SELECT max(EventId) FROM Entities"), 5999);
  EXPECT_GT(QueryNumber(path, "SELECT count(*) FROM Entities"), 100);
}

}  // namespace

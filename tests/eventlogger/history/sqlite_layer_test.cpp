// The SQLite access layer: preparing and stepping, column reading, the data reader, the pragma
// readers, 64-bit row ids, and the SQL functions registered on every connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "eventlogger/history/SQLiteCommand.h"
#include "eventlogger/history/SQLiteConnection.h"
#include "eventlogger/history/SQLiteDataReader.h"

using namespace MvEventLoggerUm;

namespace {

// Each test runs on a new fixture object, so it gets its own in-memory database with an empty
// table t, and nothing carries over between tests. The UNIQUE on v lets a test provoke a
// constraint failure by inserting a value twice.
class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.Open(":memory:"), 0);
    ASSERT_EQ(db.Execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER UNIQUE, g BLOB, "
                         "s TEXT);"),
              0);
  }
  // The text of a one-row, one-column query, "NULL" for NULL.
  std::string Scalar(const std::string& sql) {
    SQLiteCommand cmd(&db);
    EXPECT_EQ(cmd.Prepare(sql.c_str()), 0) << sql;
    EXPECT_EQ(cmd.Exec(ExecStep), SQLITE_ROW) << sql;
    const char* s = cmd.GetString(0);
    // The text is copied into the returned string before cmd is destroyed, so the result does not
    // depend on the statement.
    return s != nullptr ? s : "NULL";
  }
  SQLiteConnection db;
};

TEST_F(SqliteLayer, EmptyTextPreparesNothing) {
  SQLiteCommand cmd(&db);
  EXPECT_EQ(cmd.Prepare(""), 0);
  EXPECT_EQ(cmd.GetStatementHandle(), nullptr);
}

TEST_F(SqliteLayer, FailedStepIsReportedByTheNextPrepare) {
  ASSERT_EQ(db.Execute("INSERT INTO t (v) VALUES (1);"), 0);
  SQLiteCommand cmd(&db);
  ASSERT_EQ(cmd.Prepare("INSERT INTO t (v) VALUES (1)"), 0);
  EXPECT_EQ(cmd.Exec(ExecStep), SQLITE_CONSTRAINT);
  // This call only delivers the failure left by the step before it, and leaves no statement
  // behind.
  EXPECT_EQ(cmd.Prepare("SELECT 1"), SQLITE_CONSTRAINT);
  EXPECT_EQ(cmd.GetStatementHandle(), nullptr);
  // The text of the refused call was kept: Prepare without an argument compiles "SELECT 1", and
  // the step below finds its row.
  EXPECT_EQ(cmd.Prepare(), 0);
  EXPECT_EQ(cmd.Exec(ExecFinalize), SQLITE_ROW);
  EXPECT_EQ(cmd.GetStatementHandle(), nullptr);
}

TEST_F(SqliteLayer, BindingsAndReadsKeepTheirWidth) {
  SQLiteCommand ins(&db);
  ASSERT_EQ(ins.Prepare("INSERT INTO t (v, g, s) VALUES (?, ?, ?)"), 0);
  {
    // A temporary GUID: the bound copy must survive it.
    _GUID g{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    ASSERT_EQ(ins.Bind(1, uint32_t{0xFFFFFFFFu}), 0);
    ASSERT_EQ(ins.Bind(2, g), 0);
    std::string text = "abc";
    ASSERT_EQ(ins.Bind(3, text.c_str()), 0);
    // The sources are overwritten after binding but before the step, so a binding that kept only a
    // pointer would store 0xEE bytes and "zzz".
    std::memset(&g, 0xEE, sizeof g);
    text = "zzz";
  }
  ASSERT_EQ(ins.Exec(ExecReset), SQLITE_DONE);
  // This value is below the smallest int32_t, -2147483648, so any 32-bit step on the way in or out
  // would change it.
  ASSERT_EQ(ins.Bind(1, int64_t{-5000000000}), 0);
  ASSERT_EQ(ins.Bind(2, "short"), 0);  // 5 bytes of text: no GUID
  ASSERT_EQ(ins.BindNull(3), 0);
  ASSERT_EQ(ins.Exec(ExecReset), SQLITE_DONE);

  SQLiteCommand sel(&db);
  ASSERT_EQ(sel.Prepare("SELECT v, g, s FROM t ORDER BY id"), 0);
  ASSERT_EQ(sel.Exec(ExecStep), SQLITE_ROW);
  uint32_t u32 = 0;
  int32_t i32 = 0;
  _GUID g{};
  std::string s;
  sel.Get(0, u32);
  sel.Get(0, i32);
  sel.Get(1, g);
  sel.Get(2, s);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  // Both reads see the same 32 bits; only the sign differs, so 0xFFFFFFFF reads as -1.
  EXPECT_EQ(i32, -1);
  EXPECT_EQ(g.Data1, 0x01020304u);
  EXPECT_EQ(g.Data4[7], 16);
  EXPECT_EQ(s, "abc");
  ASSERT_EQ(sel.Exec(ExecStep), SQLITE_ROW);
  int64_t i64 = 0;
  sel.Get(0, i64);
  // g and s still hold the first row's values, so the checks below also show that Get overwrites
  // its target when the column does not fit or is NULL.
  sel.Get(1, g);
  sel.Get(2, s);
  EXPECT_EQ(i64, -5000000000);
  EXPECT_EQ(g.Data1, 0u);  // not 16 bytes: the all-zero GUID
  EXPECT_EQ(s, "");
  // A NULL reads as an empty string, so only IsNull tells the two apart.
  EXPECT_TRUE(sel.IsNull(2));
}

TEST_F(SqliteLayer, DataReaderFindsColumnsAndRefusesASecondReader) {
  ASSERT_EQ(db.Execute("INSERT INTO t (v) VALUES (10); INSERT INTO t (v) VALUES (20);"), 0);
  SQLiteCommand cmd(&db);
  SQLiteDataReader* reader = nullptr;
  ASSERT_EQ(cmd.ExecuteDataReader("SELECT id AS Id, v AS Value FROM t ORDER BY v", &reader), 0);
  SQLiteDataReader* second = nullptr;
  // A command serves one reader at a time: while the first exists, the second request fails with
  // 0x80004005.
  EXPECT_EQ(cmd.ExecuteDataReader("SELECT 1", &second), static_cast<int>(0x80004005));
  EXPECT_EQ(reader->ColumnMap(), 2);
  EXPECT_EQ(reader->GetColumnIndex("Value"), 1);
  // Column names are matched with case, and a name that is not found gives -1.
  EXPECT_EQ(reader->GetColumnIndex("value"), -1);
  EXPECT_EQ(reader->GetColumnIndex("Missing"), -1);
  int rows = 0;
  while (reader->Read()) ++rows;
  EXPECT_EQ(rows, 2);
  EXPECT_TRUE(reader->Close());
  delete reader;
  EXPECT_EQ(cmd.ExecuteDataReader("SELECT 1", &second), 0);
  delete second;
}

TEST_F(SqliteLayer, PragmasAndRowIds) {
  int64_t id = 0;
  // With no insert on this connection the call returns 3 instead of handing out a row id of 0 as
  // valid.
  EXPECT_EQ(db.GetLastInsertedId(id), 3);  // nothing inserted yet
  int32_t version = -1;
  EXPECT_EQ(db.GetVersion(version), 0);
  EXPECT_EQ(version, 0);
  db.SetVersion(7);
  EXPECT_EQ(db.GetVersion(version), 0);
  EXPECT_EQ(version, 7);
  uint32_t pageSize = 0;
  EXPECT_EQ(db.GetPageSize(pageSize), 0);
  EXPECT_GT(pageSize, 0u);
  // Row ids above 32 bits stay whole.
  ASSERT_EQ(db.Execute("INSERT INTO t (id, v) VALUES (5000000000, 1);"), 0);
  EXPECT_EQ(db.GetLastInsertedId(id), 0);
  // Cut to 32 bits, this id would read 705032704 (5000000000 - 4294967296).
  EXPECT_EQ(id, 5000000000);
  EXPECT_TRUE(db.IsAutoCommitMode());
  EXPECT_EQ(db.BeginTransaction(), 0);
  EXPECT_FALSE(db.IsAutoCommitMode());
  EXPECT_EQ(db.AbortTransaction(), 0);
  SQLiteCommand* cmd = nullptr;
  EXPECT_EQ(db.CreateCommand(nullptr), static_cast<int>(0x80004003));
  EXPECT_EQ(db.CreateCommand(&cmd, "SELEC nonsense"), static_cast<int>(0x80004005));
  // The delete is right whether or not the failed call left a command, since deleting null does
  // nothing.
  delete cmd;
}

TEST_F(SqliteLayer, OpenOfAnUnopenablePathFails) {
  SQLiteConnection bad;
  // SQLite creates a missing file but not a missing directory, so this open fails. The handle then
  // stays null, and Close on it still returns 0.
  EXPECT_EQ(bad.Open("/nonexistent-dir-for-history/x.db"), 3);
  EXPECT_EQ(bad.Handle(), nullptr);
  EXPECT_EQ(bad.Close(), 0);
}

// The numbers come from the GUID's fields after the fixed first group 28111931. The vendor is the
// third group above the second: 8000 and 0002 give 0x80000002, read as signed -2147483646. The
// product takes the next four bytes, low byte first: 0A 01 00 00 is 0x10A, or 266. The revision
// takes the last four the same way: 02 00 00 00 is 2. Missing braces, another first group or NULL
// give NULL.
TEST_F(SqliteLayer, EtherCATFunctions) {
  struct Case {
    const char* arg;
    const char* vendor;
    const char* product;
    const char* revision;
  } cases[] = {
      {"'{28111931-0002-0000-0A01-000002000000}'", "2", "266", "2"},
      {"'{28111931-0002-8000-0000-000000000000}'", "-2147483646", "0", "0"},
      {"'28111931-0002-0000-0A01-000002000000'", "NULL", "NULL", "NULL"},
      {"'{11111931-0002-0000-0A01-000002000000}'", "NULL", "NULL", "NULL"},
      {"NULL", "NULL", "NULL", "NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scalar(std::string("SELECT EtherCAT_VendorId(") + c.arg + ")"), c.vendor) << c.arg;
    EXPECT_EQ(Scalar(std::string("SELECT EtherCAT_ProductCode(") + c.arg + ")"), c.product)
        << c.arg;
    EXPECT_EQ(Scalar(std::string("SELECT EtherCAT_RevisionNo(") + c.arg + ")"), c.revision)
        << c.arg;
  }
}

TEST_F(SqliteLayer, FirstAndLastAggregates) {
  ASSERT_EQ(db.Execute("CREATE TABLE a (o INTEGER, x); INSERT INTO a VALUES (1, NULL), (2, 5), "
                       "(3, 'seven'), (4, NULL); CREATE TABLE n (x); INSERT INTO n VALUES (NULL);"),
            0);
  // The ordered subquery fixes the order in which the aggregate sees the rows. NULLs are skipped
  // at both ends: row 1 does not count as first, nor row 4 as last.
  EXPECT_EQ(Scalar("SELECT first(x) FROM (SELECT x FROM a ORDER BY o)"), "5");
  EXPECT_EQ(Scalar("SELECT last(x) FROM (SELECT x FROM a ORDER BY o)"), "seven");
  EXPECT_EQ(Scalar("SELECT first(x) FROM n"), "NULL");
  EXPECT_EQ(Scalar("SELECT last(x) FROM n"), "NULL");
  // With no rows at all the aggregate has seen no value before it must give its result, and that
  // result is NULL too.
  EXPECT_EQ(Scalar("SELECT last(x) FROM a WHERE 0"), "NULL");
}

}  // namespace

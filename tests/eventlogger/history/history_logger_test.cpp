// The history logger: events stored batch by batch, alarms on one entity, one bad event skipped
// with the rest kept, the release of active alarms, a full database freeing space, the release
// of the database (never under a user) and its reopening, and the queue's limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/eventlogger/HistoryTestUtil.h"

using namespace MvTest;
using MvEventLoggerUm::MvDbHistoryLogger;

namespace {

const _GUID kClassB{0xAABBCCDD, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
const _GUID kOwnClass{0xE7A4B1E0, 0xF4CF, 0x4733, {0x95, 0xD5, 0x73, 0xDF, 0x08, 0x4B, 0x60, 0xF8}};

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

void Append(std::vector<uint8_t>& v, const std::vector<uint8_t>& more) {
  v.insert(v.end(), more.begin(), more.end());
}

// Descriptors of this process open on the file.
int OpenDescriptors(const std::string& file) {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    if (std::filesystem::read_symlink(e.path(), rec) == file) ++n;
  }
  return n;
}

class HistoryLogger : public ::testing::Test {
 protected:
  int64_t Q(const std::string& sql) { return QueryNumber(path, sql); }
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
};

TEST_F(HistoryLogger, MessageWithArgumentsAndReferences) {
  LoggerFixture f(path);
  EventFields s;
  s.eventClass = kClassA;
  s.eventId = 5;
  s.timeRaised = 1234;
  s.json = "{\"a\":2}";
  // A 32-bit value, a string, an event reference to another class, one to the own class, a blob.
  std::vector<uint8_t> data;
  uint32_t v = 77;
  Append(data, Bytes(&v, 4));
  Append(data, Bytes("hi", 3));
  uint32_t refId = 9;
  Append(data, Bytes(&kClassB, 16));
  Append(data, Bytes(&refId, 4));
  Append(data, Bytes(&kOwnClass, 16));
  Append(data, Bytes(&refId, 4));
  uint32_t blobLen = 2;
  Append(data, Bytes(&blobLen, 4));
  Append(data, {0xAB, 0xCD});
  f.logger->LogMessageRaised(WithArguments(MakeEvent(s), {4, 14, 16, 16, 19}, data));
  EXPECT_EQ(f.Drain(), 1u);
  EXPECT_EQ(Q("SELECT count(*) FROM Entities WHERE Type = 0"), 1);
  EXPECT_EQ(Q("SELECT count(*) FROM Events WHERE CategoryId = 1 AND Time = 1234"), 1);
  EXPECT_EQ(Q("SELECT count(*) FROM AlarmState"), 0);
  EXPECT_EQ(Q("SELECT count(*) FROM JsonAttributes WHERE Json = '{\"a\":2}'"), 1);
  EXPECT_EQ(Q("SELECT Count * 1000 + DataLength FROM Arguments"), 5000 + int64_t(data.size()));
  EXPECT_EQ(Q("SELECT count(*) FROM ReferencedEventClasses WHERE EventClass = "
              "'{AABBCCDD-1111-2222-0102-030405060708}'"),
            1);
  EXPECT_EQ(Q("SELECT count(*) FROM ReferencedEventClasses"), 1);
  auto classes = f.logger->GetLoggedEventClasses();
  ASSERT_EQ(classes.size(), 2u);
}

TEST_F(HistoryLogger, MalformedArgumentsAreStoredWithoutReadingPastTheData) {
  LoggerFixture f(path);
  EventFields s;
  s.eventClass = kClassA;
  uint32_t hugeBlob = 0xFFFFFFF0u;
  // A blob whose length runs past the data, an unterminated string, a short reference.
  f.logger->LogMessageRaised(WithArguments(MakeEvent(s), {19}, Bytes(&hugeBlob, 4)));
  f.logger->LogMessageRaised(WithArguments(MakeEvent(s), {14}, {'a', 'b'}));
  f.logger->LogMessageRaised(WithArguments(MakeEvent(s), {16}, {1, 2, 3}));
  f.logger->LogMessageRaised(WithArguments(MakeEvent(s), {20}, std::vector<uint8_t>(24, 0xFF)));
  f.Drain();
  EXPECT_EQ(Q("SELECT count(*) FROM Arguments"), 4);
  EXPECT_EQ(Q("SELECT count(*) FROM ReferencedEventClasses"), 0);
}

TEST_F(HistoryLogger, AlarmLifeOnOneEntity) {
  LoggerFixture f(path);
  f.logger->LogAlarmRaised(Alarm(1, true, 2, 10));
  f.logger->LogAlarmConfirmed(Alarm(1, true, 3, 20));
  f.Drain();
  EXPECT_EQ(Q("SELECT count(*) FROM ActiveAlarms"), 1);
  f.logger->LogAlarmCleared(Alarm(1, false, 3, 30));
  // A second alarm cleared while it waits for confirmation stays active.
  f.logger->LogAlarmRaised(Alarm(2, true, 2, 40));
  f.logger->LogAlarmCleared(Alarm(2, false, 2, 50));
  f.Drain();
  EXPECT_EQ(Q("SELECT count(*) FROM Entities"), 2);
  EXPECT_EQ(SqliteCli(path,
                      "SELECT group_concat(CategoryId) FROM (SELECT CategoryId FROM "
                      "Events WHERE EntityId = 1 ORDER BY Id);"),
            "2,5,3\n");
  EXPECT_EQ(SqliteCli(path,
                      "SELECT EntityId, IsActive, IsRaised, ConfirmationState FROM "
                      "AlarmState ORDER BY EntityId;"),
            "1|0|0|3\n2|1|0|2\n");
  EXPECT_EQ(SqliteCli(path, "SELECT UniqueId, EntityId FROM ActiveAlarms;"), "2|2\n");
  // The map follows the database: a confirmation of alarm 2 ends it on its entity.
  f.logger->LogAlarmConfirmed(Alarm(2, false, 3, 60));
  f.Drain();
  EXPECT_EQ(Q("SELECT count(*) FROM ActiveAlarms"), 0);
  EXPECT_EQ(Q("SELECT count(*) FROM Events WHERE EntityId = 2"), 3);
  EXPECT_EQ(f.logger->GetLastUniqueId(), 2u);
}

TEST_F(HistoryLogger, UnknownAlarmIsSkippedAndTheRestOfTheBatchStored) {
  LoggerFixture f(path);
  f.logger->LogMessageRaised(Message(1, 1));
  f.logger->LogAlarmCleared(Alarm(99, false, 0, 2));  // never raised here
  f.logger->LogAlarmRaised(Alarm(3, true, 0, 3));
  EventFields bad;
  bad.eventClass = kClassA;
  bad.json = "{}";
  EventRecord r = MakeEvent(bad);
  auto broken = SharedEvent(r);
  broken->jsonAttribute.offset = 0xFFFFFF00u;  // points outside the record
  f.logger->LogMessageRaised(broken);
  f.logger->LogMessageRaised(Message(4, 4));
  f.Drain();
  EXPECT_EQ(Q("SELECT count(*) FROM Events"), 3);
  EXPECT_EQ(Q("SELECT count(*) FROM Entities"), 3);
  EXPECT_EQ(Q("SELECT count(*) FROM ActiveAlarms WHERE UniqueId = 3"), 1);
  EXPECT_TRUE(f.reports.Has("could not be persisted"));
  // The map still knows alarm 3.
  f.logger->LogAlarmCleared(Alarm(3, false, 0, 5));
  f.Drain();
  EXPECT_EQ(Q("SELECT count(*) FROM Events WHERE EntityId = (SELECT EntityId FROM Events WHERE "
              "Time = 3)"),
            2);
}

TEST_F(HistoryLogger, ReleaseOfActiveAlarmsDisposesEveryOne) {
  LoggerFixture f(path);
  f.logger->LogAlarmRaised(Alarm(1, true, 0, 1));
  f.logger->LogAlarmRaised(Alarm(2, true, 2, 2));
  f.logger->LogAlarmRaised(Alarm(3, true, 0, 3));
  f.logger->LogAlarmCleared(Alarm(3, false, 0, 4));
  f.Drain();
  EXPECT_EQ(f.logger->ReleaseActiveAlarms(777), 1);
  f.Drain();
  EXPECT_EQ(Q("SELECT count(*) FROM Events WHERE CategoryId = 4 AND Time = 777"), 2);
  EXPECT_EQ(Q("SELECT count(*) FROM AlarmState WHERE IsActive = 1"), 0);
  EXPECT_EQ(Q("SELECT count(*) FROM AlarmState WHERE ConfirmationState = 4"), 1);
  EXPECT_EQ(Q("SELECT count(*) FROM ActiveAlarms"), 0);
  // The same unique id raised again makes a new entity.
  f.logger->LogAlarmRaised(Alarm(1, true, 0, 800));
  f.Drain();
  EXPECT_EQ(Q("SELECT count(*) FROM Entities WHERE UniqueId = 1"), 2);
}

TEST_F(HistoryLogger, RequestsHoldTheirResponseUntilAnswered) {
  LoggerFixture f(path);
  RecordingResponse r;
  f.logger->ClearLoggedEvents2(&r, 1, 0, nullptr);
  f.logger->ExportLoggedEvents(&r, 1, 0, nullptr);  // no file name: the file cannot be written
  f.logger->GetLoggedEvents2(&r, 1, 0, nullptr);
  f.logger->GetLoggedEvents2(&r, 10);
  EXPECT_TRUE(r.results.empty());
  EXPECT_EQ(r.refs, 4);
  f.Drain();
  EXPECT_EQ(r.results, (std::vector<uint32_t>{0, 1823, 0, 0}));
  EXPECT_EQ(r.refs, 0);
  // A request the full queue refuses is answered at once with 1810 and keeps no reference.
  for (uint32_t i = 0; i < 2048; ++i) f.logger->LogMessageRaised(Message(i, i));
  f.logger->GetLoggedEvents2(&r, 10);
  EXPECT_EQ(r.refs, 0);
  EXPECT_EQ(r.results, (std::vector<uint32_t>{0, 1823, 0, 0, 1810}));
  f.Drain();
  EXPECT_EQ(r.results.size(), 5u);
}

TEST_F(HistoryLogger, FullQueueLosesOnlyTheNewEvent) {
  LoggerFixture f(path);
  for (uint32_t i = 0; i < 2048; ++i) f.logger->LogMessageRaised(Message(i, i));
  f.logger->LogMessageRaised(Message(5000, 5000));
  EXPECT_TRUE(f.reports.Has("Job queue is full => events cannot be logged in the database"));
  EXPECT_EQ(f.logger->ReleaseActiveAlarms(1), 0);
  EXPECT_EQ(f.Drain(), 2048u);
  EXPECT_EQ(Q("SELECT count(*) FROM Events"), 2048);
  EXPECT_EQ(Q("SELECT count(*) FROM Entities WHERE EventId = 5000"), 0);
}

TEST_F(HistoryLogger, ReleasedDatabaseIsReopenedByTheNextBatch) {
  LoggerFixture f(path);
  f.logger->LogMessageRaised(Message(1, 1));
  f.Drain();
  EXPECT_EQ(f.logger->ReleaseDatabase(), 0);
  // The file is free: moved away, the next batch creates a new one at the path.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".old").c_str()), 0);
  f.logger->LogMessageRaised(Message(2, 2));
  f.Drain();
  EXPECT_EQ(QueryNumber(path + ".old", "SELECT count(*) FROM Events"), 1);
  EXPECT_EQ(Q("SELECT count(*) FROM Events"), 1);
  EXPECT_EQ(Q("SELECT EventId FROM Entities"), 2);
  EXPECT_EQ(f.broadcasts.changes, (std::vector<int>{3, 3}));
}

TEST_F(HistoryLogger, ReleaseNeverClosesAConnectionInUse) {
  LoggerFixture f(path);
  f.logger->LogMessageRaised(Message(1, 1));
  f.Drain();
  ASSERT_EQ(OpenDescriptors(path), 1);
  {
    MvDbHistoryLogger::ConnectionGuard user(f.logger);
    ASSERT_EQ(user.Result(), 0);
    EXPECT_EQ(f.logger->ReleaseDatabase(), 0);
    EXPECT_EQ(OpenDescriptors(path), 1);
    f.logger->LogMessageRaised(Message(2, 2));
    f.Drain();
  }
  EXPECT_EQ(Q("SELECT count(*) FROM Events"), 2);
  EXPECT_EQ(f.logger->ReleaseDatabase(), 0);
  EXPECT_EQ(OpenDescriptors(path), 0);
}

TEST_F(HistoryLogger, ReleasesRacingWithBatchesLoseNothing) {
  LoggerFixture f(path);
  std::atomic<bool> stop{false};
  std::thread releaser([&] {
    while (!stop) {
      f.logger->ReleaseDatabase();
      std::this_thread::yield();
    }
  });
  std::thread classes([&] {
    while (!stop) f.logger->GetLoggedEventClasses();
  });
  for (uint32_t b = 0; b < 100; ++b) {
    for (uint32_t i = 0; i < 5; ++i) f.logger->LogMessageRaised(Message(b * 5 + i, b));
    f.Drain();
  }
  stop = true;
  releaser.join();
  classes.join();
  EXPECT_EQ(Q("SELECT count(*) FROM Events"), 500);
}

TEST_F(HistoryLogger, FullDatabaseFreesSpaceAndKeepsTheNewestEvents) {
  LoggerFixture f(path, 1);
  const std::string json = "{\"pad\":\"" + std::string(300, 'q') + "\"}";
  uint32_t id = 0;
  for (int batch = 0; batch < 12; ++batch) {
    for (int i = 0; i < 500; ++i, ++id) f.logger->LogMessageRaised(Message(id, id, json));
    f.Drain();
    ASSERT_EQ(f.logger->ValidateConnection(), 0) << batch;
    ASSERT_EQ(Q("SELECT max(EventId) FROM Entities"), id - 1) << batch;
  }
  EXPECT_LE(Q("PRAGMA page_count") * Q("PRAGMA page_size"), 1000000);
  EXPECT_FALSE(f.reports.Has("could not be persisted"));
  ASSERT_FALSE(f.broadcasts.changes.empty());
  EXPECT_EQ(f.broadcasts.changes.back(), 2);
  // Newest first: what is left is a contiguous run ending with the last event.
  int64_t kept = Q("SELECT count(*) FROM Entities");
  EXPECT_EQ(Q("SELECT min(EventId) FROM Entities"), int64_t(id) - kept);
}

TEST_F(HistoryLogger, JobLargerThanTheDatabaseIsDroppedAsOneEntry) {
  LoggerFixture f(path, 1);
  f.logger->LogAlarmRaised(Alarm(1, true, 0, 1));  // active: never deleted by later reductions
  f.Drain();
  f.logger->LogMessageRaised(Message(1, 2, "\"" + std::string(1500000, 'z') + "\""));
  f.logger->LogMessageRaised(Message(2, 3));
  f.Drain();
  EXPECT_TRUE(
      f.reports.Has("1 entry could not be persisted (depend on the maximum database size)"));
  EXPECT_EQ(Q("SELECT count(*) FROM Entities WHERE EventId = 2 AND Type = 0"), 1);
  EXPECT_EQ(Q("SELECT count(*) FROM ActiveAlarms"), 1);
}

// A history at its size limit frees space by deleting its oldest entries; another process that
// reads the file meanwhile holds that deletion's commit up. A database in use is not unusable:
// what could not be stored is said so, and the next batch after the reader has gone is stored.
TEST_F(HistoryLogger, FullDatabaseBesideAReaderKeepsStoringOnceTheReaderHasGone) {
  LoggerFixture f(path, 1);
  const std::string json = "{\"pad\":\"" + std::string(300, 'q') + "\"}";
  uint32_t id = 0;
  auto batch = [&] {
    for (int i = 0; i < 500; ++i, ++id) f.logger->LogMessageRaised(Message(id, id, json));
    f.Drain();
  };
  while (Q("PRAGMA page_count") * Q("PRAGMA page_size") < 800000) batch();
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM Entities;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  batch();  // past the limit: the deletion that makes room waits for the reader, in vain
  sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_TRUE(f.reports.Has("could not be persisted"));
  batch();
  EXPECT_EQ(Q("SELECT max(EventId) FROM Entities"), id - 1);
  EXPECT_EQ(Q("SELECT count(*) FROM Entities WHERE EventId >= " + std::to_string(id - 500)), 500);
}

TEST_F(HistoryLogger, InterfaceLookup) {
  LoggerFixture f(path);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(f.logger->MvQueryInterface(MvEventLoggerUm::IID_IMvHistoryLogger, &out), 0);
  EXPECT_EQ(out, static_cast<MvEventLoggerUm::IMvHistoryLogger*>(f.logger));
  f.logger->MvRelease();
  EXPECT_EQ(f.logger->MvQueryInterface(kClassA, &out),
            static_cast<int32_t>(MvEventLoggerCommon::MV_E_NOINTERFACE));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(f.logger->GetLastUniqueId(), 0u);
}

}  // namespace

// Helpers of the history tests: a temporary directory, a job queue the test drives by hand,
// report and broadcast sinks that record what they get, event records as shared pointers, and
// the sqlite3 command-line tool run on a database file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventlogger/history/MvDbHistoryLogger.h"
#include "tests/eventlogger/EventTestUtil.h"
#include "tests/eventlogger/ManualJobQueue.h"

namespace MvTest {

using MvEventLoggerUm::MvDbHistoryLogger;

// The directory lives exactly as long as the object, so declare it before anything that keeps
// files in it open.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mvhistoryXXXXXX";
    // mkdtemp writes the final name into the array, which is why it can't be a string literal. On
    // failure the path stays empty and the destructor removes nothing.
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The reference count is a constant because the object belongs to the test and is never deleted
// through MvRelease.
class RecordingLogger : public MvEventLoggerCommon::IMvInternalLogger {
 public:
  uint32_t MvAddRef() override { return 1; }
  uint32_t MvRelease() override { return 1; }
  int32_t MvQueryInterface(const _GUID&, void**) override {
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  void LogEvent(uint16_t type, uint32_t, const char* format, va_list args) override {
    char text[2048];
    // Texts longer than 2047 characters are cut. The stored report starts with the type number, so
    // Has can match on type and text together, as in "1 text".
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    reports.push_back(std::to_string(type) + " " + text);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : reports)
      if (r.find(part) != std::string::npos) return true;
    return false;
  }
  // Reading this directly bypasses the mutex; use Has while LogEvent may still be called from
  // another thread.
  std::vector<std::string> reports;

 private:
  std::mutex mutex_;
};

// Counts references without deleting itself at zero, so a test can check that each reference taken
// was given back.
class RecordingPublisher : public MvEventLoggerCommon::IMvEventPublisher {
 public:
  uint32_t MvAddRef() override { return ++refs; }
  uint32_t MvRelease() override { return --refs; }
  int32_t MvQueryInterface(const _GUID&, void**) override {
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  void NotifyListener(MvEventLoggerCommon::EventCategory, std::shared_ptr<MvEventEntity>) override {
  }
  // The one notification that is recorded, in order of arrival; the others are accepted and
  // dropped.
  void NotifyDatabaseChanged(MvEventLoggerCommon::DatabaseChangeReason reason) override {
    changes.push_back(reason);
  }
  void FireResetEventList(int64_t) override {}
  void NotifyTranslationsChanged(bool) override {}
  void NotifyShutdown() override {}
  void SendPing() override {}
  std::vector<int> changes;
  int refs = 0;
};

// Both Response overloads append to the same list, so its size is the number of answers and its
// order is theirs.
class RecordingResponse : public MvEventLoggerCommon::ICommandResponse {
 public:
  uint32_t MvAddRef() override { return ++refs; }
  uint32_t MvRelease() override { return --refs; }
  int32_t MvQueryInterface(const _GUID&, void**) override {
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  void Response(uint32_t error, uint64_t, const void*) override { results.push_back(error); }
  void Response(uint32_t error, uint16_t, uint64_t, const void*) override {
    results.push_back(error);
  }
  uint32_t GetReadDataLength() override { return 0; }
  std::vector<uint32_t> results;
  int refs = 0;
};

// An event record whose storage lives as long as the shared pointer.
inline std::shared_ptr<MvEventEntity> SharedEvent(const EventRecord& r) {
  // The shared pointer owns the holder but points at the header inside it. The const_cast is
  // legitimate since the holder itself was created non-const.
  auto holder = std::make_shared<EventRecord>(r);
  return std::shared_ptr<MvEventEntity>(holder, const_cast<MvEventEntity*>(holder->get()));
}

// Carries two source entries, an id and a name, and leaves type and unique id at zero.
inline std::shared_ptr<MvEventEntity> Message(uint32_t eventId, uint64_t time,
                                              const std::string& json = "") {
  EventFields s;
  s.eventClass = kClassA;
  s.eventId = eventId;
  s.severity = 1;
  s.timeRaised = time;
  s.json = json;
  s.sourceId = 350;
  s.sourceName = "Src";
  return SharedEvent(MakeEvent(s));
}

// All four times get the same value whatever the state, so a test can expect that time in
// whichever one it reads.
inline std::shared_ptr<MvEventEntity> Alarm(uint32_t uniqueId, bool raised, uint16_t confirmation,
                                            uint64_t time) {
  EventFields s;
  s.eventClass = kClassA;
  s.eventId = 7;
  s.type = 1;
  s.severity = 3;
  s.uniqueId = uniqueId;
  s.raised = raised ? 1 : 0;
  s.confirmationState = confirmation;
  s.timeRaised = s.timeCleared = s.timeConfirmed = s.timeDisposed = time;
  return SharedEvent(MakeEvent(s));
}

// The record with message arguments appended: 16-bit type codes and their data.
inline std::shared_ptr<MvEventEntity> WithArguments(const EventRecord& r,
                                                    const std::vector<uint16_t>& types,
                                                    const std::vector<uint8_t>& data) {
  MvEventEntity h;
  std::memcpy(&h, r.get(), sizeof h);
  // The size comes from the header, not from storage, whose length may include padding. The
  // arguments thus begin right at the record's end.
  uint64_t size = MvEventEntity::RecordSize(h);
  std::vector<uint8_t> b(reinterpret_cast<const uint8_t*>(r.get()),
                         reinterpret_cast<const uint8_t*>(r.get()) + size);
  h.arguments.count = static_cast<uint32_t>(types.size());
  // Each type code takes two bytes: three codes make typesLength 6, and the data begins 6 bytes
  // after typesOffset, with no padding between.
  h.arguments.typesOffset = static_cast<uint32_t>(b.size());
  h.arguments.typesLength = static_cast<uint32_t>(types.size() * 2);
  b.insert(b.end(), reinterpret_cast<const uint8_t*>(types.data()),
           reinterpret_cast<const uint8_t*>(types.data()) + types.size() * 2);
  h.arguments.dataOffset = static_cast<uint32_t>(b.size());
  h.arguments.dataLength = static_cast<uint32_t>(data.size());
  b.insert(b.end(), data.begin(), data.end());
  // Puts the updated header back over the copied one; the offsets already in it still hold because
  // bytes were only appended.
  std::memcpy(b.data(), &h, sizeof h);
  EventRecord out;
  out.storage.resize((b.size() + 7) / 8);
  std::memcpy(out.storage.data(), b.data(), b.size());
  return SharedEvent(out);
}

// Runs the sqlite3 tool with an SQL text on a file; its standard output.
inline std::string SqliteCli(const std::string& db, const std::string& sql) {
  // The script name derives from the database path, so two calls on the same database must not
  // overlap.
  std::string sqlFile = db + ".cli.sql";
  FILE* f = std::fopen(sqlFile.c_str(), "w");
  if (f == nullptr) return "<no sql file>";
  std::fputs(sql.c_str(), f);
  std::fclose(f);
  int out[2];
  if (pipe(out) != 0) return "<no pipe>";
  pid_t pid = fork();
  if (pid == 0) {
    // The tool's output goes into the pipe; both original descriptors can then be closed because
    // descriptor 1 keeps the write end open.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::string init = ".read " + sqlFile;
    execlp("sqlite3", "sqlite3", "-batch", db.c_str(), init.c_str(), static_cast<char*>(nullptr));
    // Reached only if the tool can't be started. _exit skips the exit handlers and stream buffers
    // inherited from the test process; the caller then gets an empty text.
    _exit(127);
  }
  // Without this the parent would hold a write end itself and the read loop would never see the
  // end of the output.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waits only after reading everything, since a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  std::remove(sqlFile.c_str());
  return text;
}

// One number read by the SQLite library from a file, -1 on failure.
inline int64_t QueryNumber(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  int64_t v = -1;
  // Read-only mode doesn't create a missing file, so that case gives -1 too.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // Only the first column of the first row counts. No row leaves -1, while an SQL NULL reads as
    // 0.
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  // Needed even after a failed open, which can still leave a handle to free.
  sqlite3_close_v2(h);
  return v;
}

// A history logger on a file with a manual queue, recording sinks, and the queue at hand.
struct LoggerFixture {
  explicit LoggerFixture(const std::string& dbPath, uint32_t maxMb = 0, bool publisher = true)
      : path(dbPath) {
    // The logger gets pointers to this fixture's own members and the lambda captures this, so the
    // fixture must stay at its address while the logger lives.
    logger = new MvDbHistoryLogger(
        path.c_str(), &reports, publisher ? &broadcasts : nullptr, maxMb,
        [this](std::function<void(std::deque<MvDbHistoryLogger::Job>)> consumer, uint64_t cap) {
          auto q = std::make_unique<ManualJobQueue>(std::move(consumer), cap);
          // Keeps a plain pointer before ownership leaves with the returned unique_ptr; the
          // fixture must not delete it.
          queue = q.get();
          return q;
        });
    logger->MvAddRef();
  }
  // Runs before the members are destroyed, so the sinks still exist while the logger shuts down.
  ~LoggerFixture() { logger->MvRelease(); }
  // Valid only once the logger has asked for its queue; until then the pointer is null.
  size_t Drain() { return queue->Drain(); }

  std::string path;
  RecordingLogger reports;
  RecordingPublisher broadcasts;
  ManualJobQueue* queue = nullptr;
  MvDbHistoryLogger* logger = nullptr;
};

}  // namespace MvTest

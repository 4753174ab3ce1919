// The history logger: job queueing, the batch consumer with its savepoints and space freeing,
// persisting one event, the release of active alarms, and the release of the database file.
#include "eventlogger/history/MvDbHistoryLogger.h"

#include <sqlite3.h>
#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "eventlogger/base/StringHelpers.h"
#include "eventlogger/streams/MvRapidJson.h"
#include "sysutil/syslog/MvLogSyslog.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::DatabaseChangeReason;
using MvEventLoggerCommon::StringHelpers;

namespace {

constexpr int kEFail = static_cast<int>(0x80004005);
constexpr int kInvalidEvent = MvEventLoggerCommon::MV_E_INVALIDDATA;
constexpr const char* kErrorState =
    "Database access is not possible, MvEventLogger is in error state";
// Internal: a job of the range could not be stored; run the range again job by job.
constexpr int kRetryWithSavepoints = -2;
// How often a batch is tried while another process holds the database (a reader in a long
// transaction of its own): each try waits the connection's busy timeout for the lock, and the
// batch, rolled back whole, is lost only after the last one.
constexpr int kInUseTries = 5;
constexpr const char* kNotStored = "The request could not be stored in the database";

// The marker GUID that stands for the event's own class in an event reference.
constexpr _GUID kOwnClass{
    0xE7A4B1E0, 0xF4CF, 0x4733, {0x95, 0xD5, 0x73, 0xDF, 0x08, 0x4B, 0x60, 0xF8}};

// Errors that belong to one event (its data, or an alarm the database does not know): the event
// is skipped and the rest of its batch is stored.
bool IsEventError(int code) {
  // The low byte of an extended SQLite code is its primary code: 2067, a violated UNIQUE, is 8 *
  // 256 + 19, and 19 is SQLITE_CONSTRAINT. kInvalidEvent is compared whole, as it is not an SQLite
  // code; a refused clear script returns the same value and is therefore treated as the failure of
  // one job.
  int primary = code & 0xFF;
  return code == kInvalidEvent || primary == SQLITE_CONSTRAINT || primary == SQLITE_TOOBIG ||
         primary == SQLITE_MISMATCH || primary == SQLITE_RANGE;
}

// True when [offset, offset + length) lies within the record.
bool InRecord(const MvEventEntity& e, uint64_t offset, uint64_t length) {
  // offset <= size is tested before the subtraction, which would wrap otherwise. For a record of
  // 1000 bytes, offset 990 and length 20, the last test is 20 <= 10 and fails; offset + length is
  // not formed, so it cannot overflow. Offsets inside the fixed header are refused as well.
  uint64_t size = MvEventEntity::RecordSize(e);
  return offset >= sizeof(MvEventEntity) && offset <= size && length <= size - offset;
}

// Does no checking; callers must have tested the range with InRecord.
const uint8_t* At(const MvEventEntity& e, uint32_t offset) {
  return reinterpret_cast<const uint8_t*>(&e) + offset;
}

// The source table as a compact JSON object; false when the event has no entries.
bool SourceJson(const MvEventEntity& e, std::string& out) {
  const MvSerializedSourceInfo& si = e.sourceInfo;
  // No entry means a NULL column. An event that claims entries but whose table lies outside the
  // record still gives the object {}, and entries that are out of range, too short or of another
  // kind are left out without failing the event.
  if (si.count == 0) return false;
  MvJsonStringBuffer buffer;
  MvJsonWriter<MvJsonStringBuffer> w(buffer);
  w.StartObject();
  uint64_t tableSize = uint64_t{si.count} * sizeof(MvSerializedSourceEntry);
  if (InRecord(e, si.offset, tableSize)) {
    for (uint32_t i = 0; i < si.count; ++i) {
      MvSerializedSourceEntry entry;
      std::memcpy(&entry, At(e, si.offset) + i * sizeof(entry), sizeof(entry));
      if (!InRecord(e, entry.offset, entry.length)) continue;
      const uint8_t* value = At(e, entry.offset);
      if (entry.kind == MvSourceId && entry.length >= 4) {
        uint32_t id;
        std::memcpy(&id, value, 4);
        w.Key("id");
        w.Uint(id);
      } else if (entry.kind == MvSourceGuid && entry.length >= 16) {
        _GUID g;
        std::memcpy(&g, value, 16);
        std::string text = StringHelpers::GuidToString(g, StringHelpers::Upper);
        w.Key("guid");
        w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
      } else if (entry.kind == MvSourceName) {
        // The name ends at its first zero byte, or at the stated length when there is none, so the
        // writer does not read past the entry.
        const void* end = std::memchr(value, 0, entry.length);
        size_t len = end != nullptr ? static_cast<const uint8_t*>(end) - value : entry.length;
        w.Key("name");
        w.String(reinterpret_cast<const char*>(value), static_cast<rapidjson::SizeType>(len));
      }
    }
  }
  w.EndObject();
  out.assign(buffer.GetString(), buffer.GetSize());
  return true;
}

// Length of a zero-terminated string of unit-byte code units within n bytes, terminator
// included; 0 when no terminator lies within.
size_t TerminatedSize(const uint8_t* p, size_t n, size_t unit) {
  // Steps by whole units, so a zero byte inside a character does not end the text: with unit 2 the
  // bytes 41 00 00 00 give 4, because 41 00 is not a zero unit and 00 00 is. A cut-off last unit
  // is not looked at.
  for (size_t i = 0; i + unit <= n; i += unit) {
    bool zero = true;
    for (size_t k = 0; k < unit; ++k) zero = zero && p[i + k] == 0;
    if (zero) return i + unit;
  }
  return 0;
}

}  // namespace

MvDbHistoryLogger::JobQueueNotificationItem::JobQueueNotificationItem(ICommandResponse* response,
                                                                      uint16_t handle)
    : m_response(response), m_handle(handle) {
  if (m_response != nullptr) m_response->MvAddRef();
}

MvDbHistoryLogger::JobQueueNotificationItem::~JobQueueNotificationItem() {
  if (m_response != nullptr) m_response->MvRelease();
}

MvDbHistoryLogger::MvDbHistoryLogger(const char* path,
                                     MvEventLoggerCommon::IMvInternalLogger* logger,
                                     IMvFormatter* formatter,
                                     MvEventLoggerCommon::IMvEventPublisher* publisher,
                                     uint32_t maxSizeMb, const JobQueueFactory& queueFactory)
    : m_path(path),
      m_logger(logger),
      m_publisher(publisher),
      m_formatter(formatter),
      m_maxSizeMb(maxSizeMb) {
  // The callback uses this object when a batch arrives, so the queue has to be disposed before the
  // members it works with go; the destructor does that first.
  m_queue = queueFactory([this](std::deque<Job> batch) { OnNotification(std::move(batch)); },
                         kQueueCapacity);
  if (m_publisher != nullptr) m_publisher->MvAddRef();
  m_connection = std::make_unique<SQLiteConnection>(logger);
  m_command = std::make_unique<SQLiteCommand>(m_connection.get());
  if (m_formatter != nullptr) {
    m_formatter->MvAddRef();
    m_formatter->RegisterTextProvider(static_cast<IMvTextProvider*>(this));
  }
}

MvDbHistoryLogger::~MvDbHistoryLogger() {
  // The order matters. The queue is disposed first, so that no batch works on members that are
  // going away. The formatter is told to forget this object before the reference to it is given
  // back, and the commands are deleted before m_connection because they were made on it.
  if (m_queue) m_queue->dispose();
  ReleaseDatabase();
  if (m_formatter != nullptr) {
    m_formatter->UnregisterTextProvider(static_cast<IMvTextProvider*>(this));
    m_formatter->MvRelease();
  }
  for (SQLiteCommand* s : m_statements) delete s;
  m_statements.clear();
  m_command.reset();
  m_connection.reset();
  m_activeAlarms.clear();
  if (m_publisher != nullptr) m_publisher->MvRelease();
  m_queue.reset();
}

uint32_t MvDbHistoryLogger::MvAddRef() { return ++m_refCount; }

uint32_t MvDbHistoryLogger::MvRelease() {
  uint32_t n = --m_refCount;
  if (n == 0) delete this;
  return n;
}

int32_t MvDbHistoryLogger::MvQueryInterface(const _GUID& iid, void** out) {
  if (out == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  *out = nullptr;
  if (MvEventLoggerCommon::GuidEquals(iid, IID_IMvHistoryLogger))
    *out = static_cast<IMvHistoryLogger*>(this);
  else if (MvEventLoggerCommon::GuidEquals(iid, MvEventLoggerCommon::IID_IMvTextProvider))
    *out = static_cast<IMvTextProvider*>(this);
  else
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  MvAddRef();
  return 0;
}

void MvDbHistoryLogger::CreateNotificationItemAndEnqueue(std::shared_ptr<MvEventEntity> event,
                                                         int64_t time, EventCategory category) {
  Job job = std::make_unique<PersistNotificationItem>(std::move(event), time, category);
  // The real-time logger was told the event is taken: a full queue (events coming faster than
  // they are stored) holds its producer until the worker takes the pending batch, instead of
  // dropping the event.
  if (m_queue->EnqueueWaiting(std::move(job), kEnqueueWaitMs)) return;
  // Only the event that does not fit is lost; the pending jobs stay queued.
  if (m_logger != nullptr)
    m_logger->Error(
        "MvDbHistoryLogger: Job queue is full => events cannot be logged in the "
        "database");
}

void MvDbHistoryLogger::LogMessageRaised(std::shared_ptr<MvEventEntity> event) {
  // The time is read before the move, which leaves event empty. The caller must pass a real event,
  // since it is dereferenced here, ahead of the null check in PersistItem. The four methods below
  // work alike and differ in the time field and the category they hand on.
  int64_t t = static_cast<int64_t>(event->timeRaised);
  CreateNotificationItemAndEnqueue(std::move(event), t, MvEventLoggerCommon::MessageSent);
}
void MvDbHistoryLogger::LogAlarmRaised(std::shared_ptr<MvEventEntity> event) {
  int64_t t = static_cast<int64_t>(event->timeRaised);
  CreateNotificationItemAndEnqueue(std::move(event), t, MvEventLoggerCommon::AlarmRaised);
}
void MvDbHistoryLogger::LogAlarmCleared(std::shared_ptr<MvEventEntity> event) {
  int64_t t = static_cast<int64_t>(event->timeCleared);
  CreateNotificationItemAndEnqueue(std::move(event), t, MvEventLoggerCommon::AlarmCleared);
}
void MvDbHistoryLogger::LogAlarmConfirmed(std::shared_ptr<MvEventEntity> event) {
  int64_t t = static_cast<int64_t>(event->timeConfirmed);
  CreateNotificationItemAndEnqueue(std::move(event), t, MvEventLoggerCommon::AlarmConfirmed);
}
void MvDbHistoryLogger::LogAlarmDisposed(std::shared_ptr<MvEventEntity> event) {
  int64_t t = static_cast<int64_t>(event->timeDisposed);
  CreateNotificationItemAndEnqueue(std::move(event), t, MvEventLoggerCommon::AlarmDisposed);
}

int32_t MvDbHistoryLogger::ReleaseActiveAlarms(long time) {
  Job job = std::make_unique<ReleaseActiveAlarmsNotificationItem>(time);
  // 1 means queued, not done: the alarms are released when the worker reaches the job. 0 means
  // that the queue did not take the job within the wait.
  return m_queue->EnqueueWaiting(std::move(job), kEnqueueWaitMs) ? 1 : 0;
}

MvDbHistoryLogger::ConnectionGuard::ConnectionGuard(MvDbHistoryLogger* logger) : m_logger(logger) {
  if (m_logger == nullptr) return;
  // Count in first, then look at the releasing flag: a release that set its flag either sees
  // this user or is seen by it.
  for (;;) {
    // A guard that meets a release takes its count back before it waits, and starts over
    // afterwards. The atomics use the default sequentially consistent order; a weaker one could
    // let guard and release miss each other.
    m_logger->m_users.fetch_add(1);
    if (m_logger->m_releasing.load() == 0) break;
    m_logger->m_users.fetch_sub(1);
    while (m_logger->m_releasing.load() != 0) std::this_thread::yield();
  }
  m_result = m_logger->ValidateConnection();
}

MvDbHistoryLogger::ConnectionGuard::~ConnectionGuard() {
  if (m_logger != nullptr) m_logger->m_users.fetch_sub(1);
}

int32_t MvDbHistoryLogger::ReleaseDatabase() {
  if (!m_connection) return kEFail;
  if (m_initialized) {
    // Waits a limited time for the pending jobs. If a user is still counted in afterwards, the
    // database stays open and the method returns 0 all the same.
    if (m_queue) m_queue->WaitFinished(500);
    int32_t expected = 0;
    // One release at a time: a second caller that finds the flag set skips the closing.
    // m_initialized is tested again because another release may have closed the database since the
    // first test.
    if (m_releasing.compare_exchange_strong(expected, 1)) {
      if (m_users.load() <= 0 && m_initialized) {
        std::lock_guard<std::mutex> lock(m_stateLock);
        // sqlite3_close refuses a connection that still has prepared statements, so they go first.
        // The command objects remain, and Statement prepares them again when they are next needed.
        FinalizeStatements();
        m_connection->Close();
        m_initialized = false;
      }
      m_releasing.store(0);
    }
  }
  std::lock_guard<std::mutex> lock(m_stateLock);
  m_error = 0;
  return 0;
}

void MvDbHistoryLogger::FinalizeStatements() {
  for (SQLiteCommand* s : m_statements) s->Clear();
  m_command->Clear();
}

void MvDbHistoryLogger::MarkDatabaseChanged(DatabaseChangeReason reason) {
  // One bit per reason, so a reason marked several times before the next flush is published once.
  m_pendingChanges.fetch_or(1u << reason);
}

void MvDbHistoryLogger::FlushDatabaseChanged() {
  // exchange reads and empties the set in one step, so a reason marked meanwhile stays for the
  // next call. OnNotification calls this at its end, when the batch's transaction is over. Without
  // a publisher the reasons are dropped.
  uint32_t bits = m_pendingChanges.exchange(0);
  if (m_publisher == nullptr) return;
  for (DatabaseChangeReason r :
       {MvEventLoggerCommon::DatabaseCreated, MvEventLoggerCommon::DatabaseCleared,
        MvEventLoggerCommon::DatabaseReduced})
    if (bits & (1u << r)) m_publisher->NotifyDatabaseChanged(r);
}

int MvDbHistoryLogger::Statement(SQLiteCommand*& slot, const char* sql, SQLiteCommand*& out) {
  // Each slot gets its command on first use and keeps it for the life of the logger; m_statements
  // is the list by which FinalizeStatements and the destructor reach them. Later calls just test
  // the handle, and prepare again when FinalizeStatements has cleared the command.
  if (slot == nullptr) {
    slot = new SQLiteCommand(m_connection.get(), sql, false);
    std::lock_guard<std::mutex> lock(m_statementListLock);
    m_statements.push_back(slot);
  }
  out = slot;
  return slot->GetStatementHandle() != nullptr ? 0 : slot->Prepare();
}

int MvDbHistoryLogger::ReloadActiveAlarms() {
  // The map mirrors the ActiveAlarms table and must be read again after a rollback, since
  // PersistItem changes it before the commit. The usual result is SQLITE_DONE, not 0.
  m_activeAlarms.clear();
  SQLiteCommand cmd(m_connection.get());
  uint32_t uniqueId = 0;
  int64_t entityId = 0;
  int rc;
  while ((rc = cmd.ExecuteScalarMultiple("SELECT UniqueId, EntityId From ActiveAlarms", uniqueId,
                                         entityId)) == SQLITE_ROW)
    m_activeAlarms[uniqueId] = entityId;
  return rc;
}

void MvDbHistoryLogger::OnNotification(std::deque<Job> batch) {
  ConnectionGuard guard(this);
  if (!IsSuccess(guard.Result())) {
    size_t n = 0;
    for (Job& job : batch)
      if (job) {
        job->ResponseError(kErrorState);
        ++n;
      }
    NoteNotStored(n, guard.Result());
    FlushDatabaseChanged();
    return;
  }
  std::vector<JobQueueNotificationItem*> jobs;
  jobs.reserve(batch.size());
  for (Job& job : batch)
    if (job) jobs.push_back(job.get());
  std::vector<JobQueueNotificationItem*> skipped;
  int rc = ExecuteItems(jobs, 0, jobs.size(), skipped);
  // The first run counts as try 1, so kInUseTries = 5 allows four more. Execute of the jobs runs
  // again on every try, so it must replace what an earlier run left in the job.
  for (int tries = 1; SQLiteConnection::IsInUse(rc) && tries < kInUseTries; ++tries) {
    ReloadActiveAlarms();  // rolled back: the map may no longer match the database
    rc = ExecuteItems(jobs, 0, jobs.size(), skipped);
  }
  if (IsSuccess(rc)) {
    Finish(jobs, 0, jobs.size(), rc, skipped);
    if (skipped.empty()) NoteStored();
  } else {
    // The transaction was rolled back: the map may no longer match the database.
    ReloadActiveAlarms();
    if ((rc & 0xFF) == SQLITE_FULL) {
      StoreWithFreeSpace(jobs);
    } else {
      ReportNotStored(jobs.size(), rc);
      Finish(jobs, 0, jobs.size(), rc, skipped);
    }
  }
  FlushDatabaseChanged();
}

// A batch whose transaction failed (an I/O error, no memory) was rolled back whole: what was
// committed before stays, the batch's entries are lost and said so.
void MvDbHistoryLogger::NoteNotStored(size_t count, int code) {
  if (count == 0) return;
  // One message opens a period of loss, and later losses are just added up. Losses of 3, 5 and 2
  // entries give an error that names 3 and, from NoteStored, a warning that names 10.
  if (!m_losing)
    mv_log_syslog(LOG_ERR,
                  "MvEventLogger: the history database could not store %zu %s (SQLite error "
                  "%d: %s); they are lost. Entries lost until it stores again are counted",
                  count, count == 1 ? "entry" : "entries", code, sqlite3_errstr(code));
  m_losing = true;
  m_lost += count;
}

void MvDbHistoryLogger::NoteStored() {
  if (!m_losing) return;
  mv_log_syslog(LOG_WARNING,
                "MvEventLogger: the history database stores entries again; %zu %s lost before",
                m_lost, m_lost == 1 ? "entry was" : "entries were");
  m_losing = false;
  m_lost = 0;
}

void MvDbHistoryLogger::ReportNotStored(size_t count, int code) {
  NoteNotStored(count, code);
  if (m_logger == nullptr || count == 0) return;
  m_logger->Error("MvDbHistoryLogger: %zu %s could not be persisted (error %d)", count,
                  count == 1 ? "entry" : "entries", code);
}

void MvDbHistoryLogger::Finish(const std::vector<JobQueueNotificationItem*>& jobs, size_t first,
                               size_t last, int result,
                               const std::vector<JobQueueNotificationItem*>& skipped) {
  // Must run after the transaction has ended, as Committed tells clients that the result is final.
  // With a failing result all jobs of the range count as failed, whatever skipped holds.
  for (size_t i = first; i < last; ++i) {
    bool failed =
        !IsSuccess(result) || std::find(skipped.begin(), skipped.end(), jobs[i]) != skipped.end();
    if (failed)
      jobs[i]->ResponseError(kNotStored);
    else
      jobs[i]->Committed();
  }
}

int MvDbHistoryLogger::ExecuteItems(const std::vector<JobQueueNotificationItem*>& jobs,
                                    size_t first, size_t last,
                                    std::vector<JobQueueNotificationItem*>& skipped) {
  // The list belongs to one attempt; entries of an earlier one that was rolled back must not mark
  // jobs as failed.
  skipped.clear();
  // First the whole range in one plain transaction; only when one job cannot be stored is the
  // range run again with a savepoint per job (savepoints cost a journal write per page).
  int rc = RunItems(jobs, first, last, nullptr);
  if (rc != kRetryWithSavepoints) return rc;
  ReloadActiveAlarms();
  return RunItems(jobs, first, last, &skipped);
}

int MvDbHistoryLogger::RunItems(const std::vector<JobQueueNotificationItem*>& jobs, size_t first,
                                size_t last, std::vector<JobQueueNotificationItem*>* skipped) {
  SQLiteCommand *save = nullptr, *release = nullptr, *rollback = nullptr;
  int rc = 0;
  if (skipped != nullptr) {
    rc = Statement(m_savepoint, "SAVEPOINT HistoryJob", save);
    if (IsSuccess(rc)) rc = Statement(m_releaseSavepoint, "RELEASE HistoryJob", release);
    if (IsSuccess(rc)) rc = Statement(m_rollbackSavepoint, "ROLLBACK TO HistoryJob", rollback);
    if (!IsSuccess(rc)) return rc;
  }
  rc = m_connection->BeginTransaction();
  if (!IsSuccess(rc)) return rc;
  for (size_t i = first; i < last; ++i) {
    if (save != nullptr) rc = save->Exec(ExecReset);
    if (IsSuccess(rc)) rc = jobs[i]->Execute(this);
    if (IsSuccess(rc) && release != nullptr) rc = release->Exec(ExecReset);
    if (IsSuccess(rc)) continue;
    if (m_connection->IsAutoCommitMode()) return rc;  // SQLite rolled the transaction back
    if (!IsEventError(rc)) {
      m_connection->AbortTransaction();
      return rc;
    }
    // Nothing marks where this job began, so its changes cannot be undone alone. The range is
    // rolled back and ExecuteItems runs it again with savepoints.
    if (skipped == nullptr) {
      m_connection->AbortTransaction();
      return kRetryWithSavepoints;
    }
    // ROLLBACK TO undoes the job but leaves the savepoint open; RELEASE then removes it, or each
    // failed job would leave one more level behind.
    int undo = rollback->Exec(ExecReset);
    if (IsSuccess(undo)) undo = release->Exec(ExecReset);
    if (!IsSuccess(undo)) {
      m_connection->AbortTransaction();
      return undo;
    }
    if (m_logger != nullptr)
      m_logger->Warning("MvDbHistoryLogger: an entry could not be persisted (error %d), skipped",
                        rc);
    skipped->push_back(jobs[i]);
    // The undone job may have added or erased a map entry. The query runs inside the open
    // transaction and so still sees the alarms of the earlier jobs.
    ReloadActiveAlarms();
    // Without this, a failure of the last job would make EndTransaction roll back the whole range.
    rc = 0;
  }
  return EndTransaction(rc);
}

int MvDbHistoryLogger::EndTransaction(int result) {
  if (IsSuccess(result)) result = m_connection->CommitTransaction();
  // A commit refused because another process reads the database leaves the transaction open. It is
  // ended here, as the next BEGIN would fail inside it.
  if (!IsSuccess(result) && !m_connection->IsAutoCommitMode()) m_connection->AbortTransaction();
  return result;
}

void MvDbHistoryLogger::StoreWithFreeSpace(const std::vector<JobQueueNotificationItem*>& jobs) {
  const size_t size = jobs.size();
  std::vector<JobQueueNotificationItem*> skipped;
  // Freeing space failed: the jobs from `from` on are not stored. When the file system itself is
  // full, not even the deletion fits, nor the count before it where a commit failed half way and
  // its journal must be rolled back first; when another process reads the database, the
  // deletion's commit waits for it and may give up. Both pass (space comes back, the reader
  // ends), so the jobs are reported lost and the next batch tries anew. Any other failure is the
  // error state.
  auto giveUp = [&](size_t from, int code, const char* text) {
    if ((code & 0xFF) == SQLITE_FULL || SQLiteConnection::IsInUse(code)) {
      ReportNotStored(size - from, code);
    } else {
      SetError(code, "%s", text);
      NoteNotStored(size - from, code);
    }
    Finish(jobs, from, size, code, skipped);
  };
  int64_t n = 0;
  int rc = CountEntities(n);
  if (!IsSuccess(rc)) {
    giveUp(0, rc, "Failed to count logged events");
    return;
  }
  size_t chunk;
  if (n >= 1) {
    // Half of the events, rounded up, are to be deleted, or all n when more jobs wait than that.
    // With n = 101, a batch of 20 asks for 51 and a batch of 80 for 101; in both cases the jobs
    // are then stored in groups of at most 50.
    int64_t half = (n + 1) / 2;
    rc = ReduceDatabaseSize(static_cast<int>(static_cast<int64_t>(size) > half ? n : half));
    if (!IsSuccess(rc)) {
      giveUp(0, rc, "Failed to reduce database size");
      return;
    }
    chunk = static_cast<size_t>(n / 2);
  } else {
    chunk = size / 2;
  }
  // With n = 1, or with an empty history and one job, the division gives 0 and the loop would not
  // advance.
  chunk = std::max<size_t>(chunk, 1);
  int lost = 0;
  size_t pos = 0;
  // Jobs before pos have been answered, those from pos on have not. Each round moves pos, makes
  // the history smaller or sets chunk to 1, so the loop ends.
  while (pos < size) {
    size_t end = std::min(pos + chunk, size);
    rc = ExecuteItems(jobs, pos, end, skipped);
    if ((rc & 0xFF) != SQLITE_FULL) {
      if (!IsSuccess(rc)) {
        ReloadActiveAlarms();
        ReportNotStored(end - pos, rc);
      }
      Finish(jobs, pos, end, rc, skipped);
      pos = end;
      continue;
    }
    ReloadActiveAlarms();
    int64_t m = 0;
    rc = CountEntities(m);
    if (!IsSuccess(rc)) {
      giveUp(pos, rc, "Failed to count logged events");
      return;
    }
    if (m != 0) {
      rc = ReduceDatabaseSize(static_cast<int>(m));
      if (!IsSuccess(rc)) {
        giveUp(pos, rc, "Failed to reduce database size");
        return;
      }
      int64_t after = 0;
      rc = CountEntities(after);
      if (!IsSuccess(rc)) {
        giveUp(pos, rc, "Failed to count logged events");
        return;
      }
      // A reduction that removed nothing (only active alarms remain) counts as an empty
      // history, so the retry ends.
      if (after < m) continue;
    }
    // One job alone does not fit although the last reduction freed nothing: it is lost. A larger
    // group is first tried job by job, and chunk then stays at 1 for the rest of the batch.
    if (chunk == 1) {
      ++lost;
      jobs[pos]->ResponseError(kNotStored);
      ++pos;
    } else {
      chunk = 1;
    }
  }
  if (lost > 0) NoteNotStored(static_cast<size_t>(lost), SQLITE_FULL);
  if (lost > 0 && m_logger != nullptr)
    m_logger->Warning(
        "MvDbHistoryLogger: %d %s could not be persisted (depend on the maximum "
        "database size)",
        lost, lost == 1 ? "entry" : "entries");
}

int MvDbHistoryLogger::InsertEntity(int type, const std::string& eventClass, const MvEventEntity& e,
                                    int64_t& entityId) {
  SQLiteCommand* s;
  int rc = Statement(m_insertEntity,
                     "INSERT INTO [Entities] ([Type], [EventClass], [EventId], [ObjectId], "
                     "[Severity], [SourceInfo], [UniqueId]) VALUES (?, ?, ?, ?, ?, ?, ?)",
                     s);
  if (!IsSuccess(rc)) return rc;
  std::string source;
  s->Bind(1, static_cast<int32_t>(type));
  s->Bind(2, eventClass.c_str());
  s->Bind(3, e.eventId);
  s->Bind(4, e.objectId);
  s->Bind(5, static_cast<int32_t>(e.severity));
  if (SourceJson(e, source))
    s->Bind(6, source.c_str(), static_cast<int>(source.size()));
  else
    s->BindNull(6);
  s->Bind(7, e.uniqueId);
  rc = s->Exec(ExecReset);
  // Read straight after the insert, as a further insert on the connection changes the last id.
  if (IsSuccess(rc)) rc = m_connection->GetLastInsertedId(entityId);
  return rc;
}

int MvDbHistoryLogger::PersistItem(const PersistNotificationItem& job) {
  if (!job.m_event) return kInvalidEvent;
  const MvEventEntity& e = *job.m_event;
  const int32_t k = job.m_category;
  if (k < MvEventLoggerCommon::MessageSent || k > MvEventLoggerCommon::AlarmConfirmed)
    return kInvalidEvent;
  // Checked before the first statement, so an event with a range outside its record writes
  // nothing. The later uses of At for the JSON text and the arguments rely on this test.
  if ((e.jsonAttribute.length != 0 &&
       !InRecord(e, e.jsonAttribute.offset, e.jsonAttribute.length)) ||
      (e.arguments.count != 0 && (!InRecord(e, e.arguments.typesOffset, e.arguments.typesLength) ||
                                  !InRecord(e, e.arguments.dataOffset, e.arguments.dataLength))))
    return kInvalidEvent;
  const std::string c = StringHelpers::GuidToString(e.eventClass, StringHelpers::Upper);
  int64_t entityId = 0;
  int rc = 0;
  SQLiteCommand* s;
  if (k == MvEventLoggerCommon::MessageSent) {
    rc = InsertEntity(MvEventMessage, c, e, entityId);
  } else {
    // A known alarm keeps the entity it was given when it was raised. An unknown one gets a new
    // entity if it is being raised now; for the other alarm categories entityId stays 0.
    auto it = m_activeAlarms.find(e.uniqueId);
    if (it != m_activeAlarms.end()) {
      entityId = it->second;
      // An alarm stays active while it is raised or waits for confirmation: cleared but still
      // waiting it remains, cleared and no longer waiting it goes. The same rule sets IsActive
      // below, and both must agree or ActiveAlarms and AlarmState would contradict each other.
      if (!(e.raised != 0 || e.confirmationState == MvWaitForConfirmation)) {
        rc = Statement(m_deleteActiveAlarm, "DELETE FROM [ActiveAlarms] WHERE UniqueId = ?", s);
        if (IsSuccess(rc)) {
          s->Bind(1, e.uniqueId);
          rc = s->Exec(ExecReset);
        }
        if (IsSuccess(rc)) m_activeAlarms.erase(it);
      }
    } else if (k == MvEventLoggerCommon::AlarmRaised) {
      rc = InsertEntity(MvEventAlarm, c, e, entityId);
      if (IsSuccess(rc))
        rc = Statement(m_insertActiveAlarm,
                       "INSERT INTO [ActiveAlarms] ([UniqueId], [EntityId]) VALUES (?, ?)", s);
      if (IsSuccess(rc)) {
        s->Bind(1, e.uniqueId);
        s->Bind(2, entityId);
        rc = s->Exec(ExecReset);
      }
      if (IsSuccess(rc)) m_activeAlarms[e.uniqueId] = entityId;
    }
    if (IsSuccess(rc))
      rc = Statement(m_insertAlarmState,
                     "INSERT OR REPLACE INTO [AlarmState] ([EntityId], [IsActive], [IsRaised], "
                     "[ConfirmationState]) VALUES (?, ?, ?, ?)",
                     s);
    if (IsSuccess(rc)) {
      bool raised = e.raised != 0;
      int32_t active = (raised || e.confirmationState == MvWaitForConfirmation) ? 1 : 0;
      s->Bind(1, entityId);
      s->Bind(2, active);
      s->Bind(3, static_cast<int32_t>(raised ? 1 : 0));
      s->Bind(4, static_cast<int32_t>(e.confirmationState));
      rc = s->Exec(ExecReset);
    }
  }
  if (IsSuccess(rc))
    rc = Statement(m_insertEvent,
                   "INSERT INTO [Events] ([EntityId], [Time], [CategoryId]) VALUES (?, ?, ?)", s);
  if (IsSuccess(rc)) {
    s->Bind(1, entityId);
    s->Bind(2, job.m_time);
    s->Bind(3, k);
    rc = s->Exec(ExecReset);
  }
  if (IsSuccess(rc) &&
      (k == MvEventLoggerCommon::MessageSent || k == MvEventLoggerCommon::AlarmRaised)) {
    // The id of the Events row must be read before the inserts that follow. JSON, arguments and
    // texts are stored with messages and raised alarms only; the later events of an alarm refer to
    // the same entity.
    int64_t rowId = 0;
    rc = m_connection->GetLastInsertedId(rowId);
    if (IsSuccess(rc) && e.jsonAttribute.length != 0) {
      rc = Statement(m_insertJson, "INSERT INTO [JsonAttributes] ([EventId], [Json]) VALUES (?, ?)",
                     s);
      if (IsSuccess(rc)) {
        const char* text = reinterpret_cast<const char*>(At(e, e.jsonAttribute.offset));
        const void* nul = std::memchr(text, 0, e.jsonAttribute.length);
        int len = static_cast<int>(nul != nullptr ? static_cast<const char*>(nul) - text
                                                  : e.jsonAttribute.length);
        s->Bind(1, rowId);
        s->Bind(2, text, len);
        rc = s->Exec(ExecReset);
      }
    }
    if (IsSuccess(rc) && e.arguments.count != 0) rc = PersistArguments(e, c, rowId);
    if (IsSuccess(rc) && m_formatter != nullptr)
      rc = PersistVolatileDisplayTexts(c.c_str(), e.eventId);
  }
  return IsSuccess(rc) ? 0 : rc;
}

int MvDbHistoryLogger::PersistArguments(const MvEventEntity& e, const std::string& eventClass,
                                        int64_t rowId) {
  const MvEventArguments& a = e.arguments;
  SQLiteCommand* s;
  int rc = Statement(m_insertArguments,
                     "INSERT INTO [Arguments] ([EventId], [Count], [TypesLength], "
                     "[TypesBuffer], [DataLength], [DataBuffer]) VALUES (?, ?, ?, ?, ?, ?)",
                     s);
  if (!IsSuccess(rc)) return rc;
  const uint8_t* types = At(e, a.typesOffset);
  const uint8_t* data = At(e, a.dataOffset);
  s->Bind(1, rowId);
  s->Bind(2, a.count);
  s->Bind(3, a.typesLength);
  s->BindBlob(4, types, a.typesLength);
  s->Bind(5, a.dataLength);
  s->BindBlob(6, data, a.dataLength);
  rc = s->Exec(ExecReset);
  // Walk the arguments for event references; every size is bounded by the data length.
  size_t pos = 0;
  const size_t dataLength = a.dataLength;
  // Type codes take two bytes each, and both count and typesLength limit the walk: with count 5
  // and typesLength 6, three codes are read.
  for (uint32_t i = 0; IsSuccess(rc) && i < a.count && (i + 1) * 2u <= a.typesLength; ++i) {
    uint16_t type;
    std::memcpy(&type, types + i * 2, 2);
    const uint8_t* p = data + pos;
    const size_t left = dataLength - pos;
    size_t size = 0;
    // Finds how many data bytes the argument takes. A size of 0 for a code from 1 to 23 means that
    // the value does not fit: no terminator in the rest, or a length field that is cut off or
    // reaches too far.
    switch (type) {
      case 1:
      case 2:
      case 6:
      case 12: size = 1; break;
      case 3:
      case 7:
      case 13: size = 2; break;
      case 4:
      case 8:
      case 10: size = 4; break;
      case 5:
      case 9:
      case 11:
      case 18: size = 8; break;
      case 14:
      case 17:
      case 21: size = TerminatedSize(p, left, 1); break;
      case 15:
      case 22: size = TerminatedSize(p, left, 2); break;
      case 23: size = TerminatedSize(p, left, 4); break;
      case 16: size = 20; break;
      case 19:
        // Four bytes of length n, then n bytes: n = 10 gives 14. The sum is formed in 64 bits, so
        // a huge n is compared correctly instead of wrapping to a small size.
        if (left >= 4) {
          uint32_t n;
          std::memcpy(&n, p, 4);
          size = 4 + uint64_t{n} > left ? 0 : 4 + size_t{n};
        }
        break;
      case 20:
        // The length sits at byte 20, so 24 bytes must be there before it is read; the whole
        // argument takes 49 + n bytes, for n = 10 that is 59.
        if (left >= 24) {
          uint32_t n;
          std::memcpy(&n, p + 20, 4);
          size = 49 + uint64_t{n} > left ? 0 : 49 + size_t{n};
        }
        break;
      default: size = 0; break;
    }
    bool sized = type != 0 && type <= 23;
    // The event stays stored: rc is still a success, and only the references from this point on
    // are not recorded. Code 0 and codes above 23 take no data, and the walk goes on.
    if (sized && (size == 0 || size > left)) break;  // malformed: stop the walk
    if (type == 16) {
      _GUID g;
      std::memcpy(&g, p, 16);
      uint32_t refId;
      std::memcpy(&refId, p + 16, 4);
      std::string refClass = eventClass;
      // kOwnClass is replaced by the event's own class, for which no row goes into
      // ReferencedEventClasses. Another class is recorded there, because the clear script keeps
      // the texts of the classes it finds in that table.
      if (!MvEventLoggerCommon::GuidEquals(g, kOwnClass)) {
        refClass = StringHelpers::GuidToString(g, StringHelpers::Upper);
        rc = Statement(m_insertReferencedClass,
                       "INSERT OR IGNORE INTO [ReferencedEventClasses] ([EventId], "
                       "[EventClass]) VALUES (?, ?)",
                       s);
        if (IsSuccess(rc)) {
          s->Bind(1, rowId);
          s->Bind(2, refClass.c_str());
          rc = s->Exec(ExecReset);
        }
      }
      if (IsSuccess(rc) && m_formatter != nullptr)
        rc = PersistVolatileDisplayTexts(refClass.c_str(), refId);
    }
    pos += size;
  }
  return rc;
}

int MvDbHistoryLogger::ExecuteReleaseActiveAlarms(const ReleaseActiveAlarmsNotificationItem& job) {
  m_firstInit = true;
  SQLiteCommand* s;
  // The disposal events are selected by IsActive = 1, so they must be inserted before the update
  // that sets it to 0.
  int rc = Statement(m_insertDisposal,
                     "INSERT INTO EVENTS (EntityId, Time, CategoryId) SELECT EntityId, ?, 4 FROM "
                     "AlarmState WHERE IsActive = 1;",
                     s);
  if (IsSuccess(rc)) {
    s->Bind(1, job.m_time);
    rc = s->Exec(ExecReset);
  }
  if (IsSuccess(rc))
    rc = m_connection->Execute(
        "UPDATE AlarmState SET IsActive = 0 WHERE IsActive = 1;UPDATE AlarmState SET IsRaised = "
        "0 WHERE IsRaised = 1;UPDATE AlarmState SET ConfirmationState = 4 WHERE "
        "ConfirmationState = 2;DELETE FROM ActiveAlarms;");
  if (!IsSuccess(rc)) return rc;
  m_firstInit = false;
  // The map follows the emptied table at once. If the batch is rolled back later,
  // ReloadActiveAlarms fills it again.
  m_activeAlarms.clear();
  return 0;
}

std::vector<_GUID> MvDbHistoryLogger::GetLoggedEventClasses() {
  std::vector<_GUID> result;
  // The database is used outside a batch here, hence a guard of its own; an empty result stands
  // for a failure as well as for an empty history.
  ConnectionGuard guard(this);
  if (!IsSuccess(guard.Result())) return result;
  SQLiteCommand cmd(m_connection.get());
  if (cmd.Prepare("SELECT DISTINCT EventClass FROM Entities UNION SELECT EventClass FROM "
                  "ReferencedEventClasses;") != 0)
    return result;
  while (cmd.Exec(ExecStep) == SQLITE_ROW) {
    const char* text = cmd.GetString(0);
    if (text == nullptr) continue;
    unsigned f[11];
    if (std::sscanf(text, "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}", &f[0], &f[1], &f[2], &f[3],
                    &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10]) != 11)
      continue;
    _GUID g{f[0], static_cast<uint16_t>(f[1]), static_cast<uint16_t>(f[2]), {}};
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(f[3 + i]);
    result.push_back(g);
  }
  return result;
}

uint32_t MvDbHistoryLogger::GetLastUniqueId() {
  // Uses a connection of its own and no guard, so it does not depend on the state of m_connection.
  // 0 is returned when the file does not open or the query fails. MAX over an empty table still
  // gives one row, holding NULL.
  SQLiteConnection connection;
  if (connection.Open(m_path.c_str()) != 0) return 0;
  SQLiteCommand cmd(&connection);
  uint32_t id = 0;
  if (cmd.Prepare("SELECT MAX(UniqueId) FROM Entities") == 0 && cmd.Exec(ExecStep) == SQLITE_ROW)
    cmd.Get(0, id);
  cmd.Clear();
  connection.Close();
  return id;
}

}  // namespace MvEventLoggerUm

// The history logger: queues every message and alarm change of the event logger and stores the
// queued jobs batch by batch, one transaction per batch, in the history database. It keeps the
// table of active alarms, holds the file below its maximum size and gives the file up on request.
// The database upkeep (schema, upgrades, size limit) lives in HistoryDatabase.cpp; the texts of
// boot-project classes it keeps and serves back to the formatter in MvDbHistoryTexts.cpp; the
// clients' export, read and clear requests in MvDbHistoryJobs.cpp.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventlogger/base/IMvEventPublisher.h"
#include "eventlogger/history/IMvHistoryLogger.h"
#include "eventlogger/base/IMvInternalLogger.h"
#include "eventlogger/base/IMvJobQueue.h"
#include "eventlogger/export/MvExportSettings.h"
#include "eventlogger/base/MvFormatterInterfaces.h"
#include "eventlogger/history/SQLiteCommand.h"
#include "eventlogger/history/SQLiteConnection.h"

namespace MvEventLoggerUm {

class MvDbHistoryLogger : public IMvHistoryLogger, public MvEventLoggerCommon::IMvTextProvider {
 public:
  using EventCategory = MvEventLoggerCommon::EventCategory;
  using IMvFormatter = MvEventLoggerCommon::IMvFormatter;
  using CauseRemedy = MvEventLoggerCommon::CauseRemedy;
  using Detail = MvEventLoggerCommon::Detail;
  using PropertyType = MvEventLoggerCommon::PropertyType;
  using LcidTexts = MvEventLoggerCommon::LcidTexts;

  // One queued piece of work of the history queue.
  class JobQueueNotificationItem {
   public:
    explicit JobQueueNotificationItem(ICommandResponse* response = nullptr, uint16_t handle = 0);
    virtual ~JobQueueNotificationItem();
    JobQueueNotificationItem(const JobQueueNotificationItem&) = delete;
    JobQueueNotificationItem& operator=(const JobQueueNotificationItem&) = delete;
    // Runs the job inside the batch transaction; an SQLite code (0, 100, 101 success).
    virtual int Execute(MvDbHistoryLogger* logger) = 0;
    // Answers the request with an error text; nothing for jobs without a request.
    virtual void ResponseError(const char* /*text*/) {}
    // Sends the answer that Execute prepared; called once, after the transaction committed.
    virtual void Committed() {}

   protected:
    ICommandResponse* m_response;
    uint16_t m_handle;
  };

  class PersistNotificationItem : public JobQueueNotificationItem {
   public:
    PersistNotificationItem(std::shared_ptr<MvEventEntity> event, int64_t time,
                            EventCategory category)
        : m_event(std::move(event)), m_time(time), m_category(category) {}
    int Execute(MvDbHistoryLogger* logger) override { return logger->PersistItem(*this); }

    std::shared_ptr<MvEventEntity> m_event;
    int64_t m_time;
    EventCategory m_category;
  };

  class ReleaseActiveAlarmsNotificationItem : public JobQueueNotificationItem {
   public:
    explicit ReleaseActiveAlarmsNotificationItem(int64_t time) : m_time(time) {}
    int Execute(MvDbHistoryLogger* logger) override {
      return logger->ExecuteReleaseActiveAlarms(*this);
    }

    int64_t m_time;
  };

  using Job = std::unique_ptr<JobQueueNotificationItem>;
  using JobQueue = MvEventLoggerCommon::IMvJobQueue<Job>;
  using JobQueueFactory = MvEventLoggerCommon::MvJobQueueFactory<Job>;

  static constexpr uint64_t kQueueCapacity = 2048;
  // How long an event's producer waits for room in a full queue before the event is dropped.
  static constexpr uint32_t kEnqueueWaitMs = 3000;

  // The path must not be null; logger, formatter and publisher may be. maxSizeMb 0 means no
  // limit. With a formatter the logger registers itself as its text provider.
  MvDbHistoryLogger(const char* path, MvEventLoggerCommon::IMvInternalLogger* logger,
                    IMvFormatter* formatter, MvEventLoggerCommon::IMvEventPublisher* publisher,
                    uint32_t maxSizeMb, const JobQueueFactory& queueFactory);
  MvDbHistoryLogger(const char* path, MvEventLoggerCommon::IMvInternalLogger* logger,
                    MvEventLoggerCommon::IMvEventPublisher* publisher, uint32_t maxSizeMb,
                    const JobQueueFactory& queueFactory)
      : MvDbHistoryLogger(path, logger, nullptr, publisher, maxSizeMb, queueFactory) {}
  ~MvDbHistoryLogger() override;

  uint32_t MvAddRef() override;
  int32_t MvQueryInterface(const _GUID& iid, void** out) override;
  uint32_t MvRelease() override;

  void LogMessageRaised(std::shared_ptr<MvEventEntity> event) override;
  void LogAlarmRaised(std::shared_ptr<MvEventEntity> event) override;
  void LogAlarmCleared(std::shared_ptr<MvEventEntity> event) override;
  void LogAlarmConfirmed(std::shared_ptr<MvEventEntity> event) override;
  void LogAlarmDisposed(std::shared_ptr<MvEventEntity> event) override;
  void ClearLoggedEvents2(ICommandResponse* response, MvEventLoggerDataFormat format,
                          unsigned long length, const void* data) override;
  void ExportLoggedEvents(ICommandResponse* response, MvEventLoggerDataFormat format,
                          unsigned long length, const void* data) override;
  void GetLoggedEvents2(ICommandResponse* response, MvEventLoggerDataFormat format,
                        unsigned long length, const void* data) override;
  void GetLoggedEvents2(ICommandResponse* response, unsigned long count) override;
  std::vector<_GUID> GetLoggedEventClasses() override;
  int32_t ReleaseActiveAlarms(long time) override;
  int32_t ReleaseDatabase() override;
  uint32_t GetLastUniqueId() override;

  // Texts of a class the formatter's files no longer know (MvDbHistoryTexts.cpp); any thread.
  int32_t GetEventClassName(const char* cls, unsigned lcid, std::string& name) override;
  int32_t GetEventText(const char* cls, unsigned eventId, unsigned lcid,
                       std::string& text) override;
  int32_t GetCauseRemedy(const char* cls, unsigned eventId, unsigned lcid,
                         std::vector<CauseRemedy>& list) override;
  int32_t GetEventClassDetails(const char* cls, unsigned lcid, std::vector<Detail>& list) override;
  int32_t GetEventDetails(const char* cls, unsigned eventId, unsigned lcid,
                          std::vector<Detail>& list) override;
  std::vector<PropertyType> GetClassProperties(const char* cls) override;
  std::string GetClassPropertyValue(const char* cls, const char* name) override;
  bool SerializeEventClass(const char* cls, MvEventLoggerCommon::IXmlWriter* writer) override;

  // The batch consumer of the history queue (its worker thread).
  virtual void OnNotification(std::deque<Job> batch);

  // The event records the settings select, as heap blocks (free with std::free), in query order
  // (MvDbHistoryJobs.cpp); on the worker thread.
  virtual std::vector<MvEventEntity*> SelectLoggedEvents(unsigned long count);
  virtual std::vector<MvEventEntity*> SelectLoggedEvents(const MvExportSettings& settings);
  // Stores the texts of a volatile class and one of its events unless they are stored already;
  // on the worker thread inside the batch transaction.
  int PersistVolatileDisplayTexts(const char* cls, unsigned eventId);

  // Database upkeep (HistoryDatabase.cpp).
  int ValidateConnection();
  int InitializeConnection();
  int CreateCategoryTables() const;
  int ReduceDatabaseSize(int count);
  int SetError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogErrorV(const char* format, va_list args);

  // Scoped use of the connection; a release never closes it while a guard lives.
  class ConnectionGuard {
   public:
    explicit ConnectionGuard(MvDbHistoryLogger* logger);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    int Result() const { return m_result; }

   private:
    MvDbHistoryLogger* m_logger;
    int m_result = 0;
  };

  static bool IsSuccess(int code) { return code == 0 || code == 100 || code == 101; }

 private:
  friend class ClearNotificationItem;
  template <EventCategory>
  friend class ExportNotificationItem;

  int PersistItem(const PersistNotificationItem& job);
  int ExecuteReleaseActiveAlarms(const ReleaseActiveAlarmsNotificationItem& job);
  void CreateNotificationItemAndEnqueue(std::shared_ptr<MvEventEntity> event, int64_t time,
                                        EventCategory category);

  // Runs jobs [first, last) in one transaction; each job in a savepoint of its own, so a job
  // that cannot be stored is skipped (listed in skipped) and the others are kept.
  int ExecuteItems(const std::vector<JobQueueNotificationItem*>& jobs, size_t first, size_t last,
                   std::vector<JobQueueNotificationItem*>& skipped);
  int RunItems(const std::vector<JobQueueNotificationItem*>& jobs, size_t first, size_t last,
               std::vector<JobQueueNotificationItem*>* skipped);
  // Ends the open transaction: commits it where `result` is a success, and rolls it back where
  // it is still open after a failed step or commit (a commit that waited in vain for another
  // connection's lock leaves it open, holding that connection's successors off). The failed
  // step's or the commit's code.
  int EndTransaction(int result);
  // Answers jobs [first, last) after their transaction ended.
  static void Finish(const std::vector<JobQueueNotificationItem*>& jobs, size_t first, size_t last,
                     int result, const std::vector<JobQueueNotificationItem*>& skipped);
  void ReportNotStored(size_t count, int code);
  // The daemon's log hears of entries that were answered but not stored once per episode: the
  // first loss, and then, when a batch is stored again, how many were lost in between.
  void NoteNotStored(size_t count, int code);
  void NoteStored();
  void StoreWithFreeSpace(const std::vector<JobQueueNotificationItem*>& jobs);
  int ReloadActiveAlarms();
  int CountEntities(int64_t& count);
  int Statement(SQLiteCommand*& slot, const char* sql, SQLiteCommand*& out);
  int InsertEntity(int type, const std::string& eventClass, const MvEventEntity& e,
                   int64_t& entityId);
  int PersistArguments(const MvEventEntity& e, const std::string& eventClass, int64_t eventRowId);
  void FinalizeStatements();

  // Persisted texts (MvDbHistoryTexts.cpp).
  int IsEventClassNamesPersistent(const char* cls, bool& stored);
  int IsEventTextPersistent(const char* cls, unsigned eventId, bool& stored);
  int PersistStringLocalized(const LcidTexts& texts);
  int PersistEventClassNames(const char* cls, const LcidTexts& names);
  int PersistEventTexts(const char* cls, unsigned eventId, const LcidTexts& texts);
  int PersistCauseRemedy(const char* cls, unsigned eventId,
                         const std::vector<MvEventLoggerCommon::CauseRemedyDefinition>& list);
  int PersistEventDetails(const char* cls, unsigned eventId,
                          const std::vector<MvEventLoggerCommon::DetailDefinition>& list);
  int PersistEventClassDetails(const char* cls,
                               const std::vector<MvEventLoggerCommon::DetailDefinition>& list);
  int PersistDetails(const char* sql, const char* commentSql, const char* cls, const unsigned* id,
                     const std::vector<MvEventLoggerCommon::DetailDefinition>& list);
  int PersistEventClassProperties(const char* cls, const std::vector<PropertyType>& list);
  int32_t SelectLocalized(SQLiteCommand*& slot, std::mutex& lock, const char* sql, const char* cls,
                          const unsigned* eventId, unsigned lcid, std::string& text);
  void SelectDetails(SQLiteCommand*& slot, std::mutex& lock, const char* sql, const char* cls,
                     const unsigned* eventId, unsigned lcid, std::vector<Detail>& list);

  // Request jobs (MvDbHistoryJobs.cpp).
  int ExecuteClear(const std::string& script);
  // Hands the rows of an export to the table; false when the query failed.
  bool ExportCsv(const MvExportSettings& settings, MvEventLoggerCommon::IMvExportSerializer& csv);
  void SerializeFiletime(MvEventLoggerCommon::IMvExportSerializer* csv, const char* column,
                         long time, const MvExportSettings& settings) const;
  void MarkDatabaseChanged(MvEventLoggerCommon::DatabaseChangeReason reason);
  void FlushDatabaseChanged();

  // Database upkeep helpers (HistoryDatabase.cpp).
  int RunSteps(SQLiteCommand& cmd, const char* const* sql, size_t count);
  int UpgradeDatabase(int32_t& version);
  int MoveOldDatabaseAside();
  int ApplySizeLimit();
  bool SetAside(const char* suffix, std::string& name);

  std::atomic<uint32_t> m_refCount{0};
  std::string m_path;
  std::list<SQLiteCommand*> m_statements;
  std::mutex m_statementListLock;  // guards m_statements; provider threads add theirs too
  std::unique_ptr<JobQueue> m_queue;
  MvEventLoggerCommon::IMvInternalLogger* m_logger;
  MvEventLoggerCommon::IMvEventPublisher* m_publisher;
  IMvFormatter* m_formatter;
  std::unique_ptr<SQLiteConnection> m_connection;
  std::unique_ptr<SQLiteCommand> m_command;

  SQLiteCommand* m_insertEntity = nullptr;
  SQLiteCommand* m_insertAlarmState = nullptr;
  SQLiteCommand* m_insertEvent = nullptr;
  SQLiteCommand* m_insertJson = nullptr;
  SQLiteCommand* m_insertArguments = nullptr;
  SQLiteCommand* m_insertActiveAlarm = nullptr;
  SQLiteCommand* m_deleteActiveAlarm = nullptr;
  SQLiteCommand* m_insertDisposal = nullptr;
  SQLiteCommand* m_insertReferencedClass = nullptr;
  SQLiteCommand* m_savepoint = nullptr;
  SQLiteCommand* m_releaseSavepoint = nullptr;
  SQLiteCommand* m_rollbackSavepoint = nullptr;

  // Statements of the persisted texts: stores on the worker, lookups each under its own lock.
  SQLiteCommand* m_classTextsStored = nullptr;
  SQLiteCommand* m_eventTextsStored = nullptr;
  SQLiteCommand* m_newString = nullptr;
  SQLiteCommand* m_insertTranslation = nullptr;
  SQLiteCommand* m_linkWithLanguage = nullptr;
  SQLiteCommand* m_linkWithoutLanguage = nullptr;
  SQLiteCommand* m_insertClassName = nullptr;
  SQLiteCommand* m_insertEventText = nullptr;
  SQLiteCommand* m_deleteClassProperties = nullptr;
  SQLiteCommand* m_insertClassProperty = nullptr;
  SQLiteCommand* m_selectClassName = nullptr;
  SQLiteCommand* m_selectEventText = nullptr;
  SQLiteCommand* m_selectCauseRemedy = nullptr;
  SQLiteCommand* m_selectClassDetails = nullptr;
  SQLiteCommand* m_selectEventDetails = nullptr;
  SQLiteCommand* m_selectClassProperties = nullptr;
  SQLiteCommand* m_selectClassPropertyValue = nullptr;
  // Each guards the select statement of its name above while it is prepared, bound and stepped.
  std::mutex m_classNameLock, m_eventTextLock, m_causeRemedyLock, m_classDetailsLock,
      m_eventDetailsLock, m_classPropertiesLock, m_classPropertyValueLock;

  // Connection state, changed under m_stateLock.
  std::mutex m_stateLock;
  uint32_t m_maxSizeMb;
  int m_error = 0;
  std::atomic<bool> m_initialized{false};
  bool m_firstInit = true;
  int m_initCause = 0;  // the SQLite code behind the last failed initialisation
  std::atomic<uint32_t> m_pendingChanges{0};
  // Losses of the running episode (worker thread only).
  bool m_losing = false;
  size_t m_lost = 0;

  std::atomic<int32_t> m_users{0};
  std::atomic<int32_t> m_releasing{0};

  // Unique id of each active alarm to its entity id; used by the worker alone.
  std::map<uint32_t, int64_t> m_activeAlarms;
};

}  // namespace MvEventLoggerUm

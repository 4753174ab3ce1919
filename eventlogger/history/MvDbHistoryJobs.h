// The clients' history requests as jobs of the history queue: clear, export to a CSV file and
// read as event records. Each job reads its request (a key/value object in JSON or the binary
// stream form) when it is made, runs on the history worker inside the batch transaction after
// every event queued before it, and answers only once that transaction has committed (or answers
// the failure when it did not).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "eventlogger/export/CsvSerializer.h"
#include "eventlogger/export/MvExportSettings.h"
#include "eventlogger/history/MvClearSettings.h"
#include "eventlogger/history/MvDbHistoryLogger.h"
#include "eventlogger/streams/SerializedStream.h"

namespace MvEventLoggerUm {

// A request job with a deferred answer: Execute prepares the answer, the commit sends it.
class RequestNotificationItem : public MvDbHistoryLogger::JobQueueNotificationItem {
 public:
  explicit RequestNotificationItem(MvEventLoggerCommon::ICommandResponse* response)
      : JobQueueNotificationItem(response) {}
  bool Invalid() const { return m_invalid; }
  // 1823 "Request data are invalid!" to a request whose data could not be read.
  void AnswerInvalid();
  // Without an answer of its own: 1810 with the text; with one (a failure the job found
  // itself): that answer.
  void ResponseError(const char* text) override;
  void Committed() override;

 protected:
  // Reads the request object; every key goes to ReadKey, "handle" is read here.
  void ReadRequest(MvEventLoggerDataFormat format, unsigned long length, const void* data);
  virtual void ReadKey(MvEventLoggerCommon::IMvStreamReader* reader) = 0;
  // The answer to send after the commit (data copied), or a failure of the job's own.
  void Prepare(uint32_t code, const void* data, size_t size, bool failure = false);
  void Send(uint32_t code, const void* data, size_t size);

  bool m_invalid = false;
  bool m_prepared = false;
  bool m_failure = false;
  uint32_t m_code = 0;
  std::string m_data;
};

class ClearNotificationItem : public RequestNotificationItem {
 public:
  ClearNotificationItem(MvEventLoggerCommon::ICommandResponse* response,
                        MvEventLoggerDataFormat format, unsigned long length, const void* data);
  int Execute(MvDbHistoryLogger* logger) override;
  void Committed() override;

  MvClearSettings m_settings;

 private:
  void ReadKey(MvEventLoggerCommon::IMvStreamReader* reader) override;
  MvEventLoggerCommon::IMvEventPublisher* m_publisher = nullptr;
};

// Category 7 exports to a CSV file, category 8 reads the events back as records.
template <MvDbHistoryLogger::EventCategory Category>
class ExportNotificationItem : public RequestNotificationItem {
 public:
  ExportNotificationItem(MvEventLoggerCommon::ICommandResponse* response,
                         MvEventLoggerDataFormat format, unsigned long length, const void* data);
  // A read of the first `count` events in the default order.
  ExportNotificationItem(MvEventLoggerCommon::ICommandResponse* response, unsigned long count);
  int Execute(MvDbHistoryLogger* logger) override;
  void Committed() override;

  std::string m_fileName;
  MvExportSettings m_settings;

 private:
  void ReadKey(MvEventLoggerCommon::IMvStreamReader* reader) override;
  std::unique_ptr<CsvSerializer> m_table;  // the export's table, written after the commit
};

using ExportEventsItem = ExportNotificationItem<MvEventLoggerCommon::ExportEvents>;
using GetLoggedEventsItem = ExportNotificationItem<MvEventLoggerCommon::GetLoggedEvents>;

// Writes what `produce` hands to its sink to a new file beside `path` and renames that into
// place; false (nothing left behind) when any step fails, `produce` included.
bool WriteFileReplacing(const std::string& path,
                        const std::function<bool(const CsvSerializer::Sink&)>& produce);

}  // namespace MvEventLoggerUm

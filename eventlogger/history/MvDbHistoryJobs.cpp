// The clear, export and read jobs of the history logger (see MvDbHistoryJobs.h), the logger's
// entry points that make them, and the selection of event records and CSV rows they run.
#include "eventlogger/history/MvDbHistoryJobs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "eventlogger/export/CsvSerializer.h"
#include "eventlogger/export/ExportTimeCell.h"
#include "eventlogger/history/ExportViewColumns.h"
#include "eventlogger/streams/MvEventStreamSerializer.h"
#include "eventlogger/streams/MvBinaryStreamReader.h"
#include "eventlogger/streams/MvJsonStreamReader.h"
#include "eventlogger/streams/MvRapidJson.h"
#include "eventlogger/texts/TimeConversions.h"
#include "platform/OsUserFault.h"
#include "platform/OsUserSysCall.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::ICommandResponse;
using MvEventLoggerCommon::IMvExportSerializer;
using MvEventLoggerCommon::IMvStreamReader;

namespace {

constexpr uint32_t kFailed = 1792;
constexpr uint32_t kNoMemory = 1802;
constexpr uint32_t kNotReady = 1810;
constexpr uint32_t kInvalidData = 1823;
constexpr const char kInvalidText[] = "Request data are invalid!";
constexpr const char kQueueFull[] = "The history is busy, the request was not queued";
constexpr const char kGuidPattern[] = "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}";

// g is written after all eleven conversions have succeeded, so on failure it keeps what the caller
// put there. Callers start from a zeroed GUID, and ExportCsv relies on that where it ignores the
// result. f[0] to f[2] fill Data1 to Data3, f[3] to f[10] the eight bytes of Data4.
bool ParseGuid(const char* text, _GUID& g) {
  if (text == nullptr) return false;
  unsigned f[11];
  if (std::sscanf(text, kGuidPattern, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8],
                  &f[9], &f[10]) != 11)
    return false;
  g.Data1 = f[0];
  g.Data2 = static_cast<uint16_t>(f[1]);
  g.Data3 = static_cast<uint16_t>(f[2]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(f[3 + i]);
  return true;
}

std::string Text(SQLiteCommand& cmd, int column) {
  const char* t = cmd.GetString(column);
  return t != nullptr ? t : "";
}

// The text of a column in place (valid until the next step), "" for NULL.
const char* CText(SQLiteCommand& cmd, int column) {
  const char* t = cmd.GetString(column);
  return t != nullptr ? t : "";
}

// Rows an export writes between two yields of the processor.
constexpr uint64_t kRowsPerYield = 1024;

uint32_t U32(SQLiteCommand& cmd, int column) {
  uint32_t v = 0;
  cmd.Get(column, v);
  return v;
}

int64_t I64(SQLiteCommand& cmd, int column) {
  int64_t v = 0;
  cmd.Get(column, v);
  return v;
}

// The bytes of a blob column, at most `length` of them; the rest of the copy stays zero.
void CopyBlob(SQLiteCommand& cmd, int column, uint8_t* out, uint32_t length) {
  // Nothing is written for a zero length or a NULL column, so the caller must hand in zeroed
  // memory: ArgumentBlock fills its vector with 0 and SelectLoggedEvents uses calloc.
  if (length == 0 || cmd.IsNull(column)) return;
  const void* blob = sqlite3_column_blob(cmd.GetStatementHandle(), column);
  int bytes = sqlite3_column_bytes(cmd.GetStatementHandle(), column);
  if (blob == nullptr || bytes <= 0) return;
  // The length column and the blob are stored separately and may disagree, so the smaller of the
  // two counts. With length 12 and a blob of 8 bytes, 8 are copied and 4 stay zero; with length 8
  // and a blob of 12, the last 4 bytes are left out.
  std::memcpy(out, blob, std::min<uint64_t>(length, static_cast<uint64_t>(bytes)));
}

// Severity 1 has no case of its own: it shares "Info" with every value outside 0 to 4.
const char* SeverityText(int32_t severity) {
  switch (severity) {
    case 0: return "Verbose";
    case 2: return "Warning";
    case 3: return "Error";
    case 4: return "Critical";
    default: return "Info";
  }
}

// The value at a JSON pointer, typed by its JSON type; objects, arrays and null add the empty
// text like a missing value.
void AddJsonCell(IMvExportSerializer& csv, const char* column, const char* json,
                 const std::string& path) {
  if (path.empty()) {
    csv.AddValue(column, json);
    return;
  }
  MvJsonDocument doc;
  // The iterative parser keeps its state on the heap instead of the call stack, so deeply nested
  // JSON from an event cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(json, std::strlen(json));
  rapidjson::Pointer pointer(path.c_str(), path.size());
  const rapidjson::Value* v =
      doc.HasParseError() || !pointer.IsValid() ? nullptr : pointer.Get(doc);
  // A number can pass several of the tests below, so their order decides its type: 5 is both int
  // and unsigned and goes out as int32_t, 3000000000 fails IsInt and goes out as uint32_t,
  // -3000000000 needs int64_t. A value such as 1.5 fails the integer tests and ends in GetDouble.
  if (v == nullptr || v->IsNull() || v->IsObject() || v->IsArray())
    csv.AddValue(column, "");
  else if (v->IsBool())
    csv.AddValue(column, v->GetBool());
  else if (v->IsString())
    csv.AddValue(column, v->GetString());
  else if (v->IsInt())
    csv.AddValue(column, static_cast<int32_t>(v->GetInt()));
  else if (v->IsUint())
    csv.AddValue(column, static_cast<uint32_t>(v->GetUint()));
  else if (v->IsInt64())
    csv.AddValue(column, static_cast<int64_t>(v->GetInt64()));
  else if (v->IsUint64())
    csv.AddValue(column, static_cast<uint64_t>(v->GetUint64()));
  else
    csv.AddValue(column, v->GetDouble());
}

// The argument block of a row: a 20-byte argument header, the type codes, the data.
std::vector<uint8_t> ArgumentBlock(SQLiteCommand& cmd, const ExportColumns& at,
                                   MvEventArguments& args) {
  uint32_t count = U32(cmd, at[ColArgCount]);
  uint32_t types = U32(cmd, at[ColArgTypesLength]);
  uint32_t data = U32(cmd, at[ColArgDataLength]);
  std::vector<uint8_t> block(20 + uint64_t{types} + data, 0);
  // Offsets count from the start of the block. With 4 bytes of types and 8 of data, the types
  // begin at 20, the data at 24, and the block has 32 bytes. When one of the three numbers is 0 no
  // blob is read, and the bytes after the header stay zero.
  args = MvEventArguments{count, 20, types, 20 + types, data};
  std::memcpy(block.data(), &args, sizeof(args));
  if (count > 0 && types > 0 && data > 0) {
    CopyBlob(cmd, at[ColArgTypesBuffer], block.data() + 20, types);
    CopyBlob(cmd, at[ColArgDataBuffer], block.data() + 20 + types, data);
  }
  return block;
}

}  // namespace

// ---- requests ------------------------------------------------------------------------------

void RequestNotificationItem::ReadRequest(MvEventLoggerDataFormat format, unsigned long length,
                                          const void* data) {
  // A request without data is not invalid: the job keeps its default settings and is queued like
  // any other.
  if (data == nullptr || length == 0) return;
  IMvStreamReader* reader;
  const char* text = static_cast<const char*>(data);
  if (format == 1)
    reader = new MvEventLoggerCommon::MvJsonStreamReader(text, length);
  else
    reader = new MvEventLoggerCommon::MvBinaryStreamReader(text, length);
  reader->MvAddRef();
  if (!reader->StartObject()) {
    m_invalid = true;
  } else {
    // Each round must use up the value behind the key, by Value, Serialize or SkipValue, or the
    // next ReadKey would start in the middle of it. reader->ReadKey advances the stream, while the
    // ReadKey called below is the virtual method by which the derived job takes its own keys.
    while (reader->ReadKey()) {
      if (reader->IsKey("handle")) {
        uint16_t h;
        if (reader->Value(h)) m_handle = h;
      } else {
        ReadKey(reader);
      }
    }
    reader->EndObject();
  }
  // Bytes that are not a well-formed object are not a request.
  if (reader->HasError()) m_invalid = true;
  reader->MvRelease();
}

// sizeof counts the terminating zero, so 26 bytes go out for the 25 characters. ResponseError adds
// 1 to strlen for the same reason.
void RequestNotificationItem::AnswerInvalid() {
  Send(kInvalidData, kInvalidText, sizeof(kInvalidText));
}

void RequestNotificationItem::Send(uint32_t code, const void* data, size_t size) {
  if (m_response != nullptr) m_response->Response(code, m_handle, size, size != 0 ? data : nullptr);
}

// The bytes are copied into m_data because the answer leaves only after the commit, when the
// caller's buffer may be gone. A batch can run more than once, and a later call replaces what an
// earlier run prepared, the failure flag included.
void RequestNotificationItem::Prepare(uint32_t code, const void* data, size_t size, bool failure) {
  m_prepared = true;
  m_failure = failure;
  m_code = code;
  m_data.assign(static_cast<const char*>(data), data != nullptr ? size : 0);
}

// Called when the queue refused the job, its transaction was lost or the job alone was undone. A
// failure the job found itself goes out with its own code. A prepared success does not, because
// its effect was not committed, and the client gets the general error instead.
void RequestNotificationItem::ResponseError(const char* text) {
  if (m_prepared && m_failure) {
    Send(m_code, m_data.data(), m_data.size());
    return;
  }
  Send(kNotReady, text, text != nullptr ? std::strlen(text) + 1 : 0);
}

void RequestNotificationItem::Committed() {
  if (m_prepared) Send(m_code, m_data.data(), m_data.size());
}

// ---- clear ---------------------------------------------------------------------------------

ClearNotificationItem::ClearNotificationItem(ICommandResponse* response,
                                             MvEventLoggerDataFormat format, unsigned long length,
                                             const void* data)
    : RequestNotificationItem(response) {
  // The derived constructor must make this call: during the base constructor the virtual ReadKey
  // would not yet reach this class, and m_settings would not yet exist.
  ReadRequest(format, length, data);
}

void ClearNotificationItem::ReadKey(IMvStreamReader* reader) {
  if (reader->IsKey("settings")) {
    if (!m_settings.Serialize(reader)) m_invalid = true;
  } else {
    reader->SkipValue();
  }
}

int ClearNotificationItem::Execute(MvDbHistoryLogger* logger) {
  m_publisher = logger->m_publisher;
  int rc = logger->ExecuteClear(m_settings.CreateQuery());
  if (MvDbHistoryLogger::IsSuccess(rc)) {
    Prepare(0, nullptr, 0);
    return 0;
  }
  // Prepared before the error is returned, so that ResponseError sends 1792 without text rather
  // than the general 1810.
  Prepare(kFailed, nullptr, 0, true);
  // A script the database refused is this request's failure alone: the job is undone and the
  // other jobs of the batch are kept. Other errors (a full or failing file) end the batch.
  int primary = rc & 0xFF;
  // MV_E_INVALIDDATA is a code that IsEventError accepts, so RunItems undoes just this job.
  // SQLITE_ERROR returned as it is would not be accepted there and would roll back the whole
  // batch, including the events stored before the clear.
  return primary == SQLITE_ERROR || primary == SQLITE_CONSTRAINT
             ? MvEventLoggerCommon::MV_E_INVALIDDATA
             : rc;
}

void ClearNotificationItem::Committed() {
  RequestNotificationItem::Committed();
  if (m_prepared && !m_failure && m_publisher != nullptr)
    m_publisher->NotifyDatabaseChanged(MvEventLoggerCommon::DatabaseCleared);
}

int MvDbHistoryLogger::ExecuteClear(const std::string& script) {
  return m_connection->Execute(script.c_str());
}

// ---- export and read -------------------------------------------------------------------------

template <MvDbHistoryLogger::EventCategory C>
ExportNotificationItem<C>::ExportNotificationItem(ICommandResponse* response,
                                                  MvEventLoggerDataFormat format,
                                                  unsigned long length, const void* data)
    : RequestNotificationItem(response) {
  ReadRequest(format, length, data);
}

template <MvDbHistoryLogger::EventCategory C>
ExportNotificationItem<C>::ExportNotificationItem(ICommandResponse* response, unsigned long count)
    : RequestNotificationItem(response) {
  // The limit is a signed 32-bit number, so larger counts are cut: 3000000000 becomes 2147483647,
  // where a plain cast would turn it negative. This constructor reads no request, so m_invalid
  // stays false and the handle keeps its initial value.
  m_settings.SetLimit(MvEventLoggerCommon::LimitFirst,
                      static_cast<int32_t>(std::min<unsigned long>(count, INT32_MAX)), 0);
}

template <MvDbHistoryLogger::EventCategory C>
void ExportNotificationItem<C>::ReadKey(IMvStreamReader* reader) {
  // A missing name is not refused here. m_fileName then stays empty, WriteFileReplacing returns
  // false for it, and the client of an export gets the answer that writing failed.
  if (reader->IsKey("fileName")) {
    std::string name;
    if (reader->Value(name)) m_fileName = name;
  } else if (reader->IsKey("settings")) {
    if (!m_settings.Serialize(reader)) m_invalid = true;
  } else {
    reader->SkipValue();
  }
}

template <>
int ExportNotificationItem<MvEventLoggerCommon::ExportEvents>::Execute(MvDbHistoryLogger* logger) {
  // A batch that is run again starts a new table.
  m_table = std::make_unique<CsvSerializer>(m_settings.csv);
  if (!logger->ExportCsv(m_settings, *m_table)) {
    // No table to write: the request failed, and no file is written.
    m_table.reset();
    // The job returns 0 although the export failed: reading changed nothing, so the events stored
    // in the same batch need not be undone. The client learns of the failure through Committed,
    // with code 1792.
    Prepare(kFailed, nullptr, 0, true);
    return 0;
  }
  m_prepared = true;
  m_failure = false;
  return 0;
}

template <>
void ExportNotificationItem<MvEventLoggerCommon::ExportEvents>::Committed() {
  if (!m_prepared) return;
  if (m_failure || m_table == nullptr) {
    Send(m_code, m_data.data(), m_data.size());
    return;
  }
  // The table was filled inside the transaction, but the file is written here, after it. A batch
  // that is rolled back thus leaves no file, and slow file output does not keep the transaction
  // open.
  const CsvSerializer& table = *m_table;
  if (WriteFileReplacing(
          m_fileName, [&table](const CsvSerializer::Sink& put) { return table.Serialize(put); })) {
    Send(0, nullptr, 0);
  } else {
    std::string text = "Writing to file (" + m_fileName + ") failed!";
    Send(kInvalidData, text.c_str(), text.size() + 1);
  }
  m_table.reset();
}

template <>
int ExportNotificationItem<MvEventLoggerCommon::GetLoggedEvents>::Execute(
    MvDbHistoryLogger* logger) {
  std::vector<MvEventEntity*> records = logger->SelectLoggedEvents(m_settings);
  // The records are calloc blocks that this method has to free, hence free and not delete. They
  // must live until the stream has been built; afterwards only the stream's buffer is used, and
  // Prepare copies it.
  MvEventLoggerCommon::SerializedStream record =
      MvEventStreamSerializer::CreateResponseLoggedEventsStream(0, records);
  for (MvEventEntity* r : records) std::free(r);
  if (record.m_buffer != nullptr)
    Prepare(0, record.m_buffer, record.m_length);
  else
    Prepare(kNoMemory, nullptr, 0, true);
  return 0;
}

template <>
void ExportNotificationItem<MvEventLoggerCommon::GetLoggedEvents>::Committed() {
  RequestNotificationItem::Committed();
}

// The instantiations must follow the specialisations above: C++ requires a specialisation to be
// declared before anything would instantiate that member. They also give other source files the
// constructors and ReadKey, whose bodies stand only here.
template class ExportNotificationItem<MvEventLoggerCommon::ExportEvents>;
template class ExportNotificationItem<MvEventLoggerCommon::GetLoggedEvents>;

// ---- entry points --------------------------------------------------------------------------

namespace {

// Queues a request job; a request that could not be read is answered at once and not queued.
// One that the full queue refuses is answered at once with an error: unanswered, its client
// would wait for an answer that never comes.
void Submit(MvDbHistoryLogger::JobQueue& queue, std::unique_ptr<RequestNotificationItem> job) {
  if (job->Invalid()) {
    job->AnswerInvalid();
    return;
  }
  // Taken before the move because job is empty afterwards. The pointer may be used only while j
  // still owns the job, which is why j is tested after a refused Enqueue.
  RequestNotificationItem* request = job.get();
  MvDbHistoryLogger::Job j(std::move(job));
  if (!queue.Enqueue(std::move(j)) && j) request->ResponseError(kQueueFull);
}

}  // namespace

void MvDbHistoryLogger::ClearLoggedEvents2(ICommandResponse* response,
                                           MvEventLoggerDataFormat format, unsigned long length,
                                           const void* data) {
  Submit(*m_queue, std::make_unique<ClearNotificationItem>(response, format, length, data));
}

void MvDbHistoryLogger::ExportLoggedEvents(ICommandResponse* response,
                                           MvEventLoggerDataFormat format, unsigned long length,
                                           const void* data) {
  Submit(*m_queue, std::make_unique<ExportEventsItem>(response, format, length, data));
}

void MvDbHistoryLogger::GetLoggedEvents2(ICommandResponse* response, MvEventLoggerDataFormat format,
                                         unsigned long length, const void* data) {
  Submit(*m_queue, std::make_unique<GetLoggedEventsItem>(response, format, length, data));
}

void MvDbHistoryLogger::GetLoggedEvents2(ICommandResponse* response, unsigned long count) {
  Submit(*m_queue, std::make_unique<GetLoggedEventsItem>(response, count));
}

// ---- selection -----------------------------------------------------------------------------

std::vector<MvEventEntity*> MvDbHistoryLogger::SelectLoggedEvents(unsigned long count) {
  MvExportSettings settings;
  // Takes the last count events, whereas the queued GetLoggedEvents2 by count asks for the first
  // ones.
  settings.SetLimit(MvEventLoggerCommon::LimitLast,
                    static_cast<int32_t>(std::min<unsigned long>(count, INT32_MAX)), 0);
  return SelectLoggedEvents(settings);
}

std::vector<MvEventEntity*> MvDbHistoryLogger::SelectLoggedEvents(
    const MvExportSettings& settings) {
  // Builds one block per row, which the caller must free: the entity, the source table, the source
  // values, the JSON text with its zero, the type codes, the argument data. Offsets in the entity
  // count from the start of its block. The Col constants serve directly as result positions, so
  // they must match the column order of CreateQuery without a list.
  std::vector<MvEventEntity*> out;
  SQLiteCommand cmd(m_connection.get());
  std::string sql = settings.CreateQuery();
  if (cmd.Prepare(sql.c_str()) != 0) return out;
  while (cmd.Exec(ExecStep) == SQLITE_ROW) {
    const char* cls = cmd.GetString(ColEventClass);
    _GUID classGuid{};
    if (!ParseGuid(cls, classGuid)) {
      if (m_logger != nullptr)
        m_logger->Error("EventClass %s is not a valid GUID!", cls != nullptr ? cls : "(null)");
      continue;
    }
    // The sources: id, name and GUID, each when the row has one.
    bool hasId = !cmd.IsNull(ColSourceId);
    std::string name = Text(cmd, ColSourceName);
    _GUID sourceGuid{};
    bool hasGuid = ParseGuid(cmd.GetString(ColSourceGuid), sourceGuid);
    uint32_t sources = (hasId ? 1 : 0) + (name.empty() ? 0 : 1) + (hasGuid ? 1 : 0);
    // Must add up exactly what addSource writes below. For an id, the name "Pump" and a GUID that
    // is three table entries plus 4 + 5 + 16 = 25 bytes of values, the 5 including the terminating
    // zero.
    uint64_t sourceSize = uint64_t{sources} * sizeof(MvSerializedSourceEntry) + (hasId ? 4 : 0) +
                          (name.empty() ? 0 : name.size() + 1) + (hasGuid ? 16 : 0);
    std::string json = Text(cmd, ColJsonAttribute);
    uint64_t jsonSize = json.empty() ? 0 : json.size() + 1;
    uint32_t typesLength = U32(cmd, ColArgTypesLength);
    uint32_t dataLength = U32(cmd, ColArgDataLength);
    uint64_t size = sizeof(MvEventEntity) + sourceSize + jsonSize + typesLength + dataLength;
    // The sum is formed in 64 bits because the offsets in the record have 32: a row beyond 4 GiB
    // is skipped instead of getting offsets that wrap.
    if (size > 0xFFFFFFFFull) continue;
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    if (block == nullptr) continue;
    MvEventEntity e{};
    e.eventClass = classGuid;
    e.eventId = U32(cmd, ColEventId);
    e.objectId = U32(cmd, ColObjectId);
    e.severity = static_cast<int16_t>(cmd.GetInt32(ColSeverity));
    e.uniqueId = U32(cmd, ColUniqueId);
    e.raised = cmd.GetInt32(ColIsRaised) == 1 ? 1 : 0;
    e.marker = 2;
    e.eventType = static_cast<uint16_t>(cmd.GetInt32(ColType));
    e.timeRaised = static_cast<uint64_t>(I64(cmd, ColTimeRaised));
    e.timeCleared = e.timeDisposed = static_cast<uint64_t>(I64(cmd, ColTimeCleared));
    e.confirmationState = static_cast<uint16_t>(cmd.GetInt32(ColConfirmationState));
    e.timeConfirmed = static_cast<uint64_t>(I64(cmd, ColTimeConfirmed));
    e.sourceInfo = {sources, sizeof(MvEventEntity), static_cast<uint32_t>(sourceSize)};
    // Source table and values.
    uint32_t table = sizeof(MvEventEntity);
    uint32_t value = table + sources * static_cast<uint32_t>(sizeof(MvSerializedSourceEntry));
    // Two positions run through the block: table for the next entry, value for its bytes. The
    // values start right behind the last entry, so the number of calls must equal sources; one
    // more would write its entry over the first value.
    auto addSource = [&](uint32_t kind, const void* bytes, uint32_t length) {
      MvSerializedSourceEntry entry{kind, value, length};
      std::memcpy(block + table, &entry, sizeof(entry));
      std::memcpy(block + value, bytes, length);
      table += sizeof(entry);
      value += length;
    };
    if (hasId) {
      uint32_t id = U32(cmd, ColSourceId);
      addSource(MvSourceId, &id, 4);
    }
    if (!name.empty())
      addSource(MvSourceName, name.c_str(), static_cast<uint32_t>(name.size() + 1));
    if (hasGuid) addSource(MvSourceGuid, &sourceGuid, 16);
    uint32_t pos = sizeof(MvEventEntity) + static_cast<uint32_t>(sourceSize);
    e.jsonAttribute = {jsonSize != 0 ? pos : 0, static_cast<uint32_t>(jsonSize)};
    if (jsonSize != 0) std::memcpy(block + pos, json.c_str(), jsonSize);
    pos += static_cast<uint32_t>(jsonSize);
    e.arguments.count = U32(cmd, ColArgCount);
    e.arguments.typesOffset = pos;
    e.arguments.typesLength = typesLength;
    CopyBlob(cmd, ColArgTypesBuffer, block + pos, typesLength);
    pos += typesLength;
    e.arguments.dataOffset = pos;
    e.arguments.dataLength = dataLength;
    CopyBlob(cmd, ColArgDataBuffer, block + pos, dataLength);
    std::memcpy(block, &e, sizeof(e));
    out.push_back(reinterpret_cast<MvEventEntity*>(block));
  }
  cmd.Clear();
  return out;
}

void MvDbHistoryLogger::SerializeFiletime(IMvExportSerializer* csv, const char* column, long time,
                                          const MvExportSettings& settings) const {
  // The namespace in front is needed: the bare name would find this member again, not the free
  // function.
  if (csv != nullptr) MvEventLoggerUm::SerializeFiletime(*csv, column, time, settings);
}

bool MvDbHistoryLogger::ExportCsv(const MvExportSettings& settings, IMvExportSerializer& csv) {
  SQLiteCommand cmd(m_connection.get());
  const ExportColumns at(settings, m_formatter != nullptr);
  std::string sql = settings.CreateQuery(at.List());
  if (cmd.Prepare(sql.c_str()) != 0) return false;
  MvEventLoggerCommon::TimeConversions::SecondsCache seconds;
  ExportTimeCells times(settings);
  int rc;
  uint64_t rows = 0;
  while ((rc = cmd.Exec(ExecStep)) == SQLITE_ROW) {
    csv.StartRow();
    for (const FieldSettings& f : settings.fields) {
      // Cells are added in the order of settings.fields. A class name or event text gives one cell
      // per language, so two languages make two cells from one field; without a formatter such a
      // field adds none.
      const char* column = f.header.c_str();
      switch (f.field) {
        case MvEventLoggerCommon::FieldId: csv.AddValue(column, U32(cmd, at[ColUniqueId])); break;
        case MvEventLoggerCommon::FieldSeverityLevel:
          csv.AddValue(column, SeverityText(cmd.GetInt32(at[ColSeverity])));
          break;
        case MvEventLoggerCommon::FieldEventClass:
          csv.AddValue(column, CText(cmd, at[ColEventClass]));
          break;
        case MvEventLoggerCommon::FieldEventClassName:
          if (m_formatter != nullptr)
            for (const auto& [lcid, language] : settings.languages) {
              std::string n = m_formatter->GetEventClassName(Text(cmd, at[ColEventClass]),
                                                             static_cast<unsigned>(lcid));
              csv.AddValue(column, lcid, language.c_str(), n.c_str());
            }
          break;
        case MvEventLoggerCommon::FieldEventId:
          csv.AddValue(column, U32(cmd, at[ColEventId]));
          break;
        case MvEventLoggerCommon::FieldEventText:
          if (m_formatter != nullptr) {
            MvEventKey key{};
            // The result is ignored: with an unreadable class the key keeps its zero GUID and the
            // formatter is still asked.
            ParseGuid(cmd.GetString(at[ColEventClass]), key.eventClass);
            key.eventId = U32(cmd, at[ColEventId]);
            key.objectId = U32(cmd, at[ColObjectId]);
            MvEventArguments args{};
            std::vector<uint8_t> block = ArgumentBlock(cmd, at, args);
            for (const auto& [lcid, language] : settings.languages) {
              std::string t = m_formatter->GetMessageString(key, args, block.data(), block.size(),
                                                            static_cast<unsigned>(lcid));
              csv.AddValue(column, lcid, language.c_str(), t.c_str());
            }
          }
          break;
        case MvEventLoggerCommon::FieldTimeRaised:
          times.Add(csv, column, I64(cmd, at[ColTimeRaised]), 0);
          break;
        case MvEventLoggerCommon::FieldTimeConfirmed:
          times.Add(csv, column, I64(cmd, at[ColTimeConfirmed]), 1);
          break;
        case MvEventLoggerCommon::FieldTimeCleared:
          times.Add(csv, column, I64(cmd, at[ColTimeCleared]), 2);
          break;
        case MvEventLoggerCommon::FieldSourceName:
          csv.AddValue(column, CText(cmd, at[ColSourceName]));
          break;
        case MvEventLoggerCommon::FieldSourceId:
          csv.AddValue(column, U32(cmd, at[ColSourceId]));
          break;
        case MvEventLoggerCommon::FieldSourceGuid:
          csv.AddValue(column, CText(cmd, at[ColSourceGuid]));
          break;
        case MvEventLoggerCommon::FieldJsonAttribute:
          AddJsonCell(csv, column, CText(cmd, at[ColJsonAttribute]), f.path);
          break;
        default: break;
      }
    }
    csv.EndRow();
    // Give the processor to other threads now and then; a zero sleep would really sleep here
    // (a timer round of a few hundred microseconds), and a yield per row costs a system call
    // per row.
    if (++rows % kRowsPerYield == 0) std::this_thread::yield();
  }
  cmd.Clear();
  // The loop also ends on an error in the middle of the result. Only SQLITE_DONE means that every
  // row was read; otherwise Execute drops the partly filled table and reports the failure.
  return rc == SQLITE_DONE;
}

// ---- the export file -----------------------------------------------------------------------

bool WriteFileReplacing(const std::string& path,
                        const std::function<bool(const CsvSerializer::Sink&)>& produce) {
  if (path.empty()) return false;
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // The temporary file lies in the target's directory because rename cannot cross file systems.
  // /data/events.csv gives /data/.events.csv.XXXXXX, and a bare events.csv uses the directory ".".
  std::string tmpl = (dir.empty() ? std::string(".") : dir.string()) + "/." +
                     target.filename().string() + ".XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return false;
  // The file gets the mode of the one it replaces, or that of a new file.
  struct stat st;
  mode_t mode = 0644;
  // 07777 keeps the permission bits and drops the file type: 0100640 becomes 0640. A target that
  // does not exist or is not a regular file leaves 0644.
  if (OsSys::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  bool ok = OsSys::fchmod(fd, mode) == 0;
  if (ok)
    ok = produce([fd](const char* data, size_t size) { return OsUserWriteAll(fd, data, size); });
  // Synced before the rename, so that after a crash the final name does not stand for a file whose
  // data had not reached the disk.
  if (ok) ok = OsUserSyncFile(fd) == 0;
  // Closed whether or not the steps before worked, and a close error counts too, as a late write
  // error may show up there.
  if (OsSys::close(fd) != 0) ok = false;
  // rename replaces the target in one step: a reader opens either the old file or the complete new
  // one.
  if (ok) ok = OsSys::rename(tmpl.c_str(), path.c_str()) == 0;
  if (!ok) OsSys::unlink(tmpl.c_str());
  return ok;
}

}  // namespace MvEventLoggerUm

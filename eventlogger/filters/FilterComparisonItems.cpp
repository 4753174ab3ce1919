// The comparison items' in-memory tests and SQL texts. Event properties are read from the record
// in place; the source table and the JSON attribute are read only where the record's own lengths
// place them inside the record.
#include "eventlogger/filters/FilterComparisonItems.h"

#include <cstdlib>
#include <cstring>

#include "eventlogger/filters/CompareHelper.h"
#include "eventlogger/streams/MvRapidJson.h"
#include "eventlogger/base/StringHelpers.h"

namespace MvEventLoggerCommon {

namespace {

const uint8_t* Bytes(const MvEventEntity* e) { return reinterpret_cast<const uint8_t*>(e); }

// The value of the first source entry of `kind`; null when there is none.
const uint8_t* FindSource(const MvEventEntity* e, uint32_t kind, uint32_t& length) {
  uint64_t size = MvEventEntity::RecordSize(*e);
  const MvSerializedSourceInfo& info = e->sourceInfo;
  if (uint64_t{info.offset} + uint64_t{info.count} * sizeof(MvSerializedSourceEntry) > size)
    return nullptr;
  for (uint32_t i = 0; i < info.count; ++i) {
    MvSerializedSourceEntry entry;
    std::memcpy(&entry, Bytes(e) + info.offset + i * sizeof(entry), sizeof(entry));
    if (entry.kind != kind) continue;
    if (uint64_t{entry.offset} + entry.length > size) return nullptr;
    length = entry.length;
    return Bytes(e) + entry.offset;
  }
  return nullptr;
}

bool SourceId(const MvEventEntity* e, const IMvEventFilterItem* values, uint32_t& id) {
  if (values != nullptr) {
    if (const uint32_t* p = values->GetSourceId()) {
      id = *p;
      return true;
    }
  }
  uint32_t length = 0;
  const uint8_t* p = FindSource(e, MvSourceId, length);
  if (p == nullptr || length < 4) return false;
  std::memcpy(&id, p, 4);
  return true;
}

bool SourceGuid(const MvEventEntity* e, const IMvEventFilterItem* values, _GUID& guid) {
  if (values != nullptr) {
    if (const _GUID* p = values->GetSourceGuid()) {
      guid = *p;
      return true;
    }
  }
  uint32_t length = 0;
  const uint8_t* p = FindSource(e, MvSourceGuid, length);
  if (p == nullptr || length < sizeof(_GUID)) return false;
  std::memcpy(&guid, p, sizeof(_GUID));
  return true;
}

std::string SourceName(const MvEventEntity* e, const IMvEventFilterItem* values) {
  if (values != nullptr) {
    if (const char* p = values->GetSourceName()) return p;
  }
  uint32_t length = 0;
  const uint8_t* p = FindSource(e, MvSourceName, length);
  if (p == nullptr) return std::string();
  const char* s = reinterpret_cast<const char*>(p);
  return std::string(s, strnlen(s, length));
}

std::string JsonAttribute(const MvEventEntity* e, const IMvEventFilterItem* values) {
  std::string json;
  if (values != nullptr) {
    values->GetJsonAttribute(json);
    return json;
  }
  const MvSerializedString& s = e->jsonAttribute;
  if (s.length == 0 || uint64_t{s.offset} + s.length > MvEventEntity::RecordSize(*e)) return json;
  const char* p = reinterpret_cast<const char*>(Bytes(e) + s.offset);
  json.assign(p, strnlen(p, s.length));
  return json;
}

uint32_t ClassWord(const MvEventEntity* e, int index) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const uint8_t*>(&e->eventClass) + 4 * index, 4);
  return w;
}

void AppendGuid(std::stringstream& sql, const _GUID& g) {
  CompareHelper::AppendLiteral(sql, StringHelpers::GuidToString(g, StringHelpers::Upper));
}

// The JSON path (a JSON Pointer) as the text behind "$" of an SQLite JSON path.
std::string ConvertPath(const std::string& path) {
  std::string out;
  size_t pos = path.find('/');
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    std::string seg =
        path.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    const char* digits = seg.c_str();
    int base = 10;
    if (seg.size() >= 2 && (seg[0] == '0' || seg[0] == '#') && (seg[1] == 'x')) {
      digits += 2;
      base = 16;
    }
    char* end = nullptr;
    std::strtol(digits, &end, base);
    if (seg.empty())
      out += ".";
    else if (end != nullptr && *end == '\0' && end != digits)
      out += "[" + seg + "]";
    else
      out += "." + seg;
    pos = next;
  }
  return out;
}

}  // namespace

bool BinaryEventTypeExpression::Compare(int16_t op, const uint16_t& value, const MvEventEntity* e,
                                        const IMvEventFilterItem*) const {
  return CompareHelper::CompareNumber<uint16_t>(op, e->eventType, value);
}
void BinaryEventTypeExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "Type";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << std::to_string(m_value);
}

bool BinaryEventClassExpression::Compare(int16_t op, const _GUID& value, const MvEventEntity* e,
                                         const IMvEventFilterItem*) const {
  return CompareHelper::Compare(static_cast<MvComparisonOperator>(op), value, e->eventClass);
}
void BinaryEventClassExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "EventClass";
  CompareHelper::AppendOperator(sql, m_operator);
  AppendGuid(sql, m_value);
}

bool BinaryEventIdExpression::Compare(int16_t op, const uint32_t& value, const MvEventEntity* e,
                                      const IMvEventFilterItem*) const {
  return CompareHelper::CompareNumber<uint32_t>(op, e->eventId, value);
}
void BinaryEventIdExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "EventId";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << std::to_string(m_value);
}

bool BinarySeverityExpression::Compare(int16_t op, const int16_t& value, const MvEventEntity* e,
                                       const IMvEventFilterItem*) const {
  return CompareHelper::CompareNumber<int16_t>(op, e->severity, value);
}
void BinarySeverityExpression::CreateWhereClause(std::stringstream& sql) const {
  // Signed, as the test in memory compares and as the history stores severities.
  sql << "Severity";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << std::to_string(m_value);
}

bool BinaryTimeStampExpression::Compare(int16_t op, const uint64_t& value, const MvEventEntity* e,
                                        const IMvEventFilterItem*) const {
  uint64_t t;
  switch (m_timeStampType) {
    case MvTimeRaised: t = e->timeRaised; break;
    case MvTimeConfirmed: t = e->timeConfirmed; break;
    case MvTimeCleared: t = e->timeDisposed != 0 ? e->timeDisposed : e->timeCleared; break;
    default: return false;
  }
  return CompareHelper::CompareNumber<uint64_t>(op, t, value);
}
void BinaryTimeStampExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << (m_timeStampType == MvTimeCleared     ? "TimeCleared"
          : m_timeStampType == MvTimeConfirmed ? "TimeConfirmed"
                                               : "TimeRaised");
  CompareHelper::AppendOperator(sql, m_operator);
  sql << std::to_string(m_value);
}
void BinaryTimeStampExpression::OnSerialize(IMvStreamWriter* writer) const {
  writer->Key("types");
  writer->Value(static_cast<int16_t>(m_timeStampType));
}
void BinaryTimeStampExpression::OnSerialize(IMvStreamReader* reader) {
  reader->ReadKey();
  if (reader->IsKey("types")) {
    int16_t t;
    if (reader->Value(t)) m_timeStampType = static_cast<uint16_t>(t);
    reader->ReadKey();
  }
}

bool BinarySourceGuidExpression::Compare(int16_t op, const _GUID& value, const MvEventEntity* e,
                                         const IMvEventFilterItem* values) const {
  _GUID g;
  if (!SourceGuid(e, values, g)) return false;
  return CompareHelper::Compare(static_cast<MvComparisonOperator>(op), value, g);
}
void BinarySourceGuidExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "sourceGuid";
  CompareHelper::AppendOperator(sql, m_operator);
  AppendGuid(sql, m_value);
}

bool BinarySourceIdExpression::Compare(int16_t op, const uint32_t& value, const MvEventEntity* e,
                                       const IMvEventFilterItem* values) const {
  uint32_t id;
  if (!SourceId(e, values, id)) return false;
  return CompareHelper::CompareNumber<uint32_t>(op, id, value);
}
void BinarySourceIdExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "SourceId";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << std::to_string(m_value);
}

bool BinarySourceNameExpression::Compare(int16_t op, const std::string& value,
                                         const MvEventEntity* e,
                                         const IMvEventFilterItem* values) const {
  return CompareHelper::Compare(static_cast<MvStringComparisonOperator>(op), value,
                                SourceName(e, values));
}
void BinarySourceNameExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "SourceName";
  CompareHelper::CreateStringWhereExpression(sql, m_value,
                                             static_cast<MvStringComparisonOperator>(m_operator));
}

bool BinaryJsonAttributeExpression::Compare(int16_t op, const std::string& value,
                                            const MvEventEntity* e,
                                            const IMvEventFilterItem* values) const {
  std::string s = JsonAttribute(e, values);
  if (!s.empty() && !m_path.empty()) s = ExtractJson(s);
  return CompareHelper::Compare(static_cast<MvStringComparisonOperator>(op), value, s);
}
void BinaryJsonAttributeExpression::CreateWhereClause(std::stringstream& sql) const {
  if (m_path.empty()) {
    sql << "jsonAttribute";
  } else {
    sql << "json_extract(jsonAttribute,";
    CompareHelper::AppendLiteral(sql, "$" + ConvertPath(m_path));
    sql << ") ";
  }
  CompareHelper::CreateStringWhereExpression(sql, m_value,
                                             static_cast<MvStringComparisonOperator>(m_operator));
}
void BinaryJsonAttributeExpression::OnSerialize(IMvStreamWriter* writer) const {
  if (m_path.empty()) return;
  writer->Key("path");
  writer->Value(m_path.c_str());
}
void BinaryJsonAttributeExpression::OnSerialize(IMvStreamReader* reader) {
  reader->ReadKey();
  if (reader->IsKey("path")) {
    reader->Value(m_path);
    reader->ReadKey();
  }
}
std::string BinaryJsonAttributeExpression::ExtractJson(const std::string& json) const {
  // Iterative parsing: a deeply nested attribute costs heap, not stack.
  MvJsonDocument doc(nullptr, 1024, nullptr);
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError()) doc.SetNull();
  rapidjson::Pointer pointer(m_path.data(), m_path.size());
  const rapidjson::Value* v = pointer.IsValid() ? pointer.Get(doc) : &doc;
  if (v == nullptr) return std::string();
  if (v->IsString()) return std::string(v->GetString());
  MvJsonStringBuffer sb;
  MvJsonWriter<MvJsonStringBuffer> w(sb);
  if (!v->Accept(w)) return std::string();
  return std::string(sb.GetString(), sb.GetSize());
}

bool BinaryIsEtherCATDeviceEventExpression::Compare(int16_t op, const uint32_t& value,
                                                    const MvEventEntity* e,
                                                    const IMvEventFilterItem*) const {
  return CompareHelper::CompareNumber<uint32_t>(op, e->eventClass.Data1, value);
}
void BinaryIsEtherCATDeviceEventExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << (m_operator == MvEqual ? "EventClass LIKE '{28111931-%}'"
                                : "EventClass NOT LIKE '{28111931-%}'");
}

namespace {

template <int Word>
bool EtherCATWord(int16_t op, uint32_t value, const MvEventEntity* e) {
  if (e->eventClass.Data1 != kEtherCATDeviceClass) return false;
  return CompareHelper::CompareNumber<uint32_t>(op, ClassWord(e, Word), value);
}

}  // namespace

bool BinaryDeviceVendorIdExpression::Compare(int16_t op, const uint32_t& value,
                                             const MvEventEntity* e,
                                             const IMvEventFilterItem*) const {
  return EtherCATWord<1>(op, value, e);
}
void BinaryDeviceVendorIdExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "EtherCAT_VendorId(EventClass) ";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << std::to_string(m_value);
}

bool BinaryDeviceProductCodeExpression::Compare(int16_t op, const uint32_t& value,
                                                const MvEventEntity* e,
                                                const IMvEventFilterItem*) const {
  return EtherCATWord<2>(op, value, e);
}
void BinaryDeviceProductCodeExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "EtherCAT_ProductCode(EventClass) ";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << std::to_string(m_value);
}

bool BinaryDeviceRevisionNoExpression::Compare(int16_t op, const uint32_t& value,
                                               const MvEventEntity* e,
                                               const IMvEventFilterItem*) const {
  return EtherCATWord<3>(op, value, e);
}
void BinaryDeviceRevisionNoExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "EtherCAT_RevisionNo(EventClass) ";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << std::to_string(m_value);
}

bool BinaryIsActiveExpression::Compare(int16_t op, const bool& value, const MvEventEntity* e,
                                       const IMvEventFilterItem*) const {
  bool active = e->raised != 0 || e->confirmationState == MvWaitForConfirmation;
  return CompareHelper::CompareNumber<uint8_t>(op, active, value);
}
void BinaryIsActiveExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "IsActive";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << (m_value ? "1" : "0");
}

bool BinaryIsRaisedExpression::Compare(int16_t op, const bool& value, const MvEventEntity* e,
                                       const IMvEventFilterItem*) const {
  return CompareHelper::CompareNumber<uint8_t>(op, e->raised, value);
}
void BinaryIsRaisedExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "IsRaised";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << (m_value ? "1" : "0");
}

bool BinaryIsWaitForConfirmationExpression::Compare(int16_t op, const bool& value,
                                                    const MvEventEntity* e,
                                                    const IMvEventFilterItem*) const {
  bool waiting = e->confirmationState == MvWaitForConfirmation;
  return CompareHelper::CompareNumber<uint8_t>(op, waiting, value);
}
void BinaryIsWaitForConfirmationExpression::CreateWhereClause(std::stringstream& sql) const {
  if (m_value) {
    sql << "ConfirmationState";
    CompareHelper::AppendOperator(sql, m_operator);
    sql << "2";
  } else {
    // Only a stream can carry false: compare the waiting test itself with 0, as in memory.
    sql << "(ConfirmationState = 2)";
    CompareHelper::AppendOperator(sql, m_operator);
    sql << "0";
  }
}

bool BinaryConfirmationStateExpression::Compare(int16_t op, const uint16_t& value,
                                                const MvEventEntity* e,
                                                const IMvEventFilterItem*) const {
  return CompareHelper::CompareNumber<uint16_t>(op, e->confirmationState, value);
}
void BinaryConfirmationStateExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "ConfirmationState";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << std::to_string(m_value);
}

bool BinaryEventUniqueIdExpression::Compare(int16_t op, const uint32_t& value,
                                            const MvEventEntity* e,
                                            const IMvEventFilterItem*) const {
  return CompareHelper::CompareNumber<uint32_t>(op, e->uniqueId, value);
}
void BinaryEventUniqueIdExpression::CreateWhereClause(std::stringstream& sql) const {
  sql << "UniqueId";
  CompareHelper::AppendOperator(sql, m_operator);
  sql << std::to_string(m_value);
}

}  // namespace MvEventLoggerCommon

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
  // The whole table is checked before an entry is read. Widening to 64 bits first keeps a large
  // offset or count from wrapping around and passing the check.
  if (uint64_t{info.offset} + uint64_t{info.count} * sizeof(MvSerializedSourceEntry) > size)
    return nullptr;
  for (uint32_t i = 0; i < info.count; ++i) {
    MvSerializedSourceEntry entry;
    // The entry is copied out because nothing here guarantees that the table is aligned for a
    // direct access.
    std::memcpy(&entry, Bytes(e) + info.offset + i * sizeof(entry), sizeof(entry));
    if (entry.kind != kind) continue;
    // An entry's offset counts from the start of the record. The first entry of the kind decides:
    // if its value reaches outside the record the search ends, and later entries of that kind are
    // not tried.
    if (uint64_t{entry.offset} + entry.length > size) return nullptr;
    length = entry.length;
    return Bytes(e) + entry.offset;
  }
  return nullptr;
}

}  // namespace

bool FilterFieldRead::SourceId(const MvEventEntity* e, const IMvEventFilterItem* values,
                               uint32_t& id) {
  // A value from the provider wins over the record; a null pointer from it means falling back to
  // the record's source table.
  if (values != nullptr) {
    if (const uint32_t* p = values->GetSourceId()) {
      id = *p;
      return true;
    }
  }
  uint32_t length = 0;
  const uint8_t* p = FindSource(e, MvSourceId, length);
  // Returning false makes the item false under every operator, "not equal" included. A value
  // longer than 4 bytes counts by its first 4.
  if (p == nullptr || length < 4) return false;
  std::memcpy(&id, p, 4);
  return true;
}

bool FilterFieldRead::SourceGuid(const MvEventEntity* e, const IMvEventFilterItem* values,
                                 _GUID& guid) {
  if (values != nullptr) {
    if (const _GUID* p = values->GetSourceGuid()) {
      guid = *p;
      return true;
    }
  }
  uint32_t length = 0;
  const uint8_t* p = FindSource(e, MvSourceGuid, length);
  // As with the source id, a missing or short value makes the item false instead of comparing with
  // a zero GUID.
  if (p == nullptr || length < sizeof(_GUID)) return false;
  std::memcpy(&guid, p, sizeof(_GUID));
  return true;
}

bool FilterFieldRead::SourceName(const MvEventEntity* e, const IMvEventFilterItem* values,
                                 std::string& name) {
  if (values != nullptr) {
    if (const char* p = values->GetSourceName()) {
      name = p;
      return true;
    }
  }
  uint32_t length = 0;
  const uint8_t* p = FindSource(e, MvSourceName, length);
  // Unlike the id and the GUID, a missing name is a value, the empty text. The comparison still
  // runs, so the is-null test can match an event without a source name.
  if (p == nullptr) {
    name.clear();
    return true;
  }
  const char* s = reinterpret_cast<const char*>(p);
  // The stored name need not end in a 0 byte: the copy stops at the first 0 or at the entry's
  // length, whichever comes first.
  name.assign(s, strnlen(s, length));
  return true;
}

namespace {

std::string JsonAttribute(const MvEventEntity* e, const IMvEventFilterItem* values) {
  std::string json;
  // With a provider the record is not consulted at all, even when the provider leaves the text
  // empty. The source readers differ here, as they fall back to the record.
  if (values != nullptr) {
    values->GetJsonAttribute(json);
    return json;
  }
  const MvSerializedString& s = e->jsonAttribute;
  // No attribute and one that reaches outside the record both read as empty text, which the string
  // operators treat as null.
  if (s.length == 0 || uint64_t{s.offset} + s.length > MvEventEntity::RecordSize(*e)) return json;
  const char* p = reinterpret_cast<const char*>(Bytes(e) + s.offset);
  json.assign(p, strnlen(p, s.length));
  return json;
}

void AppendGuid(std::stringstream& sql, const _GUID& g) {
  // The GUID is compared as text in SQL, so under SQLite's default binary collation an equality
  // test depends on the column using the same upper-case spelling.
  CompareHelper::AppendLiteral(sql, StringHelpers::GuidToString(g, StringHelpers::Upper));
}

// The JSON path (a JSON Pointer) as the text behind "$" of an SQLite JSON path.
std::string ConvertPath(const std::string& path) {
  // "/items/0/name" becomes ".items[0].name". Text before the first slash is dropped, so a path
  // without a slash gives an empty result and the caller's "$" then selects the whole document.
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
    // The converted number is discarded; only the place where parsing stopped matters. "12" is
    // consumed to its end and becomes an array index, while "12a" stops at the "a" and stays a
    // member name.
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

bool CompareField(int16_t op, const uint16_t& constant, const uint16_t& field) {
  // The arguments swap places here, because CompareNumber takes the event's number first: MvLess
  // with constant 100 and field 50 tests 50 < 100 and is true.
  return CompareHelper::CompareNumber<uint16_t>(op, field, constant);
}
bool CompareField(int16_t op, const int16_t& constant, const int16_t& field) {
  return CompareHelper::CompareNumber<int16_t>(op, field, constant);
}
bool CompareField(int16_t op, const uint32_t& constant, const uint32_t& field) {
  return CompareHelper::CompareNumber<uint32_t>(op, field, constant);
}
bool CompareField(int16_t op, const uint64_t& constant, const uint64_t& field) {
  return CompareHelper::CompareNumber<uint64_t>(op, field, constant);
}
bool CompareField(int16_t op, const bool& constant, const uint8_t& field) {
  // The constant becomes 0 or 1 but the flag byte is compared as read, so a field's reader has to
  // deliver 0 or 1 for the equality tests to work.
  return CompareHelper::CompareNumber<uint8_t>(op, field, constant);
}
bool CompareField(int16_t op, const _GUID& constant, const _GUID& field) {
  return CompareHelper::Compare(static_cast<MvComparisonOperator>(op), constant, field);
}
bool CompareField(int16_t op, const std::string& constant, const std::string& field) {
  // The operator number is read as a string operator here, so its meaning depends on the type of
  // the item's constant.
  return CompareHelper::Compare(static_cast<MvStringComparisonOperator>(op), constant, field);
}

namespace {

template <class N>
void AppendNumber(std::stringstream& sql, int16_t op, N constant) {
  // Operator 4 with constant 100 appends " <= 100" behind the column that the caller has already
  // written.
  CompareHelper::AppendOperator(sql, op);
  sql << std::to_string(constant);
}

}  // namespace

void AppendCondition(std::stringstream& sql, int16_t op, uint16_t constant) {
  AppendNumber(sql, op, constant);
}
void AppendCondition(std::stringstream& sql, int16_t op, int16_t constant) {
  AppendNumber(sql, op, constant);
}
void AppendCondition(std::stringstream& sql, int16_t op, uint32_t constant) {
  AppendNumber(sql, op, constant);
}
void AppendCondition(std::stringstream& sql, int16_t op, uint64_t constant) {
  AppendNumber(sql, op, constant);
}
void AppendCondition(std::stringstream& sql, int16_t op, bool constant) {
  CompareHelper::AppendOperator(sql, op);
  sql << (constant ? "1" : "0");
}
void AppendCondition(std::stringstream& sql, int16_t op, const _GUID& constant) {
  CompareHelper::AppendOperator(sql, op);
  AppendGuid(sql, constant);
}
void AppendCondition(std::stringstream& sql, int16_t op, const std::string& constant) {
  CompareHelper::CreateStringWhereExpression(sql, constant,
                                             static_cast<MvStringComparisonOperator>(op));
}

void FilterFieldRead::IsEtherCATDeviceEventWhere(std::stringstream& sql, int16_t op,
                                                 const uint32_t&) {
  // Data1 is the first group of a GUID's text, so a prefix pattern can test it. The prefix repeats
  // kEtherCATDeviceClass and the two must change together. The item's constant is not used.
  sql << (op == MvEqual ? "EventClass LIKE '{28111931-%}'"
                        : "EventClass NOT LIKE '{28111931-%}'");
}

void FilterFieldRead::IsWaitForConfirmationWhere(std::stringstream& sql, int16_t op,
                                                 const bool& constant) {
  // For true the state is compared directly, giving "ConfirmationState = 2" or "ConfirmationState
  // <> 2".
  if (constant) {
    sql << "ConfirmationState";
    CompareHelper::AppendOperator(sql, op);
    sql << "2";
  } else {
    // Only a stream can carry false: compare the waiting test itself with 0, as in memory.
    sql << "(ConfirmationState = 2)";
    // The parentheses around the waiting test matter for the ordering operators: SQLite binds <
    // tighter than =, so without them 2 < 0 would be evaluated first.
    CompareHelper::AppendOperator(sql, op);
    sql << "0";
  }
}

bool BinaryTimeStampExpression::Compare(int16_t op, const uint64_t& value, const MvEventEntity* e,
                                        const IMvEventFilterItem*) const {
  uint64_t t;
  switch (m_timeStampType) {
    case MvTimeRaised: t = e->timeRaised; break;
    case MvTimeConfirmed: t = e->timeConfirmed; break;
    // A disposal time takes precedence over the cleared time, and 0 means not set: disposed 700
    // and cleared 500 compare as 700, disposed 0 and cleared 500 as 500.
    case MvTimeCleared: t = e->timeDisposed != 0 ? e->timeDisposed : e->timeCleared; break;
    default: return false;
  }
  return CompareField(op, value, t);
}
void BinaryTimeStampExpression::CreateWhereClause(std::stringstream& sql) const {
  // kColumn is empty for this kind because the column depends on m_timeStampType, so the name is
  // chosen here.
  sql << (m_timeStampType == MvTimeCleared     ? "TimeCleared"
          : m_timeStampType == MvTimeConfirmed ? "TimeConfirmed"
                                               : "TimeRaised");
  AppendCondition(sql, m_operator, m_value);
}
void BinaryTimeStampExpression::OnSerialize(IMvStreamWriter* writer) const {
  // The base class calls this between the constant and the operator, and the reader expects the
  // members in that same order.
  writer->Key("types");
  writer->Value(static_cast<int16_t>(m_timeStampType));
}
void BinaryTimeStampExpression::OnSerialize(IMvStreamReader* reader) {
  // Moves from the constant to the next key. If that is not "types", it stays current, so the base
  // class can still recognise it as "operator".
  reader->ReadKey();
  if (reader->IsKey("types")) {
    int16_t t;
    if (reader->Value(t)) m_timeStampType = static_cast<uint16_t>(t);
    // The base class tests for "operator" without advancing, so the key behind "types" must be
    // read here, even when the type did not convert.
    reader->ReadKey();
  }
}

bool BinaryJsonAttributeExpression::Compare(int16_t op, const std::string& value,
                                            const MvEventEntity* e,
                                            const IMvEventFilterItem* values) const {
  std::string s = JsonAttribute(e, values);
  // An empty attribute skips the extraction and stays empty, so it still counts as null whatever
  // the path.
  if (!s.empty() && !m_path.empty()) s = ExtractJson(s);
  return CompareField(op, value, s);
}
void BinaryJsonAttributeExpression::CreateWhereClause(std::stringstream& sql) const {
  if (m_path.empty()) {
    sql << "jsonAttribute";
  } else {
    sql << "json_extract(jsonAttribute,";
    // Path "/items/0" gives json_extract(jsonAttribute,'$.items[0]'). Passing the path through
    // AppendLiteral doubles a single quote in it, which would otherwise end the literal.
    CompareHelper::AppendLiteral(sql, "$" + ConvertPath(m_path));
    sql << ") ";
  }
  AppendCondition(sql, m_operator, m_value);
}
void BinaryJsonAttributeExpression::OnSerialize(IMvStreamWriter* writer) const {
  // An empty path is left out of the stream; the reader treats the member as optional and a newly
  // created item then keeps its empty path.
  if (m_path.empty()) return;
  writer->Key("path");
  writer->Value(m_path.c_str());
}
void BinaryJsonAttributeExpression::OnSerialize(IMvStreamReader* reader) {
  reader->ReadKey();
  // Same key handling as for the time stamp: an absent "path" leaves the current key for the base
  // class.
  if (reader->IsKey("path")) {
    reader->Value(m_path);
    reader->ReadKey();
  }
}
std::string BinaryJsonAttributeExpression::ExtractJson(const std::string& json) const {
  // Iterative parsing: a deeply nested attribute costs heap, not stack.
  MvJsonDocument doc(nullptr, 1024, nullptr);
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  // Text that does not parse is treated as a JSON null, in which a path with at least one segment
  // finds nothing.
  if (doc.HasParseError()) doc.SetNull();
  rapidjson::Pointer pointer(m_path.data(), m_path.size());
  // A path that is no valid JSON Pointer, such as "name" without its leading slash, selects the
  // whole document.
  const rapidjson::Value* v = pointer.IsValid() ? pointer.Get(doc) : &doc;
  // A path that leads nowhere gives empty text, so the is-null test matches it.
  if (v == nullptr) return std::string();
  // A string is returned without its quotes, so it compares directly with the item's constant.
  // Other values are written as JSON text: the number 5 becomes "5" and an object its serialized
  // form.
  if (v->IsString()) return std::string(v->GetString());
  MvJsonStringBuffer sb;
  MvJsonWriter<MvJsonStringBuffer> w(sb);
  if (!v->Accept(w)) return std::string();
  return std::string(sb.GetString(), sb.GetSize());
}

}  // namespace MvEventLoggerCommon

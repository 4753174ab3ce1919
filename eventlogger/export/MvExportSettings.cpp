// Reading the export settings from a request and building their SELECT.
#include "eventlogger/export/MvExportSettings.h"

#include <sstream>

namespace MvEventLoggerCommon {

namespace {

// Indexed by the field number itself, 0 to 12, so the order is fixed by the numbering that
// requests use; a new entry also needs the bound in DefaultFieldHeader raised.
const char* const kHeaders[] = {
    "Id",         "Severity Level", "Event Class",    "Event Class Name", "Event Id",
    "Event Text", "Time Raised",    "Time Confirmed", "Time Cleared",     "Source Name",
    "Source Id",  "Source Guid",    "Json Attribute"};
// Indexed by field number minus one: field 1 sorts by Severity, field 12 by JsonAttribute. Fields
// 3 and 5 both sort by UniqueId.
const char* const kSortColumns[] = {"Severity",   "EventClass", "UniqueId",      "EventId",
                                    "UniqueId",   "TimeRaised", "TimeConfirmed", "TimeCleared",
                                    "SourceName", "SourceId",   "SourceGuid",    "JsonAttribute"};

// Reads the next member of an object read by position; its key text is not examined.
template <class T>
bool Member(IMvStreamReader* reader, T& value) {
  return reader->ReadKey() && reader->Value(value);
}

}  // namespace

const char* DefaultFieldHeader(uint16_t field) {
  return field <= 12 ? kHeaders[field] : "Unknown field";
}

const char* SortColumn(uint16_t field) {
  // Field 0 wraps to 65535 here, so the one bound check sends it to UniqueId together with numbers
  // above 12. The request's number only picks one of these literals; none of its text enters the
  // ORDER BY.
  uint16_t index = static_cast<uint16_t>(field - 1);
  return index <= 11 ? kSortColumns[index] : "UniqueId";
}

// Members are taken by position, field first and then direction; one that cannot be read leaves
// the value already set.
bool MvEventSorting::Serialize(IMvStreamReader* reader) {
  if (!reader->StartObject()) return false;
  uint16_t f = field, d = direction;
  if (Member(reader, f)) field = f;
  if (Member(reader, d)) direction = d;
  return reader->ReadUntilEndObject();
}

bool MvEventsLimit::Serialize(IMvStreamReader* reader) {
  if (!reader->StartObject()) return false;
  uint16_t t = type;
  int32_t c = count, o = offset;
  if (Member(reader, t)) type = t;
  if (Member(reader, c)) count = c;
  if (Member(reader, o)) offset = o;
  // Computed from the values in force after reading, so an offset alone activates the limit, while
  // a type with count 0 and offset 0 does not.
  active = count > 0 || offset > 0;
  return reader->ReadUntilEndObject();
}

}  // namespace MvEventLoggerCommon

namespace MvEventLoggerUm {

using namespace MvEventLoggerCommon;

// The reference taken here is held for the holder's whole life and given back in the destructor.
MvEventFilterHolder::MvEventFilterHolder() : m_filter(new MvEventFilter()) { m_filter->MvAddRef(); }

MvEventFilterHolder::~MvEventFilterHolder() { m_filter->MvRelease(); }

bool MvEventFilterHolder::Serialize(IMvStreamReader* reader) { return m_filter->Serialize(reader); }

std::string MvEventFilterHolder::Condition() const {
  std::stringstream sql;
  if (m_filter->Root() != nullptr) m_filter->Root()->CreateWhereClause(sql);
  return sql.str();
}

// For a "last N" limit the text closes a parenthesis that the caller must have opened; CreateQuery
// tests the same condition to do so.
void AppendOrderAndLimit(std::string& sql, const MvEventSorting& sorting,
                         const MvEventsLimit& limit) {
  bool lastN = limit.active && limit.type == LimitLast;
  // Direction 0 is descending. The last rows are fetched by reversing the order, cutting, and
  // sorting back: direction 1 with the last 10 gives DESC LIMIT 10 inside and ASC outside.
  bool innerDescending = (sorting.direction == 0) != lastN;
  sql += " ORDER BY ";
  sql += SortColumn(sorting.field);
  sql += innerDescending ? " DESC" : " ASC";
  if (limit.active) {
    sql += " LIMIT ";
    // Count 0 with offset 20 gives LIMIT -1 OFFSET 20.
    sql += std::to_string(limit.count > 0 ? limit.count : -1);
    if (limit.offset > 0) {
      sql += " OFFSET ";
      sql += std::to_string(limit.offset);
    }
  }
  if (lastN) {
    sql += ") ORDER BY ";
    sql += SortColumn(sorting.field);
    sql += sorting.direction != 0 ? " ASC" : " DESC";
  }
}

MvExportSettings::MvExportSettings() {
  languages.emplace_back(1033, "");
  // The order here is the default column order, not the numeric one; a "fields" array in the
  // request replaces the whole list.
  for (uint16_t f : {0, 1, 2, 3, 4, 5, 9, 10, 11, 6, 8, 7, 12})
    fields.emplace_back(f, DefaultFieldHeader(f), "");
}

bool MvExportSettings::Serialize(IMvStreamReader* reader) {
  if (reader == nullptr) return false;
  // A refused filter fails the request rather than selecting every event.
  bool ok = reader->StartObject();
  while (reader->ReadKey()) {
    if (reader->IsKey("delimiter")) {
      std::string v;
      if (reader->Value(v)) csv.delimiter = v;
    } else if (reader->IsKey("withHeader")) {
      bool v;
      if (reader->Value(v)) csv.withHeader = v ? 1 : 0;
    } else if (reader->IsKey("locale")) {
      int32_t v;
      if (reader->Value(v)) csv.lcid = v;
    } else if (reader->IsKey("format")) {
      uint16_t v;
      if (reader->Value(v)) format = v;
    } else if (reader->IsKey("timeFormat")) {
      ReadTimeFormat(reader);
    } else if (reader->IsKey("languages")) {
      ReadLanguages(reader);
    } else if (reader->IsKey("fields")) {
      ReadFields(reader);
    } else if (reader->IsKey("sorting")) {
      sorting.Serialize(reader);
    } else if (reader->IsKey("limit")) {
      limit.Serialize(reader);
    } else if (reader->IsKey("filter")) {
      // The filter is read before `ok` is tested, so an earlier failure does not leave its value
      // unread.
      ok = filter.Serialize(reader) && ok;
    } else {
      reader->SkipValue();
    }
  }
  reader->EndObject();
  return ok && !reader->HasError();
}

void MvExportSettings::ReadTimeFormat(IMvStreamReader* reader) {
  timeFormat.reset();
  if (!reader->StartObject()) return;
  TimeFormat tf;
  uint16_t kind = 0, local = 0, digits = 0;
  bool haveKind = Member(reader, kind);
  if (Member(reader, local)) tf.local = local;
  // The digits arrive unsigned and regain their sign here: 65535 becomes -1, the automatic
  // setting.
  if (Member(reader, digits)) tf.digits = static_cast<int16_t>(digits);
  if (reader->IsNextKey("langId")) {
    int32_t v;
    if (reader->Value(v)) tf.lcid = v;
    // The pattern is looked for only after a langId; without one it is passed over with the rest
    // of the object.
    if (reader->IsNextKey("formatString")) {
      std::string p;
      if (reader->Value(p)) tf.pattern = p;
    }
  }
  reader->ReadUntilEndObject();
  // Without a kind the other members are discarded and timeFormat stays empty, which gives time
  // cells their default form.
  if (haveKind) {
    tf.kind = kind;
    timeFormat = tf;
  }
}

void MvExportSettings::ReadLanguages(IMvStreamReader* reader) {
  languages.clear();
  if (!reader->StartArray()) return;
  while (reader->StartObject()) {
    int32_t lcid = 0;
    std::string text;
    Member(reader, lcid);
    // An entry without a readable text is dropped, and since the default was cleared first, the
    // list can end up empty.
    if (Member(reader, text)) languages.emplace_back(lcid, text);
    reader->ReadUntilEndObject();
  }
  reader->EndArray();
}

void MvExportSettings::ReadFields(IMvStreamReader* reader) {
  fields.clear();
  if (!reader->StartArray()) return;
  while (reader->StartObject()) {
    int16_t id = 0;
    Member(reader, id);
    // A negative id becomes a large number, -1 turning into 65535, and gets the header "Unknown
    // field"; an unreadable id stays 0 and means "Id".
    uint16_t field = static_cast<uint16_t>(id);
    std::string header = DefaultFieldHeader(field), path;
    if (reader->IsNextKey("header")) {
      reader->Value(header);
      if (reader->IsNextKey("path")) reader->Value(path);
    } else if (reader->IsKey("path")) {
      reader->Value(path);
    }
    fields.emplace_back(field, header.c_str(), path.c_str());
    reader->ReadUntilEndObject();
  }
  reader->EndArray();
}

std::string MvExportSettings::CreateQuery() const { return CreateQuery("*"); }

// With a "last N" limit the outer ORDER BY sees only the inner result, so `columns` must then
// include the sort column.
std::string MvExportSettings::CreateQuery(const std::string& columns) const {
  bool lastN = limit.active && limit.type == LimitLast;
  std::string sql;
  if (lastN) sql += "SELECT * FROM (";
  sql += "SELECT ";
  sql += columns;
  sql += ' ';
  sql += "FROM ExportView";
  if (filter.HasRoot()) {
    sql += " WHERE ";
    sql += filter.Condition();
  }
  AppendOrderAndLimit(sql, sorting, limit);
  return sql;
}

}  // namespace MvEventLoggerUm

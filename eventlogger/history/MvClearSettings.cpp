// Reading the clear settings from a request and building their DELETE script.
#include "eventlogger/history/MvClearSettings.h"

namespace MvEventLoggerUm {

using namespace MvEventLoggerCommon;

// Ends both scripts: removes the texts, names, causes and details no remaining entity needs. The
// texts of a class or event stay while an entity of it remains; those of a class also while a
// remaining event refers to it (an event-reference argument shows them).
#define MV_CLEAR_ORPHANED_TEXTS                                                                 \
  "DELETE FROM [EventTexts] WHERE EventId NOT IN (SELECT EventId FROM [Entities] WHERE "        \
  "Entities.EventClass = EventTexts.EventClass AND Entities.EventId = EventTexts.EventId) "     \
  "AND EventTexts.EventClass NOT IN (SELECT EventClass FROM [ReferencedEventClasses]);"         \
  "DELETE FROM [EventClassNames] WHERE EventClass NOT IN (SELECT EventClass FROM [Entities] "   \
  "UNION SELECT EventClass FROM [ReferencedEventClasses]); DELETE FROM [CauseRemedy] WHERE "    \
  "EventId NOT IN (SELECT EventId FROM [Entities] WHERE Entities.EventClass = "                 \
  "CauseRemedy.EventClass) AND CauseRemedy.EventClass NOT IN (SELECT EventClass FROM "          \
  "[ReferencedEventClasses]); DELETE FROM [EventDetails] WHERE EventId NOT IN (SELECT EventId " \
  "FROM [Entities] WHERE Entities.EventClass = EventDetails.EventClass) AND "                   \
  "EventDetails.EventClass NOT IN (SELECT EventClass FROM [ReferencedEventClasses]); DELETE "   \
  "FROM [EventClassDetails] WHERE EventClass NOT IN (SELECT EventClass FROM [Entities] UNION "  \
  "SELECT EventClass FROM [ReferencedEventClasses]);"

const char* const MvClearSettings::kClearAll =
    "DELETE FROM Entities WHERE Id NOT IN (SELECT EntityId FROM AlarmState WHERE "
    "AlarmState.IsActive = 1); " MV_CLEAR_ORPHANED_TEXTS;

const char* const MvClearSettings::kTail = ");" MV_CLEAR_ORPHANED_TEXTS;

#undef MV_CLEAR_ORPHANED_TEXTS

uint32_t MvClearSettings::MvAddRef() { return InterlockedIncrement(&refCount); }

uint32_t MvClearSettings::MvRelease() { return InterlockedDecrement(&refCount); }

int32_t MvClearSettings::MvQueryInterface(const _GUID& iid, void** out) {
  if (out == nullptr) return MV_E_POINTER;
  *out = nullptr;
  if (!GuidEquals(iid, IID_IMvUnknown)) return MV_E_NOINTERFACE;
  *out = static_cast<IMvUnknown*>(this);
  MvAddRef();
  return MV_S_OK;
}

bool MvClearSettings::Serialize(IMvStreamReader* reader) {
  if (reader == nullptr) return false;
  // Keys in any order: a filter or limit that were lost for want of an earlier key would widen
  // the clear to every logged event.
  // A filter that was refused fails the whole request: without it the clear would widen.
  bool ok = reader->StartObject();
  while (reader->ReadKey()) {
    if (reader->IsKey("sorting"))
      sorting.Serialize(reader);
    else if (reader->IsKey("limit"))
      limit.Serialize(reader);
    else if (reader->IsKey("filter"))
      ok = filter.Serialize(reader) && ok;
    else
      reader->SkipValue();
  }
  reader->EndObject();
  return ok && !reader->HasError();
}

std::string MvClearSettings::CreateQuery() const {
  if (!limit.active && !filter.HasRoot()) return kClearAll;
  bool lastN = limit.active && limit.type == LimitLast;
  const char* col = SortColumn(sorting.field);
  std::string sql = "DELETE FROM Entities WHERE Id IN (";
  if (lastN) sql += "SELECT EntityId FROM (";
  sql += "SELECT EntityId";
  if (lastN) {
    sql += ", ";
    sql += col;
  }
  sql += " FROM ExportView";
  sql += " WHERE COALESCE(IsActive, 0) != 1 ";
  if (filter.HasRoot()) {
    sql += "AND (";
    sql += filter.Condition();
    sql += ") ";
  }
  AppendOrderAndLimit(sql, sorting, limit);
  sql += kTail;
  return sql;
}

}  // namespace MvEventLoggerUm

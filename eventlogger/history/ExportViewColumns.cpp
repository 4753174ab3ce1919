// Which ExportView columns an export selects (see ExportViewColumns.h).
#include "eventlogger/history/ExportViewColumns.h"

#include <cstring>

namespace MvEventLoggerUm {

namespace {

// Turns the fields of export settings into a column list for a query and records where each column
// lands in a result row. The constructor hands the needed columns to Add in field order and the
// sort column last; Add extends list and positions together. The names must keep the order of
// ExportViewColumn, whose values index them.
const char* const kNames[ExportViewColumnCount] = {
    "EntityId",      "Type",          "EventClass",      "EventId",        "ObjectId",
    "UniqueId",      "Severity",      "IsActive",        "IsRaised",       "ConfirmationState",
    "TimeRaised",    "TimeCleared",   "TimeConfirmed",   "JsonAttribute",  "SourceId",
    "SourceName",    "SourceGuid",    "ArgCount",        "ArgTypesLength", "ArgTypesBuffer",
    "ArgDataLength", "ArgDataBuffer", "LastTimeRaisedId"};

}  // namespace

ExportColumns::ExportColumns(const MvExportSettings& settings, bool texts) {
  // Must come before the first Add, which takes -1 as "not selected yet".
  m_position.fill(-1);
  using namespace MvEventLoggerCommon;
  for (const FieldSettings& f : settings.fields) {
    switch (f.field) {
      case FieldId: Add(ColUniqueId); break;
      case FieldSeverityLevel: Add(ColSeverity); break;
      case FieldEventClass: Add(ColEventClass); break;
      case FieldEventClassName:
        if (texts) Add(ColEventClass);
        break;
      case FieldEventId: Add(ColEventId); break;
      case FieldEventText:
        if (texts)
          for (ExportViewColumn c :
               {ColEventClass, ColEventId, ColObjectId, ColArgCount, ColArgTypesLength,
                ColArgTypesBuffer, ColArgDataLength, ColArgDataBuffer})
            Add(c);
        break;
      case FieldTimeRaised: Add(ColTimeRaised); break;
      case FieldTimeConfirmed: Add(ColTimeConfirmed); break;
      case FieldTimeCleared: Add(ColTimeCleared); break;
      case FieldSourceName: Add(ColSourceName); break;
      case FieldSourceId: Add(ColSourceId); break;
      case FieldSourceGuid: Add(ColSourceGuid); break;
      case FieldJsonAttribute: Add(ColJsonAttribute); break;
      default: break;
    }
  }
  // The outer ORDER BY of a "last rows" query sorts the selected columns: the sort column must
  // be one of them.
  const char* sort = SortColumn(settings.sorting.field);
  // The sort column is known only by name, so its index is searched; a name not in the table adds
  // nothing.
  for (int c = 0; c < ExportViewColumnCount; ++c)
    if (std::strcmp(kNames[c], sort) == 0) Add(static_cast<ExportViewColumn>(c));
}

void ExportColumns::Add(ExportViewColumn column) {
  // A column is listed once, at its first use: EventClass followed by the event text gives
  // EventClass 0, EventId 1, ObjectId 2, and the text's own EventClass is skipped.
  if (m_position[column] >= 0) return;
  m_position[column] = m_count++;
  if (!m_list.empty()) m_list += ", ";
  m_list += kNames[column];
}

}  // namespace MvEventLoggerUm

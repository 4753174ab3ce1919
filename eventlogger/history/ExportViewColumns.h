// The columns of the history database's ExportView by the index at which SELECT * hands them
// out, and the choice of the columns an export actually reads. An export asks SQLite only for the
// columns its fields need (plus the sort column): the view computes several columns per row with
// correlated subqueries and JSON lookups, and a column nobody reads would be paid for on every
// row all the same.
#pragma once

#include <array>
#include <string>

#include "eventlogger/export/MvExportSettings.h"

namespace MvEventLoggerUm {

enum ExportViewColumn : int {
  ColEntityId,
  ColType,
  ColEventClass,
  ColEventId,
  ColObjectId,
  ColUniqueId,
  ColSeverity,
  ColIsActive,
  ColIsRaised,
  ColConfirmationState,
  ColTimeRaised,
  ColTimeCleared,
  ColTimeConfirmed,
  ColJsonAttribute,
  ColSourceId,
  ColSourceName,
  ColSourceGuid,
  ColArgCount,
  ColArgTypesLength,
  ColArgTypesBuffer,
  ColArgDataLength,
  ColArgDataBuffer,
  ColLastTimeRaisedId,
  ExportViewColumnCount
};

// The ExportView columns that the fields of export settings read, in the order of first use
// and followed by the sort column, and where each of them stands in a row of that selection.
class ExportColumns {
 public:
  // `texts`: the texts of fields 3 and 5 are formatted (a formatter is there), so their columns
  // are read.
  ExportColumns(const MvExportSettings& settings, bool texts);
  // The comma-separated column list for MvExportSettings::CreateQuery.
  const std::string& List() const { return m_list; }
  // The position of a column in the row; -1 when it is not selected.
  int operator[](ExportViewColumn column) const { return m_position[column]; }

 private:
  void Add(ExportViewColumn column);
  std::string m_list;
  std::array<int, ExportViewColumnCount> m_position;
  int m_count = 0;
};

}  // namespace MvEventLoggerUm

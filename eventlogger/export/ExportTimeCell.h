// The cell of a time column (Time Raised, Time Confirmed, Time Cleared) of a CSV export, in the
// time format of the export settings: no cell for the time 0, otherwise a text, an OLE
// Automation date or the raw value.
#pragma once

#include "eventlogger/export/IMvExportSerializer.h"
#include "eventlogger/export/MvExportSettings.h"

namespace MvEventLoggerUm {

void SerializeFiletime(MvEventLoggerCommon::IMvExportSerializer& csv, const char* column,
                       int64_t time, const MvExportSettings& settings);

}  // namespace MvEventLoggerUm

// The layout of the history database "LoggedEvents.db", user version 7: the schema script, the
// category table and the statements that upgrade databases of versions 2 to 6.
#pragma once

#include <cstdint>

namespace MvEventLoggerUm::HistorySchema {

constexpr int32_t kVersion = 7;

// Every statement carries IF NOT EXISTS: the script may run on a complete database.
extern const char* const kSchemaScript;
extern const char* const kCreateCategory;
extern const char* const kFillCategory;
extern const char* const kCategoryTexts[5];

}  // namespace MvEventLoggerUm::HistorySchema

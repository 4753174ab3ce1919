// Settings of the history requests of clients: what an export writes (columns, languages, time
// format, CSV form), which rows an export or read selects (sorting, limit, filter), and the SELECT
// over the history database's ExportView that they turn into. The clear request's settings share
// sorting, limit and filter (MvClearSettings.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eventlogger/export/IMvExportSerializer.h"
#include "eventlogger/filters/MvEventFilter.h"
#include "eventlogger/streams/MvStreamInterfaces.h"

namespace MvEventLoggerCommon {

// The columns an export can carry.
enum MvEventField : uint16_t {
  FieldId = 0,
  FieldSeverityLevel = 1,
  FieldEventClass = 2,
  FieldEventClassName = 3,
  FieldEventId = 4,
  FieldEventText = 5,
  FieldTimeRaised = 6,
  FieldTimeConfirmed = 7,
  FieldTimeCleared = 8,
  FieldSourceName = 9,
  FieldSourceId = 10,
  FieldSourceGuid = 11,
  FieldJsonAttribute = 12,
};

// 1 takes the last rows of the sorted list, any other value the first rows.
enum MvEventLimitType : uint16_t { LimitFirst = 0, LimitLast = 1 };

// The default header of a field; "Unknown field" above 12.
const char* DefaultFieldHeader(uint16_t field);
// The ExportView column a field sorts by.
const char* SortColumn(uint16_t field);

class MvEventSorting {
 public:
  MvEventSorting(uint16_t f = 0, uint16_t d = 0) : field(f), direction(d) {}
  virtual ~MvEventSorting() = default;
  bool Serialize(IMvStreamReader* reader);
  uint16_t field;
  uint16_t direction;  // 0 descending, any other value ascending
};

class MvEventsLimit {
 public:
  virtual ~MvEventsLimit() = default;
  void Set(uint16_t t, int32_t c, int32_t o) {
    type = t;
    count = c;
    offset = o;
    active = c > 0 || o > 0;
  }
  bool Serialize(IMvStreamReader* reader);
  uint16_t type = 0;
  int32_t count = 0;
  int32_t offset = 0;
  bool active = false;
};

}  // namespace MvEventLoggerCommon

namespace MvEventLoggerUm {

using MvEventLoggerCommon::MvEventsLimit;
using MvEventLoggerCommon::MvEventSorting;

struct FieldSettings {
  FieldSettings(uint16_t f, const char* h, const char* p) : field(f), header(h), path(p) {}
  uint16_t field;
  std::string header;  // the CSV column name
  std::string path;    // JSON pointer into the JSON attribute (field 12 only)
};

// Holder of a request's filter: at most one root item, none meaning no condition.
class MvEventFilterHolder {
 public:
  MvEventFilterHolder();
  ~MvEventFilterHolder();
  MvEventFilterHolder(const MvEventFilterHolder&) = delete;
  MvEventFilterHolder& operator=(const MvEventFilterHolder&) = delete;
  // Replaces the root by the item read.
  bool Serialize(MvEventLoggerCommon::IMvStreamReader* reader);
  MvEventLoggerCommon::MvEventFilter& Filter() { return *m_filter; }
  // The root's SQL condition; empty without a root.
  bool HasRoot() const { return m_filter->Root() != nullptr; }
  std::string Condition() const;

 private:
  MvEventLoggerCommon::MvEventFilter* m_filter;
};

// Appends the ORDER BY, LIMIT and OFFSET parts that the SELECT and the DELETE share.
void AppendOrderAndLimit(std::string& sql, const MvEventSorting& sorting,
                         const MvEventsLimit& limit);

class MvExportSettings {
 public:
  struct TimeFormat {
    uint16_t kind = 0;
    uint16_t local = 0;  // 0 UTC, otherwise local time
    int16_t digits = 0;  // -1: as many as needed
    int32_t lcid = 0;
    std::string pattern;
  };

  MvExportSettings();
  virtual ~MvExportSettings() = default;

  bool Serialize(MvEventLoggerCommon::IMvStreamReader* reader);
  void SetLimit(MvEventLoggerCommon::MvEventLimitType type, int32_t count, int32_t offset) {
    limit.Set(type, count, offset);
  }
  std::string CreateQuery() const;
  // The same SELECT over only the named ExportView columns, `columns` being a comma-separated
  // list that holds the sort column: the rows and their order are those of CreateQuery, and
  // SQLite computes no column (a correlated subquery, a JSON lookup) that nobody reads.
  std::string CreateQuery(const std::string& columns) const;

  uint16_t format = 0;
  MvEventLoggerCommon::MvCsvExportSettings csv;
  MvEventSorting sorting{0, 0};
  MvEventsLimit limit;
  std::optional<TimeFormat> timeFormat;
  std::vector<std::pair<int32_t, std::string>> languages;
  std::vector<FieldSettings> fields;
  MvEventFilterHolder filter;

 private:
  void ReadTimeFormat(MvEventLoggerCommon::IMvStreamReader* reader);
  void ReadLanguages(MvEventLoggerCommon::IMvStreamReader* reader);
  void ReadFields(MvEventLoggerCommon::IMvStreamReader* reader);
};

}  // namespace MvEventLoggerUm

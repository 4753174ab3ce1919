// The cell of a time column (Time Raised, Time Confirmed, Time Cleared) of a CSV export, in the
// time format of the export settings: no cell for the time 0, otherwise a text, an OLE
// Automation date or the raw value.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "eventlogger/export/IMvExportSerializer.h"
#include "eventlogger/export/MvExportSettings.h"

namespace MvEventLoggerUm {

void SerializeFiletime(MvEventLoggerCommon::IMvExportSerializer& csv, const char* column,
                       int64_t time, const MvExportSettings& settings);

// The time cells of one export, the same as SerializeFiletime makes them. An export writes its
// rows a thousand to a second: in the formats whose text is that of the whole second with a fixed
// number of sub-second digits at a fixed place (the default form, ISO 8601, IEC date and time,
// the form of a language), each time column keeps the text of its last second split at that
// place, and a time in the same second only puts in its digits.
class ExportTimeCells {
 public:
  // The settings must outlive the object.
  explicit ExportTimeCells(const MvExportSettings& settings);
  // Adds the cell of `time`; `slot` (0 to 2) tells the time columns apart.
  void Add(MvEventLoggerCommon::IMvExportSerializer& csv, const char* column, int64_t time,
           unsigned slot);

 private:
  struct Second {
    bool known = false;
    uint64_t seconds = 0;
    bool split = false;  // the text is head, the digits, tail
    std::string head, tail;
  };
  size_t Text(uint64_t time, uint64_t digits, char* out) const;
  void Fraction(uint64_t time, std::string& out) const;
  void Learn(Second& s, uint64_t time);

  const MvExportSettings& m_settings;
  bool m_split = false;  // the format is one of those kept by second
  uint16_t m_kind = 4;
  bool m_utc = false;
  int32_t m_lcid = 0;
  size_t m_digits = 0;
  Second m_seconds[3];
  std::string m_text;
};

}  // namespace MvEventLoggerUm

// Time cells of the CSV export.
#include "eventlogger/export/ExportTimeCell.h"

#include "eventlogger/texts/TimeConversions.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::TimeConversions;

void SerializeFiletime(MvEventLoggerCommon::IMvExportSerializer& csv, const char* column,
                       int64_t time, const MvExportSettings& settings) {
  if (time == 0) return;
  uint64_t t = static_cast<uint64_t>(time);
  char text[256];
  if (!settings.timeFormat) {
    TimeConversions::FiletimeToLocalizedTime(t, false, 3, 0, text, sizeof text);
    csv.AddValue(column, text);
    return;
  }
  const MvExportSettings::TimeFormat& tf = *settings.timeFormat;
  bool utc = tf.local == 0;
  // Widened with its sign: -1 means automatic, other negative values write 9 digits.
  uint64_t digits = static_cast<uint64_t>(int64_t{tf.digits});
  switch (tf.kind) {
    case 1:
      TimeConversions::FiletimeToIso8601(t, utc, digits, text, sizeof text);
      csv.AddValue(column, text);
      break;
    case 2:
      TimeConversions::FiletimeToIecDateAndTime(t, utc, digits, text, sizeof text);
      csv.AddValue(column, text);
      break;
    case 3: csv.AddValue(column, TimeConversions::FiletimeToOleDate(t)); break;
    case 4:
      TimeConversions::FiletimeToLocalizedTime(t, utc, digits, tf.lcid, text, sizeof text);
      csv.AddValue(column, text);
      break;
    case 5: {
      std::string pattern = tf.pattern;
      TimeConversions::EmplaceDecimal(t, pattern, digits);
      std::string out = TimeConversions::FormatFileTime(t, utc, tf.lcid, pattern);
      if (out.size() > 255) out.resize(255);
      csv.AddValue(column, out.c_str());
      break;
    }
    default: csv.AddValue(column, time); break;
  }
}

}  // namespace MvEventLoggerUm

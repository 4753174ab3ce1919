// Time columns of the CSV export: each time format of the export settings, in UTC (TZ=UTC).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "eventlogger/export/CsvSerializer.h"
#include "eventlogger/export/ExportTimeCell.h"

using namespace MvEventLoggerUm;

namespace {

std::string Cell(const char* timeFormat, int64_t time) {
  MvExportSettings s;
  if (timeFormat != nullptr) {
    MvExportSettings::TimeFormat tf;
    std::istringstream in(timeFormat);
    int kind, local, digits;
    in >> kind >> local >> digits;
    tf.kind = static_cast<uint16_t>(kind);
    tf.local = static_cast<uint16_t>(local);
    tf.digits = static_cast<int16_t>(digits);
    std::getline(in >> std::ws, tf.pattern);
    s.timeFormat = tf;
  }
  MvEventLoggerCommon::MvCsvExportSettings cs;
  cs.withHeader = 0;
  CsvSerializer csv(cs);
  csv.StartRow();
  csv.AddValue("Id", 1);
  SerializeFiletime(csv, "Time", time, s);
  csv.EndRow();
  std::ostringstream out;
  csv.Serialize(out);
  std::string row = out.str();
  return row.substr(2, row.size() - 3);  // after "1;", without the LF
}

TEST(ExportTimeCell, EachFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  constexpr int64_t t = 133000000001234567;
  struct Case {
    const char* format;
    int64_t time;
    const char* cell;
  } cases[] = {
      {nullptr, t, "\"06/18/22 04:26:40.123\""},
      {"1 0 3", 0, ""},  // no cell for the time 0: the column never enters the header
      {"1 0 3", t, "\"2022-06-18T04:26:40.123Z\""},
      {"1 0 -1", t, "\"2022-06-18T04:26:40.1234567Z\""},
      {"1 0 -7", t, "\"2022-06-18T04:26:40.123456700Z\""},
      {"2 0 3", t, "\"DT#2022-06-18-04:26:40.123\""},
      {"3 0 0", t, "44730.18518661409"},
      {"3 0 0", 116444736000000000, "25569"},
      {"4 0 0", t, "\"06/18/22 04:26:40\""},
      {"5 0 3 %d.%m.%Y %H:%M:%S.%f", t, "\"18.06.2022 04:26:40.123\""},
      {"9 0 0", t, "133000000001234567"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Cell(c.format, c.time), c.cell) << (c.format ? c.format : "none");
}

}  // namespace

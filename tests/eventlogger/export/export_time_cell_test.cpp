// Time columns of the CSV export: each time format of the export settings, in UTC (TZ=UTC), and
// the cells an export makes second by second, which must be those of the plain conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "eventlogger/export/CsvSerializer.h"
#include "eventlogger/export/ExportTimeCell.h"

using namespace MvEventLoggerUm;

namespace {

// One string holds "kind local digits pattern", so a case fits in one literal. A null string
// leaves s.timeFormat as MvExportSettings made it, which is the case without a format.
void SetTimeFormat(MvExportSettings& s, const char* timeFormat) {
  if (timeFormat != nullptr) {
    MvExportSettings::TimeFormat tf;
    std::istringstream in(timeFormat);
    int kind, local, digits;
    in >> kind >> local >> digits;
    tf.kind = static_cast<uint16_t>(kind);
    tf.local = static_cast<uint16_t>(local);
    tf.digits = static_cast<int16_t>(digits);
    // getline takes the rest of the string because a pattern may hold blanks. When nothing follows
    // the digits, nothing is extracted and pattern keeps its initial value.
    std::getline(in >> std::ws, tf.pattern);
    s.timeFormat = tf;
  }
}

std::string Cell(const char* timeFormat, int64_t time) {
  MvExportSettings s;
  SetTimeFormat(s, timeFormat);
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
  // If the row is just "1" and LF, start 2 equals its size, which substr accepts, and the result
  // is empty.
  return row.substr(2, row.size() - 3);  // after "1;", without the LF
}

TEST(ExportTimeCell, EachFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Counted in 100 ns steps since 1601, so the last seven digits are the fraction .1234567, which
  // three digits cut to .123. As a day number the time of day is 16000.1234567 s / 86400 =
  // 0.185186614.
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

TEST(ExportTimeCell, CellsKeptBySecondAreThoseOfThePlainConversion) {
  // Three columns of times that cross seconds, whole seconds included, in UTC and in a zone
  // whose clocks go forward meanwhile (2022-03-27 01:00 UTC in Berlin).
  constexpr int64_t start = 132928163950000000;  // 2022-03-27 00:59:55 UTC
  std::vector<int64_t> times;
  // Steps of 0.3337777 s give 30 times in ten seconds, about three to a second, with the clock
  // change after the first 15. The next loop returns to the start for three whole seconds.
  for (int64_t t = start; t < start + 10 * 10000000; t += 3337777) times.push_back(t);
  for (int64_t t = start; t < start + 3 * 10000000; t += 10000000) times.push_back(t);
  times.push_back(0);
  const char* formats[] = {nullptr,
                           "1 0 3",
                           "1 1 3",
                           "1 0 0",
                           "1 1 9",
                           "1 0 -1",
                           "2 0 3",
                           "2 1 7",
                           "3 0 0",
                           "4 1 3",
                           "4 0 0",
                           "4 1 -5",
                           "5 1 3 %H:%M:%S.%f",
                           "9 0 0"};
  for (const char* zone : {"UTC", "Europe/Berlin"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const char* format : formats) {
      MvExportSettings s;
      SetTimeFormat(s, format);
      // Made once the zone and format are set, and shared by all rows of this pass, so nothing
      // from another zone or format can reach its cells.
      ExportTimeCells cells(s);
      CsvSerializer kept, plain;
      for (size_t i = 0; i < times.size(); ++i) {
        kept.StartRow();
        plain.StartRow();
        for (unsigned slot = 0; slot < 3; ++slot) {
          // The shift by 7 puts the columns of a row in different seconds: row 0 takes offsets 0
          // s, 2.34 s and 4.67 s. The modulo wraps around, so times also run backwards.
          int64_t t = times[(i + slot * 7) % times.size()];
          std::string column = "T" + std::to_string(slot);
          cells.Add(kept, column.c_str(), t, slot);
          SerializeFiletime(plain, column.c_str(), t, s);
        }
        kept.EndRow();
        plain.EndRow();
      }
      std::string a, b;
      kept.Serialize(a);
      plain.Serialize(b);
      EXPECT_EQ(a, b) << zone << " " << (format ? format : "none");
    }
  }
  // The zone belongs to the whole process, so later tests would otherwise run in Berlin time.
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace

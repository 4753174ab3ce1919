// The CSV writer: column discovery, cell forms, quoting, header and delimiter choices, and a
// table read back by python3's csv module to the same rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "eventlogger/export/CsvSerializer.h"
#include "eventlogger/export/ExportLocale.h"
#include "tests/platform/TempDir.h"

using namespace MvEventLoggerUm;
using MvEventLoggerCommon::MvCsvExportSettings;

namespace {

std::string Write(CsvSerializer& csv) {
  std::ostringstream out;
  csv.Serialize(out);
  return out.str();
}

TEST(CsvWriter, ColumnsInOrderOfFirstUseAndMissingCells) {
  CsvSerializer csv;
  EXPECT_FALSE(csv.AddValue("A", int32_t{1}));  // no row open
  EXPECT_FALSE(csv.EndRow());
  ASSERT_TRUE(csv.StartRow());
  EXPECT_TRUE(csv.AddValue("A", int32_t{1}));
  EXPECT_TRUE(csv.AddValue("B", "x"));
  EXPECT_TRUE(csv.EndRow());
  csv.StartRow();
  csv.AddValue("B", "y");
  csv.AddValue("B", "z");  // the last value of a column wins
  csv.EndRow();
  csv.StartRow();
  csv.AddValue("C", true);
  csv.AddValue("A", int32_t{-3});
  csv.EndRow();
  csv.StartRow();  // discarded: never ended
  csv.AddValue("D", 1.0);
  // D entered the header with the discarded row, so the other rows write "" for it; a second
  // write gives the same table.
  EXPECT_EQ(Write(csv), Write(csv));
  EXPECT_EQ(Write(csv), "A;B;C;D\n1;\"x\";\"\";\"\"\n\"\";\"z\";\"\";\"\"\n-3;\"\";true;\"\"\n");
}

TEST(CsvWriter, CellForms) {
  CsvSerializer csv;
  csv.StartRow();
  csv.AddValue("i8", int8_t{-5});
  csv.AddValue("u8", uint8_t{65});
  csv.AddValue("i16", int16_t{-32768});
  csv.AddValue("u16", uint16_t{65535});
  csv.AddValue("i64", std::numeric_limits<int64_t>::min());
  csv.AddValue("u64", std::numeric_limits<uint64_t>::max());
  csv.AddValue("u32", uint32_t{4000000000u});
  csv.AddValue("f1", 0.1f);
  csv.AddValue("f2", 123456789.0f);
  csv.AddValue("d1", 1.0 / 3);
  csv.AddValue("d2", 1e20);
  csv.AddValue("d3", 1234567.5);
  csv.AddValue("b", false);
  csv.AddValue("empty", "");
  csv.AddValue("quote", "say \"hi\"; ok\r\nnext");
  csv.AddValue("g", _GUID{0x0123abcd, 0xbeef, 0x0a0b, {1, 2, 3, 4, 5, 6, 0xfe, 0xff}});
  csv.EndRow();
  std::string text = Write(csv);
  std::string rows = text.substr(text.find('\n') + 1);
  EXPECT_EQ(rows,
            "-5;65;-32768;65535;-9223372036854775808;18446744073709551615;4000000000;0.1;"
            "1.234568e+08;0.3333333333333333;1e+20;1234567.5;false;;\"say \"\"hi\"\"; ok\r\n"
            "next\";{0123ABCD-BEEF-0A0B-0102-03040506FEFF}\n");
}

TEST(CsvWriter, HeaderDelimiterAndLocalizedColumns) {
  struct Case {
    uint8_t withHeader;
    std::string delimiter;
    std::string expected;
  } cases[] = {
      {1, ", ", "Event Text(1031), Event Text(German)\n\"a\", \"b\"\n"},
      {0, ";", "\"a\";\"b\"\n"},
      {2, ";", "\"a\";\"b\"\n"},  // only 1 writes the header
  };
  for (const Case& c : cases) {
    MvCsvExportSettings s;
    s.withHeader = c.withHeader;
    s.delimiter = c.delimiter;
    CsvSerializer csv(s);
    csv.StartRow();
    EXPECT_TRUE(csv.AddValue("Event Text", 1031, "", "a"));
    EXPECT_TRUE(csv.AddValue("Event Text", 1031, "German", "b"));
    csv.EndRow();
    EXPECT_EQ(Write(csv), c.expected);
  }
  CsvSerializer empty;
  EXPECT_EQ(Write(empty), "\n");  // empty header: a lone LF
  empty.StartRow();
  empty.EndRow();
  EXPECT_EQ(Write(empty), "\n\n");
}

TEST(CsvWriter, GermanNumberNotation) {
  if (std::use_facet<std::numpunct<char>>(ExportLocale(1031)).decimal_point() != ',')
    GTEST_SKIP() << "the locale de_DE.UTF-8 is not available on this system";
  MvCsvExportSettings s;
  s.lcid = 1031;
  CsvSerializer csv(s);
  csv.StartRow();
  csv.AddValue("d", 1234567.5);
  csv.AddValue("n", int32_t{1234567});
  csv.EndRow();
  EXPECT_EQ(Write(csv), "d;n\n1234567,5;1234567\n");
}

TEST(CsvWriter, ReadBackByPythonCsv) {
  TempDir dir;
  CsvSerializer csv;
  const char* texts[] = {"plain", "with \"quotes\"", "semi;colon", "line\nbreak", "cr\r\nlf",
                         "",      "trailing \""};
  int n = 0;
  for (const char* t : texts) {
    csv.StartRow();
    csv.AddValue("Id", uint32_t(++n));
    csv.AddValue("Text", t);
    csv.EndRow();
  }
  {
    std::ofstream f(dir / "out.csv", std::ios::binary);
    csv.Serialize(f);
  }
  std::string cmd =
      "python3 -c \"import csv,json,sys;"
      "print(json.dumps(list(csv.reader(open(sys.argv[1],newline=''),"
      "delimiter=';'))))\" " +
      (dir / "out.csv");
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, k);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(got,
            "[[\"Id\", \"Text\"], [\"1\", \"plain\"], [\"2\", \"with \\\"quotes\\\"\"], "
            "[\"3\", \"semi;colon\"], [\"4\", \"line\\nbreak\"], [\"5\", \"cr\\r\\nlf\"], "
            "[\"6\", \"\"], [\"7\", \"trailing \\\"\"]]\n");
}

}  // namespace

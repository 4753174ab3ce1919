// The CSV writer: column discovery, cell forms, quoting, header and delimiter choices, and a
// table read back by python3's csv module to the same rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "eventlogger/export/CsvSerializer.h"
#include "eventlogger/export/CsvTextBlock.h"
#include "tests/eventlogger/HasLocale.h"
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

// Rows in column order, rows that skip columns, rows out of order or with repeated columns, rows
// that end before columns that later rows bring, and rows never ended, in a table large enough to
// be written in many pieces: every way of writing it gives the table of a plain model.
TEST(CsvWriter, MixedRowsMatchAPlainModel) {
  for (const char* delimiter : {";", ", "}) {
    MvCsvExportSettings settings;
    settings.delimiter = delimiter;
    CsvSerializer csv(settings);
    std::mt19937 rnd(7);
    std::vector<std::string> columns;                 // in order of first use
    std::vector<std::map<size_t, std::string>> rows;  // position in `columns` to written form
    std::string name;
    auto column = [&](size_t i) {
      name = "c" + std::to_string(i);
      return name.c_str();
    };
    auto at = [&](size_t i) {
      std::string n = "c" + std::to_string(i);
      for (size_t k = 0; k < columns.size(); ++k)
        if (columns[k] == n) return k;
      columns.push_back(n);
      return columns.size() - 1;
    };
    for (int r = 0; r < 120000; ++r) {
      std::map<size_t, std::string> row;
      csv.StartRow();
      // Stretches of complete rows in order (long runs written as they are) between stretches
      // of mixed rows; column 5 first shows up in the first of those.
      bool plain = (r / 30000) % 2 == 1;
      size_t width = plain ? 6 : 1 + rnd() % 6;
      int kind = plain ? 9 : static_cast<int>(rnd() % 10);
      // One row in ten in any order, with repeats; one in ten in order with columns skipped.
      std::vector<size_t> order;
      for (size_t k = 0; k < width; ++k) order.push_back(kind == 0 ? rnd() % 6 : k);
      if (kind == 2) {
        order.clear();
        for (size_t k = 0; k < 6; ++k)
          if (rnd() % 2 == 0) order.push_back(k);
      }
      for (size_t i : order) {
        if (rnd() % 2 == 0) {
          int32_t v = static_cast<int32_t>(rnd() % 100000) - 50000;
          csv.AddValue(column(i), v);
          row[at(i)] = std::to_string(v);
        } else {
          // Texts with the delimiters and quotes in them, and the empty text.
          std::string t = rnd() % 8 == 0 ? "" : "t" + std::to_string(rnd() % 1000) + ";, \"";
          csv.AddValue(column(i), t.c_str());
          std::string quoted = "\"";
          for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
          row[at(i)] = t.empty() ? "" : quoted + "\"";
        }
      }
      if (kind == 1) continue;  // never ended: dropped by the next StartRow
      csv.EndRow();
      rows.push_back(row);
    }
    std::string expected;
    for (size_t i = 0; i < columns.size(); ++i) expected += (i > 0 ? delimiter : "") + columns[i];
    expected += '\n';
    for (const auto& row : rows) {
      for (size_t i = 0; i < columns.size(); ++i) {
        auto it = row.find(i);
        expected += (i > 0 ? delimiter : "") + (it != row.end() ? it->second : "\"\"");
      }
      expected += '\n';
    }
    ASSERT_GT(expected.size(), 2u << 20);
    EXPECT_TRUE(Write(csv) == expected) << delimiter;
    std::string text;
    csv.Serialize(text);
    EXPECT_TRUE(text == expected) << delimiter;
    // A sink that refuses a piece ends the writing there.
    size_t pieces = 0;
    EXPECT_FALSE(csv.Serialize([&](const char*, size_t) { return ++pieces < 2; }));
    EXPECT_EQ(pieces, 2u);
  }
}

// The text block keeps its bytes while it grows from the C library's blocks into large ones.
TEST(CsvWriter, TextBlockKeepsItsBytesAcrossGrowth) {
  CsvTextBlock block;
  std::string expected;
  for (int i = 0; expected.size() < (20u << 20); ++i) {
    std::string piece = std::to_string(i) + (i % 3 == 0 ? "\"q\";" : ";");
    if (i % 5 == 0)
      block += piece;
    else
      block.append(piece.data(), piece.size());
    block += '\n';
    expected += piece + '\n';
    if (i % 100000 == 99999) {  // dropping a tail and writing it again
      block.resize(block.size() - 3);
      expected.resize(expected.size() - 3);
    }
  }
  ASSERT_EQ(block.size(), expected.size());
  EXPECT_EQ(std::memcmp(block.data(), expected.data(), expected.size()), 0);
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
  if (!HasLocale("de_DE.UTF-8")) GTEST_SKIP() << "this machine lacks the locale de_DE.UTF-8";
  MvCsvExportSettings s;
  s.lcid = 1031;
  CsvSerializer csv(s);
  csv.StartRow();
  csv.AddValue("d", 1234567.5);
  csv.AddValue("n", int32_t{1234567});
  csv.AddValue("f", 0.25f);
  csv.EndRow();
  EXPECT_EQ(Write(csv), "d;n;f\n1234567,5;1234567;0,25\n");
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

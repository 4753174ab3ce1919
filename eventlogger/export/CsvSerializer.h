// The CSV writer of the history export. It collects the table in memory, row by row, discovers
// the columns from the names it is given (in the order each is first used), and writes a header
// row and the data rows: a configurable delimiter, LF line ends, numbers in the notation of a
// language without digit grouping, texts in double quotes with inner quotes doubled, and `""`
// for a cell that a row does not have.
//
// A cell is kept in its written form from the moment it is added, in one block of text shared by
// the whole table. A row that brings its cells in column order, each column at most once (what an
// export does), is kept as its finished line: cells, delimiters, the marks of the columns it
// skips, and LF; the row only records how many columns it has, and a column that a later row
// brings adds its missing-cell marks when the table is written. Only a row that deviates keeps a
// list of its cells (column and length). An export of a million rows thus costs a few allocations,
// not one per cell, and its table is written mostly straight from the collected text.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <locale>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eventlogger/export/CsvTextBlock.h"
#include "eventlogger/export/IMvExportSerializer.h"

namespace MvEventLoggerUm {

class CsvSerializer : public MvEventLoggerCommon::IMvExportSerializer {
 public:
  CsvSerializer();
  explicit CsvSerializer(const MvEventLoggerCommon::MvCsvExportSettings& settings);

  bool StartRow() override;
  bool AddValue(const char* column, bool value) override;
  bool AddValue(const char* column, int8_t value) override;
  bool AddValue(const char* column, int16_t value) override;
  bool AddValue(const char* column, int32_t value) override;
  bool AddValue(const char* column, int64_t value) override;
  bool AddValue(const char* column, uint8_t value) override;
  bool AddValue(const char* column, uint16_t value) override;
  bool AddValue(const char* column, uint32_t value) override;
  bool AddValue(const char* column, uint64_t value) override;
  bool AddValue(const char* column, float value) override;
  bool AddValue(const char* column, double value) override;
  bool AddValue(const char* column, const char* value) override;
  bool AddValue(const char* column, int32_t lcid, const char* language, const char* value) override;
  bool AddValue(const char* column, const _GUID& value) override;
  bool EndRow() override;
  // Imbues the stream and its buffer with the locale of the writer's language, then writes the
  // table.
  void Serialize(std::ostream& out) override;
  // Appends the same text to a string.
  void Serialize(std::string& out) const;
  // Hands the same text to `put` piece by piece, long runs of rows straight from the collected
  // text; stops at the first piece that `put` refuses and returns false then.
  using Sink = std::function<bool(const char* data, size_t size)>;
  bool Serialize(const Sink& put) const;

 private:
  struct Cell {
    uint32_t column;  // kDropped for a cell that a later value of its column replaced
    uint32_t length;  // bytes of its written form in m_text
  };
  // The end of a finished row in m_text, and its form: kCellRow for a row kept as a list of
  // cells (the next entry of m_cellRowEnds), otherwise the number of columns of its line.
  struct RowEnd {
    uint64_t text;
    uint32_t width;
  };
  // The row ends, a million of them in a large export, kept in a block of the same kind as the
  // text (see CsvTextBlock.h).
  class RowList {
   public:
    size_t size() const { return m_block.size() / sizeof(RowEnd); }
    bool empty() const { return m_block.size() == 0; }
    void push_back(const RowEnd& row) {
      m_block.append(reinterpret_cast<const char*>(&row), sizeof row);
    }
    RowEnd operator[](size_t i) const {
      RowEnd row;
      std::memcpy(&row, m_block.data() + i * sizeof(RowEnd), sizeof row);
      return row;
    }
    RowEnd back() const { return (*this)[size() - 1]; }

   private:
    CsvTextBlock m_block;
  };
  // A column's cell in the row being written; length kMissing when the row has none.
  struct Slot {
    uint64_t offset;
    uint32_t length;
  };
  static constexpr uint32_t kDropped = UINT32_MAX;
  static constexpr uint32_t kMissing = UINT32_MAX;
  static constexpr uint32_t kCellRow = UINT32_MAX;

  uint32_t Column(const char* name);
  // Opens a cell of the column in the current row; its text is appended to m_text after it.
  bool Begin(const char* column);
  void End();
  // Turns the open row from its line form into a list of cells.
  void ToCells();
  template <class T>
  bool AddInteger(const char* column, T value);
  bool AddFloating(const char* column, double value, int precision);
  // Appends the header line, or the line of a row that is not complete in its finished form.
  void WriteHeader(std::string& out) const;
  void WriteCellRow(std::string& out, uint64_t at, uint64_t firstCell, uint64_t endCell,
                    std::vector<Slot>& slots) const;
  void WriteShortRow(std::string& out, uint64_t at, uint64_t end, uint32_t width) const;

  std::string m_delimiter = ";";
  uint8_t m_withHeader = 1;
  int32_t m_lcid = 0;
  std::locale m_locale;
  char m_decimalPoint = '.';
  bool m_grouping = false;  // the locale groups digits: numbers are written through it

  std::deque<std::string> m_header;  // a deque: the map's keys point into its names
  std::unordered_map<std::string_view, uint32_t> m_columns;  // header name to its position
  CsvTextBlock m_text;                                       // written forms of all cells
  std::vector<Cell> m_cells;  // cells of the rows kept as lists of cells
  RowList m_rows;
  std::vector<uint64_t> m_cellRowEnds;  // per row kept as cells: the end of its cells

  // The open row, when there is one.
  bool m_open = false;
  bool m_line = true;                 // the open row is still in its line form
  uint64_t m_rowStart = 0;            // where the open row starts in m_text
  std::vector<uint32_t> m_lineCells;  // lengths of the open row's cells while in line form,
                                      // kMissing for a column it skipped
  uint64_t m_rowSerial = 0;  // counts opened rows, so a column's last cell can be matched to one
  uint64_t m_cellStart = 0;  // where the cell being added starts in m_text
  uint32_t m_lastColumn = kDropped;    // column of the row's last cell, to guess the next one
  std::vector<uint64_t> m_columnRow;   // per column: serial of the row its last cell went to
  std::vector<uint64_t> m_columnCell;  // per column: index of that cell
};

}  // namespace MvEventLoggerUm

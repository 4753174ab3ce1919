// The CSV writer: collection of the table and its written form.
#include "eventlogger/export/CsvSerializer.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "eventlogger/export/ExportLocale.h"

namespace MvEventLoggerUm {

namespace {

constexpr size_t kChunk = 1 << 20;       // bytes handed to an output stream at a time
constexpr char kMissingMark[] = "\"\"";  // the cell of a column that a row does not have

}  // namespace

CsvSerializer::CsvSerializer() : CsvSerializer(MvEventLoggerCommon::MvCsvExportSettings{}) {}

CsvSerializer::CsvSerializer(const MvEventLoggerCommon::MvCsvExportSettings& settings)
    : m_delimiter(settings.delimiter),
      m_withHeader(settings.withHeader),
      m_lcid(settings.lcid),
      m_locale(ExportLocale(settings.lcid)) {
  const auto& punct = std::use_facet<std::numpunct<char>>(m_locale);
  m_decimalPoint = punct.decimal_point();
  std::string grouping = punct.grouping();
  m_grouping = !grouping.empty() && grouping[0] > 0 && grouping[0] != CHAR_MAX;
}

bool CsvSerializer::StartRow() {
  // A row that was not ended is dropped; the columns it brought stay in the header.
  m_cells.resize(m_cellRowEnds.empty() ? 0 : m_cellRowEnds.back());
  m_text.resize(m_rows.empty() ? 0 : m_rows.back().text);
  m_open = true;
  m_line = true;
  m_rowStart = m_text.size();
  m_lineCells.clear();
  ++m_rowSerial;
  m_lastColumn = kDropped;
  return true;
}

uint32_t CsvSerializer::Column(const char* name) {
  // Rows usually bring their columns in header order: try the one after the last first.
  uint32_t guess = m_lastColumn + 1;
  if (guess < m_header.size() && std::strcmp(m_header[guess].c_str(), name) == 0) return guess;
  auto it = m_columns.find(std::string_view(name));
  if (it != m_columns.end()) return it->second;
  uint32_t col = static_cast<uint32_t>(m_header.size());
  m_header.emplace_back(name);
  m_columns.emplace(m_header.back(), col);
  m_columnRow.push_back(0);
  m_columnCell.push_back(0);
  return col;
}

bool CsvSerializer::Begin(const char* column) {
  if (!m_open) return false;
  uint32_t col = Column(column);
  if (m_line) {
    // A later column of the line: the columns skipped get the mark of a missing cell, and the
    // cell follows a delimiter.
    if (col >= m_lineCells.size()) {
      for (size_t skipped = m_lineCells.size(); skipped < col; ++skipped) {
        if (skipped > 0) m_text += m_delimiter;
        m_text.append(kMissingMark, 2);
        m_lineCells.push_back(kMissing);
      }
      if (col > 0) m_text += m_delimiter;
      m_lineCells.push_back(0);
      m_cellStart = m_text.size();
      m_lastColumn = col;
      return true;
    }
    ToCells();
  }
  // The last value added to a column of a row wins.
  if (m_columnRow[col] == m_rowSerial) m_cells[m_columnCell[col]].column = kDropped;
  m_columnRow[col] = m_rowSerial;
  m_columnCell[col] = m_cells.size();
  m_cells.push_back(Cell{col, 0});
  m_cellStart = m_text.size();
  m_lastColumn = col;
  return true;
}

void CsvSerializer::End() {
  uint32_t length = static_cast<uint32_t>(m_text.size() - m_cellStart);
  if (m_line)
    m_lineCells.back() = length;
  else
    m_cells.back().length = length;
}

void CsvSerializer::ToCells() {
  // The line holds cells 0, 1, ... separated by delimiters, the marks of missing cells among
  // them: drop delimiters and marks, and list the cells.
  uint64_t from = m_rowStart, to = m_rowStart;
  for (uint32_t col = 0; col < m_lineCells.size(); ++col) {
    if (col > 0) from += m_delimiter.size();
    uint32_t length = m_lineCells[col];
    if (length == kMissing) {
      from += 2;
      continue;
    }
    if (from != to) std::memmove(m_text.data() + to, m_text.data() + from, length);
    m_columnRow[col] = m_rowSerial;
    m_columnCell[col] = m_cells.size();
    m_cells.push_back(Cell{col, length});
    from += length;
    to += length;
  }
  m_text.resize(to);
  m_lineCells.clear();
  m_line = false;
}

template <class T>
bool CsvSerializer::AddInteger(const char* column, T value) {
  if (!Begin(column)) return false;
  if (m_grouping) {
    std::ostringstream s;
    s.imbue(m_locale);
    s << value;
    m_text += s.str();
  } else {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    m_text.append(buf, r.ptr);
  }
  End();
  return true;
}

// General notation with `precision` significant digits, in the locale's notation.
bool CsvSerializer::AddFloating(const char* column, double value, int precision) {
  if (!Begin(column)) return false;
  if (m_grouping) {
    std::ostringstream s;
    s.imbue(m_locale);
    s << std::setprecision(precision) << value;
    m_text += s.str();
  } else {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
    if (m_decimalPoint != '.') {
      char* dot = static_cast<char*>(std::memchr(buf, '.', static_cast<size_t>(r.ptr - buf)));
      if (dot != nullptr) *dot = m_decimalPoint;
    }
    m_text.append(buf, r.ptr);
  }
  End();
  return true;
}

bool CsvSerializer::AddValue(const char* column, bool value) {
  if (!Begin(column)) return false;
  m_text += value ? "true" : "false";
  End();
  return true;
}

// 8-bit values as numbers, never as characters.
bool CsvSerializer::AddValue(const char* column, int8_t value) {
  return AddInteger(column, int32_t{value});
}
bool CsvSerializer::AddValue(const char* column, uint8_t value) {
  return AddInteger(column, uint32_t{value});
}
bool CsvSerializer::AddValue(const char* column, int16_t value) {
  return AddInteger(column, value);
}
bool CsvSerializer::AddValue(const char* column, int32_t value) {
  return AddInteger(column, value);
}
bool CsvSerializer::AddValue(const char* column, int64_t value) {
  return AddInteger(column, value);
}
bool CsvSerializer::AddValue(const char* column, uint16_t value) {
  return AddInteger(column, value);
}
bool CsvSerializer::AddValue(const char* column, uint32_t value) {
  return AddInteger(column, value);
}
bool CsvSerializer::AddValue(const char* column, uint64_t value) {
  return AddInteger(column, value);
}

bool CsvSerializer::AddValue(const char* column, float value) {
  return AddFloating(column, static_cast<double>(value), 7);
}
bool CsvSerializer::AddValue(const char* column, double value) {
  return AddFloating(column, value, 16);
}

bool CsvSerializer::AddValue(const char* column, const char* value) {
  if (!Begin(column)) return false;
  const char* v = value ? value : "";
  if (*v != '\0') {  // the empty text leaves the field empty
    m_text += '"';
    for (const char* q = std::strchr(v, '"'); q != nullptr; q = std::strchr(v, '"')) {
      m_text.append(v, static_cast<size_t>(q + 1 - v));
      m_text += '"';
      v = q + 1;
    }
    m_text += v;
    m_text += '"';
  }
  End();
  return true;
}

bool CsvSerializer::AddValue(const char* column, int32_t lcid, const char* language,
                             const char* value) {
  if (!m_open) return false;
  std::string name = column;
  name += '(';
  if (language != nullptr && *language != '\0')
    name += language;
  else
    name += std::to_string(lcid);
  name += ')';
  return AddValue(name.c_str(), value);
}

bool CsvSerializer::AddValue(const char* column, const _GUID& value) {
  if (!Begin(column)) return false;
  char text[40];
  int n = std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                        value.Data1, value.Data2, value.Data3, value.Data4[0], value.Data4[1],
                        value.Data4[2], value.Data4[3], value.Data4[4], value.Data4[5],
                        value.Data4[6], value.Data4[7]);
  m_text.append(text, static_cast<size_t>(n));
  End();
  return true;
}

bool CsvSerializer::EndRow() {
  if (!m_open) return false;
  if (m_line) {
    m_text += '\n';
    m_rows.push_back(RowEnd{m_text.size(), static_cast<uint32_t>(m_lineCells.size())});
  } else {
    m_rows.push_back(RowEnd{m_text.size(), kCellRow});
    m_cellRowEnds.push_back(m_cells.size());
  }
  m_open = false;
  return true;
}

void CsvSerializer::WriteHeader(std::string& out) const {
  for (size_t i = 0; i < m_header.size(); ++i) {
    if (i > 0) out += m_delimiter;
    out += m_header[i];
  }
  out += '\n';
}

// `slots` holds one entry per column, reused from row to row: where the row's cell of the column
// starts in the text and its length.
void CsvSerializer::WriteCellRow(std::string& out, uint64_t at, uint64_t cell, uint64_t end,
                                 std::vector<Slot>& slots) const {
  slots.assign(m_header.size(), Slot{0, kMissing});
  for (; cell < end; ++cell) {
    const Cell& c = m_cells[cell];
    if (c.column != kDropped) slots[c.column] = Slot{at, c.length};
    at += c.length;
  }
  for (size_t col = 0; col < slots.size(); ++col) {
    if (col > 0) out += m_delimiter;
    if (slots[col].length == kMissing)
      out.append(kMissingMark, 2);
    else
      out.append(m_text.data() + slots[col].offset, slots[col].length);
  }
  out += '\n';
}

// A line of `width` columns, from `at` to its LF at `end` - 1, followed by the marks of the
// columns that later rows brought.
void CsvSerializer::WriteShortRow(std::string& out, uint64_t at, uint64_t end,
                                  uint32_t width) const {
  out.append(m_text.data() + at, end - 1 - at);
  for (size_t col = width; col < m_header.size(); ++col) {
    if (col > 0) out += m_delimiter;
    out.append(kMissingMark, 2);
  }
  out += '\n';
}

bool CsvSerializer::Serialize(const Sink& put) const {
  std::string chunk;
  chunk.reserve(kChunk + 4096);
  bool ok = true;
  auto flush = [&] {
    if (ok && !chunk.empty()) ok = put(chunk.data(), chunk.size());
    chunk.clear();
  };
  // Complete lines pile up as one run of the text; a long run goes out as it is.
  auto run = [&](uint64_t from, uint64_t to) {
    if (to - from >= kChunk) {
      flush();
      if (ok) ok = put(m_text.data() + from, to - from);
    } else {
      chunk.append(m_text.data() + from, to - from);
      if (chunk.size() >= kChunk) flush();
    }
  };
  if (m_withHeader == 1) WriteHeader(chunk);
  const size_t width = m_header.size();
  std::vector<Slot> slots;
  uint64_t at = 0, runStart = 0, cell = 0;
  size_t cellRow = 0;
  for (size_t r = 0; r < m_rows.size() && ok; ++r) {
    const RowEnd row = m_rows[r];
    if (row.width == width) {
      at = row.text;
      continue;
    }
    run(runStart, at);
    if (row.width == kCellRow) {
      uint64_t end = m_cellRowEnds[cellRow++];
      WriteCellRow(chunk, at, cell, end, slots);
      cell = end;
    } else {
      WriteShortRow(chunk, at, row.text, row.width);
    }
    if (chunk.size() >= kChunk) flush();
    at = runStart = row.text;
  }
  if (ok) run(runStart, at);
  flush();
  return ok;
}

void CsvSerializer::Serialize(std::string& out) const {
  // Room for the collected text and the header; separators and marks of rows that are not
  // complete lines come on top.
  out.reserve(out.size() + m_text.size() + m_cells.size() * (m_delimiter.size() + 2) + 4096);
  Serialize([&out](const char* data, size_t size) {
    out.append(data, size);
    return true;
  });
}

void CsvSerializer::Serialize(std::ostream& out) {
  out.imbue(m_locale);
  if (out.rdbuf() != nullptr) out.rdbuf()->pubimbue(m_locale);
  Serialize([&out](const char* data, size_t size) {
    out.write(data, static_cast<std::streamsize>(size));
    return true;
  });
}

}  // namespace MvEventLoggerUm

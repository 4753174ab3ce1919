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

constexpr size_t kChunk = 1 << 20;  // bytes handed to an output stream at a time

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
  size_t cells = m_rows.empty() ? 0 : m_rows.back().cells;
  size_t text = m_rows.empty() ? 0 : m_rows.back().text;
  m_cells.resize(cells);
  m_text.resize(text);
  m_open = true;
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
  m_cells.back().length = static_cast<uint32_t>(m_text.size() - m_cellStart);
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
bool CsvSerializer::AddValue(const char* column, int16_t value) { return AddInteger(column, value); }
bool CsvSerializer::AddValue(const char* column, int32_t value) { return AddInteger(column, value); }
bool CsvSerializer::AddValue(const char* column, int64_t value) { return AddInteger(column, value); }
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
  m_rows.push_back(RowEnd{m_cells.size(), m_text.size()});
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
void CsvSerializer::WriteRow(std::string& out, size_t row, std::vector<Slot>& slots) const {
  uint64_t cell = row == 0 ? 0 : m_rows[row - 1].cells;
  uint64_t at = row == 0 ? 0 : m_rows[row - 1].text;
  slots.assign(m_header.size(), Slot{0, kMissing});
  for (const uint64_t end = m_rows[row].cells; cell < end; ++cell) {
    const Cell& c = m_cells[cell];
    if (c.column != kDropped) slots[c.column] = Slot{at, c.length};
    at += c.length;
  }
  for (size_t col = 0; col < slots.size(); ++col) {
    if (col > 0) out += m_delimiter;
    if (slots[col].length == kMissing)
      out += "\"\"";
    else
      out.append(m_text, slots[col].offset, slots[col].length);
  }
  out += '\n';
}

void CsvSerializer::Serialize(std::string& out) const {
  // Room for every cell's text, the separators and the marks of missing cells.
  out.reserve(out.size() + m_text.size() +
              m_rows.size() * (m_header.size() * (m_delimiter.size() + 2) + 1) + 4096);
  if (m_withHeader == 1) WriteHeader(out);
  std::vector<Slot> slots;
  for (size_t r = 0; r < m_rows.size(); ++r) WriteRow(out, r, slots);
}

void CsvSerializer::Serialize(std::ostream& out) {
  out.imbue(m_locale);
  if (out.rdbuf() != nullptr) out.rdbuf()->pubimbue(m_locale);
  std::string chunk;
  chunk.reserve(kChunk + 4096);
  auto flush = [&] {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.clear();
  };
  if (m_withHeader == 1) WriteHeader(chunk);
  std::vector<Slot> slots;
  for (size_t r = 0; r < m_rows.size(); ++r) {
    WriteRow(chunk, r, slots);
    if (chunk.size() >= kChunk) flush();
  }
  flush();
}

}  // namespace MvEventLoggerUm

// The CSV writer: collection of the table and its written form.
#include "eventlogger/CsvSerializer.h"

#include <cstdio>
#include <iomanip>
#include <ios>

#include "eventlogger/ExportLocale.h"

namespace MvEventLoggerUm {

// Collects a table in memory and writes it out in one go. StartRow opens a row, the AddValue
// overloads wrap each value in a typed cell and pass it to Put, which also registers new columns,
// and EndRow moves the row to the finished ones. Serialize then runs through the full header for
// each row, so a column first used in a late row still gets a place in the earlier ones. Adding a
// value with no row open returns false.
template <class T>
void CsvValue<T>::Serialize(std::ostream& out) const {
  if constexpr (std::is_same_v<T, bool>) {
    out << (m_value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
    out << static_cast<int>(m_value);  // as a number, never as a character
  } else if constexpr (std::is_same_v<T, float>) {
    // Precision counts significant digits here: 0.1f widened to double is 0.10000000149, and seven
    // digits bring it back to 0.1.
    out << std::setprecision(7) << static_cast<double>(m_value);
  } else if constexpr (std::is_same_v<T, double>) {
    out << std::setprecision(16) << m_value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // An empty text leaves the field bare, which keeps it distinct from a cell the row lacks.
    if (m_value.empty()) return;
    out.put('"');
    size_t start = 0;
    // Each pass copies up to and including a quote, then adds a second one: a"b comes out as
    // "a""b".
    for (size_t q = m_value.find('"'); q != std::string::npos; q = m_value.find('"', q + 1)) {
      out.write(m_value.data() + start, static_cast<std::streamsize>(q + 1 - start));
      out.put('"');
      start = q + 1;
    }
    out.write(m_value.data() + start, static_cast<std::streamsize>(m_value.size() - start));
    out.put('"');
  } else if constexpr (std::is_same_v<T, _GUID>) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  m_value.Data1, m_value.Data2, m_value.Data3, m_value.Data4[0], m_value.Data4[1],
                  m_value.Data4[2], m_value.Data4[3], m_value.Data4[4], m_value.Data4[5],
                  m_value.Data4[6], m_value.Data4[7]);
    out << text;
  } else {
    out << m_value;
  }
}

template class CsvValue<bool>;
template class CsvValue<int8_t>;
template class CsvValue<int16_t>;
template class CsvValue<int32_t>;
template class CsvValue<int64_t>;
template class CsvValue<uint8_t>;
template class CsvValue<uint16_t>;
template class CsvValue<uint32_t>;
template class CsvValue<uint64_t>;
template class CsvValue<float>;
template class CsvValue<double>;
template class CsvValue<std::string>;
template class CsvValue<_GUID>;

CsvSerializer::CsvSerializer(const MvEventLoggerCommon::MvCsvExportSettings& settings)
    : m_delimiter(settings.delimiter), m_withHeader(settings.withHeader), m_lcid(settings.lcid) {}

bool CsvSerializer::StartRow() {
  // A row still open is dropped here, with its cells; its new columns stay in the header.
  m_current = std::make_unique<Row>();
  return true;
}

bool CsvSerializer::Put(const char* column, std::unique_ptr<ICsvValue> cell) {
  if (!m_current) return false;
  auto col = m_columns.find(column);
  if (col == m_columns.end()) {
    // The position is the header's size before it grows, so the first column gets 0.
    m_columns.emplace(column, m_header.size());
    m_header.emplace_back(column);
  }
  // A column given twice in one row keeps the last value.
  auto it = m_current->find(column);
  if (it != m_current->end())
    it->second = std::move(cell);
  else
    m_current->emplace(column, std::move(cell));
  return true;
}

#define MV_CSV_ADD(T)                                         \
  bool CsvSerializer::AddValue(const char* column, T value) { \
    if (!m_current) return false;                             \
    return Put(column, std::make_unique<CsvValue<T>>(value)); \
  }
MV_CSV_ADD(bool)
MV_CSV_ADD(int8_t)
MV_CSV_ADD(int16_t)
MV_CSV_ADD(int32_t)
MV_CSV_ADD(int64_t)
MV_CSV_ADD(uint8_t)
MV_CSV_ADD(uint16_t)
MV_CSV_ADD(uint32_t)
MV_CSV_ADD(uint64_t)
MV_CSV_ADD(double)
#undef MV_CSV_ADD

bool CsvSerializer::AddValue(const char* column, float value) {
  if (!m_current) return false;
  return Put(column, std::make_unique<CsvValue<float>>(value));
}

bool CsvSerializer::AddValue(const char* column, const char* value) {
  if (!m_current) return false;
  // Null text is stored as empty text, so the cell exists but prints nothing.
  return Put(column, std::make_unique<CsvValue<std::string>>(value ? value : ""));
}

bool CsvSerializer::AddValue(const char* column, int32_t lcid, const char* language,
                             const char* value) {
  if (!m_current) return false;
  // Each language gets its own column: "Text" with language "en" becomes "Text(en)", and with no
  // language and lcid 1033 "Text(1033)".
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
  if (!m_current) return false;
  return Put(column, std::make_unique<CsvValue<_GUID>>(value));
}

bool CsvSerializer::EndRow() {
  if (!m_current) return false;
  m_rows.push_back(std::move(*m_current));
  // Without an open row, further values are refused until the next StartRow.
  m_current.reset();
  return true;
}

// Writes finished rows only and keeps them, so a second call repeats them. The stream keeps the
// export locale afterwards.
void CsvSerializer::Serialize(std::ostream& out) {
  std::locale loc = ExportLocale(m_lcid);
  out.imbue(loc);
  if (out.rdbuf() != nullptr) out.rdbuf()->pubimbue(loc);
  // Only the value 1 gives a header row.
  if (m_withHeader == 1) {
    for (size_t i = 0; i < m_header.size(); ++i) {
      if (i > 0) out << m_delimiter;
      out << m_header[i];
    }
    out.put('\n');
  }
  for (const Row& row : m_rows) {
    // The header sets the order, because a row is a map sorted by column name.
    for (size_t i = 0; i < m_header.size(); ++i) {
      if (i > 0) out << m_delimiter;
      auto it = row.find(m_header[i]);
      if (it == row.end())
        out << "\"\"";
      else
        it->second->Serialize(out);
    }
    out.put('\n');
  }
}

}  // namespace MvEventLoggerUm

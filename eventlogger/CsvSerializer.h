// The CSV writer of the history export. It collects the table in memory, row by row, discovers
// the columns from the names it is given (in the order each is first used), and writes a header
// row and the data rows: a configurable delimiter, LF line ends, numbers in the notation of a
// language without digit grouping, texts in double quotes with inner quotes doubled, and `""`
// for a cell that a row does not have.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eventlogger/IMvExportSerializer.h"

namespace MvEventLoggerUm {

// One cell of the table.
class ICsvValue {
 public:
  virtual ~ICsvValue() = default;
  virtual void Serialize(std::ostream& out) const = 0;
};

template <class T>
class CsvValue : public ICsvValue {
 public:
  explicit CsvValue(T value) : m_value(std::move(value)) {}
  void Serialize(std::ostream& out) const override;

 private:
  T m_value;
};

class CsvSerializer : public MvEventLoggerCommon::IMvExportSerializer {
 public:
  CsvSerializer() = default;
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
  void Serialize(std::ostream& out) override;

 private:
  using Row = std::map<std::string, std::unique_ptr<ICsvValue>, std::less<>>;
  bool Put(const char* column, std::unique_ptr<ICsvValue> cell);

  std::unique_ptr<Row> m_current;
  std::vector<Row> m_rows;
  std::vector<std::string> m_header;
  std::map<std::string, size_t, std::less<>> m_columns;  // header name to its position
  std::string m_delimiter = ";";
  uint8_t m_withHeader = 1;
  int32_t m_lcid = 0;
};

}  // namespace MvEventLoggerUm

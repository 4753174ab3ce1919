// The receiver of an export table: the export job hands it every cell of every row under a
// column name, then asks it to write the whole table to an output stream. The CSV writer is its
// implementation (CsvSerializer.h).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "eventlogger/base/MvGuid.h"

namespace MvEventLoggerCommon {

class IMvExportSerializer {
 public:
  virtual ~IMvExportSerializer() = default;
  virtual bool StartRow() = 0;
  // Every AddValue takes the column name first; false when no row is open.
  virtual bool AddValue(const char* column, bool value) = 0;
  virtual bool AddValue(const char* column, int8_t value) = 0;
  virtual bool AddValue(const char* column, int16_t value) = 0;
  virtual bool AddValue(const char* column, int32_t value) = 0;
  virtual bool AddValue(const char* column, int64_t value) = 0;
  virtual bool AddValue(const char* column, uint8_t value) = 0;
  virtual bool AddValue(const char* column, uint16_t value) = 0;
  virtual bool AddValue(const char* column, uint32_t value) = 0;
  virtual bool AddValue(const char* column, uint64_t value) = 0;
  virtual bool AddValue(const char* column, float value) = 0;
  virtual bool AddValue(const char* column, double value) = 0;
  virtual bool AddValue(const char* column, const char* value) = 0;
  // The text under the column "name(language)"; the LCID stands in for an empty language text.
  virtual bool AddValue(const char* column, int32_t lcid, const char* language,
                        const char* value) = 0;
  virtual bool AddValue(const char* column, const _GUID& value) = 0;
  virtual bool EndRow() = 0;
  virtual void Serialize(std::ostream& out) = 0;
};

// Settings of the CSV writer; they form the front of the export settings.
struct MvCsvExportSettings {
  std::string delimiter = ";";
  uint8_t withHeader = 1;  // only 1 writes a header row
  int32_t lcid = 0;        // language of the number notation
};

}  // namespace MvEventLoggerCommon

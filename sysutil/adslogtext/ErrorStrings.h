// Short English texts of AMS, router, real-time, I/O, NC and ADS error codes for the daemon's
// log messages. The texts are constant and must never be used as a printf format (some hold
// a literal '%').
#pragma once

#include <cstdint>

struct ErrStringRow {
  int32_t code;
  const char* text;
};

// The table, in its fixed order, ending with the row {-1, "Last Entry"}.
extern const ErrStringRow errStrings[];

// The text of the first row whose code equals `code` with bit 31 cleared, or null.
const char* GetErrorString(unsigned code);

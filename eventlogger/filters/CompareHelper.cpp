// Comparisons and SQL pieces of the filter's comparison items. LIKE is SQLite's own matcher, so
// the in-memory test and the history database agree on every pattern.
#include "eventlogger/filters/CompareHelper.h"

#include <sqlite3.h>

#include <cstring>

namespace MvEventLoggerCommon {

// The order is that of the bytes in memory, not of the printed GUID: on a little-endian machine a
// Data1 of 0x100 starts with byte 00 and sorts before a Data1 of 1, which starts with 01.
bool CompareHelper::Compare(MvComparisonOperator op, const _GUID& value, const _GUID& eventGuid) {
  int c = std::memcmp(&value, &eventGuid, sizeof(_GUID));
  switch (op) {
    case MvEqual: return c == 0;
    case MvNotEqual: return c != 0;
    case MvLess: return c < 0;
    case MvGreater: return c > 0;
    case MvLessOrEqual: return c <= 0;
    case MvGreaterOrEqual: return c >= 0;
    default: return false;
  }
}

bool CompareHelper::Compare(MvStringComparisonOperator op, const std::string& value,
                            const std::string& text) {
  switch (op) {
    case MvStrEqual: return value == text;
    case MvStrNotEqual: return value != text;
    case MvStrLike: return SQLiteCompare::patternCompare(value.c_str(), text.c_str()) == 0;
    // Absent text reaches this point as an empty string, so the null tests look only at emptiness
    // and ignore the item's text.
    case MvStrIsNull: return text.empty();
    case MvStrIsNotNull: return !text.empty();
    default: return false;
  }
}

void CompareHelper::AppendOperator(std::stringstream& sql, int16_t op) {
  static const char* const texts[] = {" <> ", " < ", " > ", " <= ", " >= "};
  // Operator 1 gives index 0, " <> ". Operator 0 wraps to 65535 and negative operators also land
  // above 4, so they become " = ", the same default as in CompareNumber. The array must keep the
  // order of the operator values.
  uint16_t i = static_cast<uint16_t>(op - 1);
  sql << (i < 5 ? texts[i] : " = ");
}

void CompareHelper::AppendLiteral(std::stringstream& sql, const std::string& text) {
  sql << '\'';
  for (char c : text) {
    // O'Brien becomes 'O''Brien'.
    if (c == '\'')
      sql << "''";
    else if (c == '\0')
      sql << "'||char(0)||'";  // a 0 byte would end the statement text
    else
      sql << c;
  }
  sql << '\'';
}

void CompareHelper::CreateStringWhereExpression(std::stringstream& sql, const std::string& value,
                                                MvStringComparisonOperator op) {
  switch (op) {
    // The null tests take no right operand, so they return before the literal is appended.
    case MvStrIsNull: sql << " IS NULL"; return;
    case MvStrIsNotNull: sql << " IS NOT NULL"; return;
    case MvStrNotEqual: sql << " <> "; break;
    case MvStrLike: sql << " LIKE "; break;
    default: sql << " = "; break;
  }
  AppendLiteral(sql, value);
}

int SQLiteCompare::patternCompare(const char* pattern, const char* text) {
  return sqlite3_strlike(pattern, text, 0);
}

}  // namespace MvEventLoggerCommon

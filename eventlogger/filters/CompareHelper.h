// Comparisons shared by the filter's comparison items (numbers, GUIDs, texts, SQLite's LIKE) and
// the pieces of SQL they render (operators, quoted literals).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "eventlogger/filters/MvEventFilterInterfaces.h"

namespace MvEventLoggerCommon {

struct CompareHelper {
  // Numeric comparison, the event's number on the left; operators outside 0-5 test equality.
  template <class N>
  static bool CompareNumber(int16_t op, N event, N constant) {
    switch (op) {
      case MvNotEqual: return event != constant;
      case MvLess: return event < constant;
      case MvGreater: return event > constant;
      case MvLessOrEqual: return event <= constant;
      case MvGreaterOrEqual: return event >= constant;
      default: return event == constant;
    }
  }
  // GUIDs ordered by their 16 stored bytes, the item's constant on the left; other operators
  // give false.
  static bool Compare(MvComparisonOperator op, const _GUID& value, const _GUID& eventGuid);
  // Texts: V the item's text, S the event's; other operators give false.
  static bool Compare(MvStringComparisonOperator op, const std::string& value,
                      const std::string& text);
  // Appends the SQL text of a string comparison of the item's text V.
  static void CreateStringWhereExpression(std::stringstream& sql, const std::string& value,
                                          MvStringComparisonOperator op);
  // Appends the operator text of an MvComparisonOperator (" = ", " <> ", ...).
  static void AppendOperator(std::stringstream& sql, int16_t op);
  // Appends `text` as a quoted SQL literal: each single quote doubled, a 0 byte as char(0).
  static void AppendLiteral(std::stringstream& sql, const std::string& text);
};

struct SQLiteCompare {
  // SQLite's LIKE without ESCAPE (wildcards "%" and "_", ASCII case folding) on 0-terminated
  // texts: 0 for a match.
  static int patternCompare(const char* pattern, const char* text);
};

}  // namespace MvEventLoggerCommon

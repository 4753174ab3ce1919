// Records in which the formatter and the text providers hand out the texts of an event class:
// causes and remedies, details and properties, each localized or in every language.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace MvEventLoggerCommon {

using LcidTexts = std::map<uint32_t, std::string>;

struct CauseRemedy {
  std::string Idx, Cause, Remedy;
};
struct CauseRemedyDefinition {
  std::string Idx;
  LcidTexts Cause, Remedy;
};
struct Detail {
  std::string Name, Text, Comment;
};
struct DetailDefinition {
  LcidTexts Name, Text, Comment;
};
struct PropertyType {
  std::string Name, Value, Comment;
};

}  // namespace MvEventLoggerCommon

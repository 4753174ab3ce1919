// Text helpers shared by the streams, the typed value and the event logger.
#pragma once

#include <string>

#include "eventlogger/MvGuid.h"

namespace MvEventLoggerCommon {

struct StringHelpers {
  enum E_Case { Upper = 0, Lower = 1 };
  // 38-character braced 8-4-4-4-12 text; case 0 upper-case digits, any other value lower-case.
  static std::string GuidToString(const _GUID& guid, E_Case textCase);
  // Removes every space, line feed and tab anywhere in the text.
  static void Trim(std::string& text);
};

}  // namespace MvEventLoggerCommon

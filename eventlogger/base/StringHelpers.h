// Text helpers shared by the streams, the typed value and the event logger: GUID texts,
// trimming and replacing every occurrence of a text (backslashes of configured paths).
#pragma once

#include <string>

#include "eventlogger/base/MvGuid.h"

namespace MvEventLoggerCommon {

struct StringHelpers {
  // Callers may pass any int: the fixed underlying type makes every such value a valid E_Case.
  enum E_Case : int { Upper = 0, Lower = 1 };
  // 38-character braced 8-4-4-4-12 text; case 0 upper-case digits, any other value lower-case.
  static std::string GuidToString(const _GUID& guid, E_Case textCase);
  // The same 38 characters into `out`, without a 0 byte.
  static void GuidToChars(const _GUID& guid, E_Case textCase, char* out);
  // Reads a text that starts with a brace, 8-4-4-4-12 hex digits of either case and the dashes
  // between them: true and `guid` set when it does (the text may go on), false otherwise. Such a
  // text gives what "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}" scans from it; callers fall back to
  // the scan for other texts.
  static bool GuidFromChars(const char* text, size_t length, _GUID& guid);
  // Removes every space, line feed and tab anywhere in the text.
  static void Trim(std::string& text);
  // Replaces every occurrence of `what` by `with`, scanning on after each inserted replacement,
  // so that replaced text is never searched again. An empty `what` changes nothing.
  static void ReplaceAll(std::string& text, const std::string& what, const std::string& with);
  static void ReplaceAll(std::string& text, const char* what, const char* with);
};

}  // namespace MvEventLoggerCommon

// The same replacement outside the namespace, as the history logger calls it.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with);

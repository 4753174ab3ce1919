// Shell quoting of command-line words for the launcher (see OsUserCommandLine.h).
#include "platform/OsUserCommandLine.h"

#include <cstring>

namespace {
// Wraps a word in single quotes unless each character is on the literal list.
bool IsLiteral(char c) {
  // strchr also finds the terminator, so '\0' is excluded first.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("%+,-./:=@_", c) != nullptr);
}
}  // namespace

std::string OsUserQuoteCommandWord(const std::string& word) {
  bool literal = !word.empty();
  for (char c : word) literal = literal && IsLiteral(c);
  if (literal) return word;
  std::string out = "'";
  for (char c : word) {
    // For example, it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

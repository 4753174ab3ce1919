// Command-line splitting for the launcher (see OsUserCommandLine.h).
#include "platform/OsUserCommandLine.h"

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

bool OsUserSplitCommandLine(const char* line, std::vector<std::string>& words) {
  words.clear();
  if (line == nullptr) return true;
  const char* p = line;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') return true;
    std::string word;
    bool quoted = false;
    for (; *p != '\0' && (quoted || !IsBlank(*p)); ++p) {
      if (*p == '\\') {
        if (*++p == '\0') return false;
        word += *p;
      } else if (*p == '"') {
        quoted = !quoted;
      } else {
        word += *p;
      }
    }
    if (quoted) return false;
    words.push_back(std::move(word));
  }
}

std::string OsUserQuoteCommandWord(const std::string& word) {
  if (word.empty()) return "\"\"";
  std::string out;
  for (char c : word) {
    if (IsBlank(c) || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

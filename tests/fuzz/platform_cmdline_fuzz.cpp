// Fuzz target of the launcher's command-line splitting: no input may crash it, and every word
// it yields, quoted again, must split back to the same words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/OsUserCommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.c_str();  // a command line ends at its first NUL
  std::vector<std::string> words;
  if (!OsUserSplitCommandLine(line.c_str(), words)) return 0;
  std::string again;
  for (const std::string& w : words) {
    if (w.find('\0') != std::string::npos) abort();
    again += OsUserQuoteCommandWord(w);
    again += ' ';
  }
  std::vector<std::string> back;
  if (!OsUserSplitCommandLine(again.c_str(), back) || back != words) abort();
  return 0;
}

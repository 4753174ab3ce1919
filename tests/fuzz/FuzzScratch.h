// A scratch directory of a fuzz target: made under /tmp with a name of its own and removed with
// everything in it when the target exits. libFuzzer ends a timed run through exit(), which runs
// the removal; a target that crashes leaves its directory behind for a look.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fuzzscratch {
inline std::vector<std::string>& Made() {
  static auto* made = new std::vector<std::string>;  // outlives the static destructors
  return *made;
}
inline void RemoveMade() {
  std::error_code ec;
  for (const auto& dir : Made()) std::filesystem::remove_all(dir, ec);
}
}  // namespace fuzzscratch

// Makes /tmp/<name>-XXXXXX and returns its path; aborts when it cannot.
inline std::string FuzzScratchDir(const char* name) {
  std::string dir = std::string("/tmp/") + name + "-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) abort();
  if (fuzzscratch::Made().empty()) atexit(fuzzscratch::RemoveMade);
  fuzzscratch::Made().push_back(dir);
  return dir;
}

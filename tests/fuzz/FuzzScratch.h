// The scratch directory of a fuzz target: one per process, removed with everything in it when
// the target exits (libFuzzer ends a timed run through exit(), which destroys it); a target that
// crashes leaves it for a look.
#pragma once

#include <stdlib.h>

#include <string>

#include "tests/platform/TempDir.h"

inline const std::string& FuzzScratchDir() {
  static TempDir dir;
  if (dir.path().empty()) abort();  // never an empty root: that is the built-in directory
  return dir.path();
}

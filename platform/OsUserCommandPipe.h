// Output of a program: runs a program with an argument vector (never through a shell, with an
// empty environment and every descriptor from 3 up closed) and collects what it writes to its
// standard output. Also the seam of the system tool "/usr/local/bin/MvSysExe.exe", whose path
// a test points at a script of its own.
#pragma once

#include <cstddef>
#include <string>

#include "platform/OsTypes.h"

// Results of OsUserReadCommandOutput.
enum : int {
  OS_PIPE_OK = 0,         // the program ended; its output is complete
  OS_PIPE_NO_START = 1,   // no pipe or no process could be made
  OS_PIPE_TIMED_OUT = 2,  // the program did not end in time and was killed; output is partial
};

// Runs `path` with `argv` (null-terminated; argv[0] need not be the path) and reads its standard
// output in pieces of `pieceSize` bytes into `output`, at most maxBytes (the rest is read and
// dropped), waiting at most timeoutMs for the program to end. A program that cannot be executed
// ends at once with no output (OS_PIPE_OK).
[[nodiscard]] int OsUserReadCommandOutput(const char* path, const char* const* argv,
                                          std::string& output, size_t pieceSize, size_t maxBytes,
                                          DWORD timeoutMs);

// The system tool; null or empty restores "/usr/local/bin/MvSysExe.exe".
void OsUserSetSysToolPath(const char* path);
std::string OsUserGetSysToolPath();

// The version line of the system tool's output, as the target description reads it: the first
// line that begins with "MV/BSD" (blanks and tabs skipped only at the very start of the output),
// then optional blanks, a colon, optional blanks, and the version text up to the line's end.
#pragma once

#include <string>

// The version text; empty when no line gives one.
std::string SysToolVersionFromOutput(const std::string& output);

// printf into a std::string that grows to the formatted length.
#pragma once

#include <string>

// Formats into `out` (first at its current capacity, again at the exact size when the text is
// longer) and cuts it to the formatted length. The snprintf result; a negative result leaves
// `out` empty.
int str_sprintf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The formatted text as a new string; empty when formatting fails.
std::string str_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

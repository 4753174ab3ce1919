// The driver log: one leveled writer on standard error (level 3 errors, 4 warnings), with
// optional time stamps and colours chosen from MV_LOG_TIMESTAMPS, TERM and the terminal. Also the
// one place where the library's life-cycle messages go to standard output.
#pragma once

#include <cstdarg>

int mvlog(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vmvlog(unsigned level, const char* format, va_list arguments);

// Writes a message of the driver's life cycle to standard output and flushes it.
void PalPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

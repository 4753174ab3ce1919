// Syslog output of the system's processes. A line goes to this machine's syslog through
// vsyslog, or, when a datagram socket path is given, to that socket as one RFC 3164 line
// ("<PRI>Mmm dd hh:mm:ss host tag[pid]: text", facility daemon). The socket form lets tests and
// containers without a syslog daemon receive the lines.
#pragma once

#include <cstdarg>

// Formats and writes one line at `level` (0 emergency .. 7 debug). `socketPath` null or empty:
// vsyslog. Otherwise the line is sent to that Unix datagram socket; false when it cannot be sent.
bool OsUserSyslogV(const char* socketPath, int level, const char* format, va_list args);
// The RFC 3164 line that OsUserSyslogV sends for `text` (no trailing line feed).
void OsUserSyslogFormatLine(char* out, unsigned long size, int level, const char* text);

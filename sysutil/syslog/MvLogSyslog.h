// The daemon's syslog writer: every line the daemon logs goes through mv_log_syslog. Lines go
// to this machine's syslog, or, when the System-key value "SyslogSocket" names a datagram
// socket, to that socket as RFC 3164 lines.
#pragma once

#include <cstdarg>

// One trailing line feed of a format of 1 to 256 characters is removed before formatting.
void mv_log_syslog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void mv_log_vsyslog(int level, const char* format, va_list args);

// Messages of the registry engine ("Failed to load Morvane registry(%d).\n", lock and save
// failures). They go to one replaceable output so that the daemon can route them to its trace
// and tests can observe them; by default they go to the platform trace (MvTrace).
#pragma once

#include <cstddef>

typedef void (*MvRegistryTraceOutput)(const char* text, size_t length);

// Sets the output (null restores MvTrace) and returns the previous one.
MvRegistryTraceOutput MvRegistrySetTraceOutput(MvRegistryTraceOutput out);
void MvRegistryTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An alert line for the log named by `logSocket` (a datagram socket path, see OsUserSyslog.h);
// when that is empty or the line cannot be sent there, it goes to the output above.
void MvRegistryReport(const char* logSocket, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Trace output of the platform layer and its users: to syslog at alert level, or to standard
// output once syslog output is switched off. The switch is per process (per deliverable that
// links the layer) and starts on syslog.
#pragma once

void MvTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void MvTraceEnableSysLog();
void MvTraceDisableSysLog();
bool MvTraceIsSysLogEnabled();

// The trace switch and MvTrace.
#include "platform/MvTrace.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
// Sends each message to syslog or standard output by one atomic flag, read once per message.
std::atomic<bool> gSysLog{true};
}

void MvTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (gSysLog.load()) {
    vsyslog(LOG_ALERT, format, args);
  } else {
    vprintf(format, args);
    // Flushed per message, so text does not wait in the buffer if the process dies.
    fflush(stdout);
  }
  va_end(args);
}

void MvTraceEnableSysLog() { gSysLog.store(true); }
void MvTraceDisableSysLog() { gSysLog.store(false); }
bool MvTraceIsSysLogEnabled() { return gSysLog.load(); }

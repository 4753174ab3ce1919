// Output of the registry engine's messages (see MvRegistryTrace.h).
#include "ams/registry/MvRegistryTrace.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/MvTrace.h"
#include "platform/OsUserSyslog.h"

namespace {
// Atomic, so a thread that traces while another one replaces the output gets either the old or the
// new function.
std::atomic<MvRegistryTraceOutput> gOutput{nullptr};
}

namespace {
bool MvRegistrySyslog(const char* logSocket, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  bool sent = OsUserSyslogV(logSocket, LOG_ALERT, format, ap);
  va_end(ap);
  return sent;
}
}  // namespace

MvRegistryTraceOutput MvRegistrySetTraceOutput(MvRegistryTraceOutput out) {
  return gOutput.exchange(out);
}

void MvRegistryTrace(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length that the whole text needs: a message of 1500 characters gives n =
  // 1500, but the buffer holds 1023 of them, and that is the length passed on.
  size_t len = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
  MvRegistryTraceOutput out = gOutput.load();
  if (out) {
    out(text, len);
  } else {
    MvTrace("%s", text);
  }
}

void MvRegistryReport(const char* logSocket, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  if (n < 0) return;
  // The text is already formatted, so it goes on as an argument of "%s"; a percent sign in it is
  // not interpreted again.
  if (logSocket != nullptr && logSocket[0] != 0 && MvRegistrySyslog(logSocket, "%s", text)) return;
  MvRegistryTrace("%s\n", text);
}

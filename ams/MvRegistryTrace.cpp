// Output of the registry engine's messages (see MvRegistryTrace.h).
#include "ams/MvRegistryTrace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/MvTrace.h"

namespace {
std::atomic<MvRegistryTraceOutput> gOutput{nullptr};
}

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
  // vsnprintf returns the untruncated length, so a message of 1500 characters is passed on as the
  // 1023 that fit.
  size_t len = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
  // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
  MvRegistryTraceOutput out = gOutput.load();
  if (out) {
    out(text, len);
  } else {
    MvTrace("%s", text);
  }
}

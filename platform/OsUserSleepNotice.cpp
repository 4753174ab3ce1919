// The notice of a thread about to sleep (see OsUserSleepNotice.h).
#include "platform/OsUserSleepNotice.h"

#include <atomic>

namespace {
std::atomic<OsUserSleepListener> g_listener{nullptr};
}  // namespace

void OsUserSetSleepListener(OsUserSleepListener listener) {
  g_listener.store(listener, std::memory_order_release);
}

void OsUserNoteSleep() {
  if (OsUserSleepListener listener = g_listener.load(std::memory_order_acquire)) listener();
}

// Millisecond timers: 31 entries served by one tick thread that sleeps to absolute 1-ms deadlines
// on the monotonic clock, each on a whole millisecond of it (so the tick's phase is known to
// whoever reads that clock), and calls each due callback as a plain host function. A round that
// ends past one or more deadlines skips them (no catch-up rounds), as a real-time thread's cyclic
// wait does: the next round comes at the first tick boundary after now. The tick thread runs while
// the table has entries; a creation into an empty table starts it unless the previous one is still
// running, so there is never more than one.
#include "paldrvum/PalMsTimer.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "paldrvum/PalThread.h"
#include "platform/OsUserThread.h"

namespace {

struct Entry {
  PalMsCallbackFn callback;
  uint32_t reload;
  uint32_t countdown;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Entry g_palTimer[32];
int g_nTimerCnt = 0;
bool g_bActivated = false;
bool g_tickRunning = false;

constexpr int64_t kTickNs = 1000000;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The next deadline after `deadline`: one tick on, or the first tick boundary after now when the
// round overran it.
int64_t NextTick(int64_t deadline) {
  deadline += kTickNs;
  int64_t now = NowNs();
  if (now >= deadline) deadline += ((now - deadline) / kTickNs + 1) * kTickNs;
  return deadline;
}

void SleepUntil(int64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void* timer_thread(void*) {
  // Linux lets a wake-up of a thread of normal priority come up to 50 us after its deadline, to
  // bunch timer interrupts; the tick asks for its deadlines as they are, as a real-time thread
  // gets them.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // The kernel image's heartbeat does not wait behind the daemon's busiest thread (port 10000's
  // receive thread, which takes the same larger share while requests pile up behind it) or behind
  // the threads of other programs.
  OsUserThreadRaiseShare();
  int64_t deadline = NowNs() / kTickNs * kTickNs;
  for (;;) {
    deadline = NextTick(deadline);
    SleepUntil(deadline);
    pthread_mutex_lock(&g_lock);
    for (int id = 1; id < 32; ++id) {
      Entry& e = g_palTimer[id];
      if (!e.callback) continue;
      if (--e.countdown == 0) {
        e.countdown = e.reload;
        e.callback();
      }
    }
    if (!g_bActivated) {
      g_tickRunning = false;
      pthread_mutex_unlock(&g_lock);
      return nullptr;
    }
    pthread_mutex_unlock(&g_lock);
  }
}

}  // namespace

int32_t PalCreateTimerMs(int32_t interval, PalMsCallbackFn callback) {
  if (!callback) return -1;
  pthread_mutex_lock(&g_lock);
  int32_t id = -1;
  for (int i = 1; i < 32; ++i) {
    if (!g_palTimer[i].callback) {
      id = i;
      break;
    }
  }
  bool start = false;
  if (id > 0) {
    g_palTimer[id] =
        Entry{callback, static_cast<uint32_t>(interval), static_cast<uint32_t>(interval)};
    if (++g_nTimerCnt == 1) {
      g_bActivated = true;
      if (!g_tickRunning) g_tickRunning = start = true;
    }
  }
  pthread_mutex_unlock(&g_lock);
  if (start && !create_thread(timer_thread, nullptr, 0, 0, 65536)) {
    pthread_mutex_lock(&g_lock);
    g_tickRunning = false;
    g_bActivated = false;
    pthread_mutex_unlock(&g_lock);
  }
  return id;
}

int32_t PalDeleteTimerMs(uint32_t id) {
  pthread_mutex_lock(&g_lock);
  int32_t r = -1;
  if (id >= 1 && id <= 31 && g_palTimer[id].callback) {
    g_palTimer[id].callback = nullptr;
    if (--g_nTimerCnt == 0) g_bActivated = false;
    r = 0;
  }
  pthread_mutex_unlock(&g_lock);
  return r;
}

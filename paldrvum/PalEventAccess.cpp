// PalEventAccess (id 18) and SemaphoreAccess (id 22): Win32-like events with manual or automatic
// reset, and counting semaphores, for the kernel image's threads. Waits take deadlines of the
// library's wait clock (PalTime.h); a timed-out event wait answers 1, a timed-out semaphore wait
// 258 (the interface's values, whatever the host's errno numbering).
//
// An event is one 32-bit word that its waiters sleep on (a futex): the signalled flag and the
// number of sleeping waiters. A set is one atomic operation, plus one wake-up call when someone
// sleeps: one waiter for an auto-reset event (only one wait can take it), all of them for an
// event that stays set. No lock is handed from the setter to the woken thread, so the woken
// thread runs at once instead of blocking on a mutex the setter still holds.
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "paldrvum/MvLog.h"
#include "paldrvum/PalAbi.h"
#include "paldrvum/PalTime.h"
#include "platform/ErrnoMap.h"
#include "platform/OsUserSleepNotice.h"

namespace {

constexpr uint32_t kSignalled = 1;  // bit 0 of the word
constexpr uint32_t kWaiter = 2;     // bits 1-31 count the sleeping waiters

struct PalSystemEvent {
  std::atomic<uint32_t> state;
  uint32_t autoReset;
};

// Sleeps while the word holds `expected`, until the monotonic deadline (null: no limit).
// 0 when woken (or the word had changed already: EAGAIN), else the errno of the wait.
int FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE,
                   expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  if (r == 0 || errno == EAGAIN || errno == EINTR) return 0;
  return errno;
}

// Wakes up to n sleepers of the word. The word may belong to an event that a woken waiter has
// already deleted: the call only names the address, which the kernel takes as it finds it.
void FutexWake(std::atomic<uint32_t>* word, int n) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

}  // namespace

MV_MSABI PalSystemEvent* PalEventAccess__CreateSystemEvent(void*, uint32_t type, uint32_t initial) {
  PalSystemEvent* e = static_cast<PalSystemEvent*>(calloc(1, sizeof(PalSystemEvent)));
  if (!e) {
    mvlog(3, "Error: SystemEvent malloc failure.\n");
    return nullptr;
  }
  new (&e->state) std::atomic<uint32_t>(initial == 1 ? kSignalled : 0);
  e->autoReset = type != 0;
  return e;
}

MV_MSABI void PalEventAccess__DeleteSystemEvent(void*, PalSystemEvent* e) {
  if (!e) {
    mvlog(3, "Error: pEvent == NULL\n");
    return;
  }
  free(e);
}

MV_MSABI int32_t PalEventAccess__SetSystemEvent(void*, PalSystemEvent* e) {
  if (!e) {
    mvlog(3, "Error: pEvent == NULL\n");
    return 2;
  }
  // Everything the set needs is read before the flag goes up: from then on a woken waiter may
  // delete the event.
  int wake = e->autoReset ? 1 : INT_MAX;
  uint32_t old = e->state.fetch_or(kSignalled, std::memory_order_acq_rel);
  // A flag that was up already has had its wake-up.
  if (old >= kWaiter && !(old & kSignalled)) FutexWake(&e->state, wake);
  return 0;
}

MV_MSABI int32_t PalEventAccess__ResetSystemEvent(void*, PalSystemEvent* e) {
  if (!e) {
    mvlog(3, "Error: pEvent == NULL\n");
    return 2;
  }
  e->state.fetch_and(~kSignalled, std::memory_order_acq_rel);
  return 0;
}

MV_MSABI int32_t PalEventAccess__WaitForSystemEvent(void*, PalSystemEvent* e, int32_t timeout) {
  if (!e) {
    mvlog(3, "Error: pEvent == NULL\n");
    return 2;
  }
  timespec deadline;
  bool timed = timeout != -1;
  if (timed && get_absolute_time(timeout, &deadline) != 0) return 2;
  for (;;) {
    uint32_t s = e->state.load(std::memory_order_acquire);
    if (s & kSignalled) {
      // An auto-reset event is taken by exactly one wait.
      if (!e->autoReset) return 0;
      if (e->state.compare_exchange_weak(s, s & ~kSignalled, std::memory_order_acq_rel)) return 0;
      continue;
    }
    if (!e->state.compare_exchange_weak(s, s + kWaiter, std::memory_order_acq_rel)) continue;
    OsUserNoteSleep();
    int rc = FutexWait(&e->state, s + kWaiter, timed ? &deadline : nullptr);
    uint32_t left = e->state.fetch_sub(kWaiter, std::memory_order_acq_rel) - kWaiter;
    if (rc == 0) continue;
    // A wait that ends without taking the event may have been the one its set woke: the wake-up
    // goes on to another sleeper, which would otherwise sleep beside a set event.
    if ((left & kSignalled) && left >= kWaiter) FutexWake(&e->state, 1);
    // A timed-out wait does not take the event, even one set at that very moment.
    if (rc == ETIMEDOUT) return 1;
    mvlog(3,
          timed ? "Error: pthread_cond_timedwait failed (%d).\n"
                : "Error: pthread_cond_wait failed (%d).\n",
          MvBsdErrno(rc));
    return 2;
  }
}

MV_MSABI int32_t PalEventAccess__WaitForMultipleSystemEvents(void*) {
  mvlog(3, "Error: %s should not be used yet.\n", "PalEventAccess__WaitForMultipleSystemEvents");
  return -1;
}

PAL_INSTANCE(g_PalEventAccess, 6, PalSlot(PalEventAccess__CreateSystemEvent),
             PalSlot(PalEventAccess__DeleteSystemEvent), PalSlot(PalEventAccess__SetSystemEvent),
             PalSlot(PalEventAccess__ResetSystemEvent), PalSlot(PalEventAccess__WaitForSystemEvent),
             PalSlot(PalEventAccess__WaitForMultipleSystemEvents));
PalItfDesc g_PalEventAccessItfDesc = PAL_DESC(g_PalEventAccess, 18, 1);

MV_MSABI sem_t* SemaphoreAccess__CreateSemaphore(void*, uint32_t initial) {
  sem_t* s = static_cast<sem_t*>(calloc(1, sizeof(sem_t)));
  if (!s) return nullptr;
  if (sem_init(s, 0, initial) != 0) {
    int e = errno;
    mvlog(3, "Error: sem_init failed: %s (%d)\n", strerror(e), MvBsdErrno(e));
    free(s);
    return nullptr;
  }
  return s;
}

MV_MSABI int32_t SemaphoreAccess__DeleteSemaphore(void*, sem_t* s) {
  if (!s) return -1;
  int r = sem_destroy(s);
  if (r != 0) {
    int e = errno;
    mvlog(3, "Error: sem_destroy failed: %s (%d)\n", strerror(e), MvBsdErrno(e));
  }
  free(s);
  return r == 0 ? 0 : -1;
}

MV_MSABI int32_t SemaphoreAccess__ReleaseSemaphore(void*, sem_t* s, uint32_t count) {
  if (!s) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (sem_post(s) != 0) {
      int e = errno;
      mvlog(3, "Error: sem_post failed on %u of %d: %s (%d)\n", i, static_cast<int>(count),
            strerror(e), MvBsdErrno(e));
      return -1;
    }
  }
  return 0;
}

MV_MSABI int32_t SemaphoreAccess__WaitForSemaphore(void*, sem_t* s, int32_t timeout) {
  if (!s) return -1;
  if (timeout == -1) {
    int r;
    while ((r = sem_wait(s)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      int e = errno;
      mvlog(3, "Error: sem_wait failed: %s (%d)\n", strerror(e), MvBsdErrno(e));
      return -1;
    }
    return 0;
  }
  timespec deadline;
  if (get_absolute_time(timeout, &deadline) != 0) return -1;
  int r;
  while ((r = PalSemWaitUntil(s, &deadline)) != 0 && errno == EINTR) {
  }
  if (r == 0) return 0;
  int e = errno;
  if (e == ETIMEDOUT) return 258;
  mvlog(3, "Error: sem timed wait failed: %s (%d)\n", strerror(e), MvBsdErrno(e));
  return -1;
}

PAL_INSTANCE(g_SemaphoreAccess, 4, PalSlot(SemaphoreAccess__CreateSemaphore),
             PalSlot(SemaphoreAccess__DeleteSemaphore), PalSlot(SemaphoreAccess__ReleaseSemaphore),
             PalSlot(SemaphoreAccess__WaitForSemaphore));
PalItfDesc g_SemaphoreAccessItfDesc = PAL_DESC(g_SemaphoreAccess, 22, 1);

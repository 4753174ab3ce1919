// Events and their handles (see OsUserEvent.h).
#include "platform/OsUserEvent.h"

#include <cerrno>
#include <new>

#include "platform/OsUserBase.h"
#include "platform/OsUserClock.h"
#include "platform/OsUserCondition.h"
#include "platform/OsUserSleepNotice.h"

// Implements events as a mutex, a condition, a state flag and a generation counter, and wraps them
// in handles. Signal sets the flag, advances the counter, fires the additional waiters and
// broadcasts in one critical section; blocking waits go through WaitLocked, which watches the
// counter rather than the flag once it sleeps. Create must succeed first, since waits, Signal and
// Clear check valid. The handle functions refuse null and forward to the event inside the handle.
COsUserEvent::COsUserEvent() { pthread_mutex_init(&mutex, nullptr); }

COsUserEvent::~COsUserEvent() {
  // The condition exists only if Create succeeded; destroying an uninitialised one is undefined.
  if (valid) pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

bool COsUserEvent::Create(BOOL manualReset) {
  autoReset = manualReset ? 0 : 1;
  state = 0;
  valid = OsUserInitEventCondition(&cond) ? 1 : 0;
  return valid != 0;
}

DWORD COsUserEvent::WaitLocked(const timespec* deadline) {
  DWORD r;
  if (state.load() != 0) {
    r = OS_WAIT_OBJECT_0;
  } else if (deadline == nullptr) {
    // Sampled under the mutex, which the wait gives up only while asleep, so no Signal slips in
    // between. An unchanged count means a spurious wake-up, and a changed one still counts when
    // another waiter or Clear has already reset the state.
    uint64_t gen = generation;
    r = OS_WAIT_OBJECT_0;
    while (generation == gen) {
      OsUserNoteSleep();
      int rc = pthread_cond_wait(&cond, &mutex);
      if (rc != 0) {
        errno = rc;
        r = OS_WAIT_FAILED;
        break;
      }
    }
  } else {
    uint64_t gen = generation;
    for (;;) {
      OsUserNoteSleep();
      int rc = pthread_cond_timedwait(&cond, &mutex, deadline);
      // Tested before rc, so a Signal that arrives just as the deadline passes is a success even
      // if the wait returned ETIMEDOUT.
      if (generation != gen) {
        r = OS_WAIT_OBJECT_0;
        break;
      }
      if (rc == ETIMEDOUT) {
        r = OS_WAIT_TIMEOUT;
        break;
      }
      if (rc != 0) {
        errno = rc;
        r = OS_WAIT_FAILED;
        break;
      }
    }
  }
  // The mutex is still held, so no newly starting wait can find the state set between this success
  // and the reset.
  if (r == OS_WAIT_OBJECT_0 && autoReset) state = 0;
  return r;
}

DWORD COsUserEvent::Wait(DWORD ms) {
  if (!valid) return OS_WAIT_FAILED;
  if (ms == OS_INFINITE) return Wait();
  if (ms == 0) {  // a test: no deadline, no blocking
    Lock();
    DWORD r = OS_WAIT_TIMEOUT;
    if (state.load() != 0) {
      r = OS_WAIT_OBJECT_0;
      if (autoReset) state = 0;
    }
    Unlock();
    return r;
  }
  if (__builtin_expect(gOsUserTestClockOn.load(std::memory_order_relaxed), 0))
    return WaitOnTestClock(ms);
  timespec deadline;
  if (!OsUserGetAbsoluteTime(CLOCK_MONOTONIC, ms, &deadline)) return OS_WAIT_FAILED;
  Lock();
  DWORD r = WaitLocked(&deadline);
  Unlock();
  return r;
}

// The timed wait while a test runs the test clock: real slices of kOsUserTestClockLook until the
// event is signalled or the test clock has passed the deadline. The lock is held between slices,
// so no signal falls between them.
DWORD COsUserEvent::WaitOnTestClock(DWORD ms) {
  // Fixed once on the test clock. Each slice below gets its own short monotonic deadline, and a
  // slice that times out ends the wait only when the test clock has reached this point.
  const uint64_t at = OsUserClockMs() + ms;
  OsUserTestClockWaiter waiter(at);
  Lock();
  DWORD r;
  for (;;) {
    timespec deadline;
    if (!OsUserGetAbsoluteTime(CLOCK_MONOTONIC, static_cast<DWORD>(kOsUserTestClockLook.count()),
                               &deadline)) {
      r = OS_WAIT_FAILED;
      break;
    }
    r = WaitLocked(&deadline);
    if (r != OS_WAIT_TIMEOUT || OsUserClockMs() >= at) break;
  }
  Unlock();
  return r;
}

DWORD COsUserEvent::Wait() {
  if (!valid) return OS_WAIT_FAILED;
  Lock();
  DWORD r = WaitLocked(nullptr);
  Unlock();
  return r;
}

void COsUserEvent::Signal() {
  if (!valid) return;
  Lock();
  // The state is set before the additional waiters are fired, because the handle's override then
  // reads waiterCount. The counter must advance before the mutex is released, or woken threads
  // would take the broadcast for a spurious wake-up and sleep again.
  state = 1;
  ++generation;
  SignalAdditionalEventsCritical();
  pthread_cond_broadcast(&cond);
  Unlock();
}

void COsUserEvent::Clear() {
  if (!valid) return;
  Lock();
  state = 0;
  Unlock();
}

// Runs with the event's mutex held, which is also the handle's lock, as the handle's Lock and
// Unlock forward to it.
void COsUserEventInternal::SignalAdditionalEventsCritical() {
  owner->SignalAdditionalEventsCritical();
}

namespace {
_OsEventHandle* AsEvent(OS_USER_EVENT_HANDLE handle) {
  // OsUserCreateEvent returned the pointer as _OsUserHandle*, so it is cast back to that type
  // before going down to _OsEventHandle.
  return static_cast<_OsEventHandle*>(static_cast<_OsUserHandle*>(handle));
}
}  // namespace

OS_USER_EVENT_HANDLE OsUserCreateEvent(PVOID attributes, BOOL manualReset, BOOL initialState,
                                       LPCTSTR name) {
  if (attributes != nullptr || name != nullptr) return nullptr;
  auto* h = new (std::nothrow) _OsEventHandle();
  if (h == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!h->event.Create(manualReset)) {
    delete h;
    errno = ENOMEM;
    return nullptr;
  }
  // No other thread has the handle yet, so the flag needs no lock, generation step or broadcast.
  if (initialState) h->event.state = 1;
  return static_cast<_OsUserHandle*>(h);
}

BOOL OsUserSetEvent(OS_USER_EVENT_HANDLE handle) {
  if (handle == nullptr) return 0;
  AsEvent(handle)->event.Signal();
  return 1;
}

BOOL OsUserResetEvent(OS_USER_EVENT_HANDLE handle) {
  if (handle == nullptr) return 0;
  AsEvent(handle)->event.Clear();
  return 1;
}

DWORD OsUserWaitForEvent(OS_USER_EVENT_HANDLE handle, DWORD ms) {
  if (handle == nullptr) {
    errno = EINVAL;
    return OS_WAIT_FAILED;
  }
  return AsEvent(handle)->event.Wait(ms);
}

DWORD OsUserWaitForEventEx(OS_USER_EVENT_HANDLE handle, DWORD ms, BOOL alertable) {
  if (alertable)
    OsUserReportUnsupported("%s: bAlertable == TRUE not supported",
                            "DWORD OsUserWaitForEventEx(OS_USER_EVENT_HANDLE, DWORD, BOOL)");
  return OsUserWaitForEvent(handle, ms);
}

BOOL OsUserDeleteEvent(OS_USER_EVENT_HANDLE handle) {
  if (handle == nullptr) return 0;
  delete static_cast<_OsUserHandle*>(handle);
  return 1;
}

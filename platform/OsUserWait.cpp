// Single and multiple waits (see OsUserWait.h).
#include "platform/OsUserWait.h"

#include <cerrno>
#include <vector>

#include "platform/OsUserAddEvent.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserCondition.h"
#include "platform/OsUserEvent.h"
#include "platform/OsUserMutex.h"
#include "platform/OsUserSema.h"
#include "platform/OsUserThread.h"

DWORD OsUserWaitForSingleObject(HANDLE handle, DWORD ms) {
  if (handle == nullptr) {
    errno = EINVAL;
    return OS_WAIT_FAILED;
  }
  switch (static_cast<_OsUserHandle*>(handle)->type) {
    case OS_HANDLE_THREAD: return OsUserWaitForThread(handle, ms);
    case OS_HANDLE_EVENT: return OsUserWaitForEvent(handle, ms);
    case OS_HANDLE_MUTEX: return OsUserWaitForMutex(handle, ms);
    case OS_HANDLE_SEMA: return OsUserWaitForSema(handle, ms);
    default: errno = EINVAL; return OS_WAIT_FAILED;
  }
}

DWORD OsUserWaitForSingleObjectEx(HANDLE handle, DWORD ms, BOOL alertable) {
  return OsUserWaitForSingleObject(handle, ms);
}

namespace {

// Tests one handle without blocking; success takes the object (an auto-reset event is
// cleared, a mutex locked, a semaphore count used, an ended thread joined).
bool Test(_OsUserHandle* h) {
  if (h == nullptr) return false;
  switch (h->type) {
    case OS_HANDLE_THREAD: return static_cast<COsThread*>(h)->WaitForThread(0) == OS_WAIT_OBJECT_0;
    case OS_HANDLE_EVENT: return static_cast<_OsEventHandle*>(h)->event.Wait(0) == OS_WAIT_OBJECT_0;
    case OS_HANDLE_MUTEX:
    case OS_HANDLE_SEMA: return OsUserWaitForSingleObject(h, 0) == OS_WAIT_OBJECT_0;
    default: errno = EINVAL; return false;
  }
}

bool Expired(DWORD ms, uint64_t start) {
  return ms != OS_INFINITE && OsUserMonotonicMs() - start >= ms;
}

// Rounds of tests, 1 ms apart, until a handle is obtained or the time-out has passed.
DWORD PollAny(DWORD count, _OsUserHandle** hs, DWORD ms, uint64_t start) {
  for (;;) {
    for (DWORD i = 0; i < count; ++i)
      if (Test(hs[i])) return i;
    if (Expired(ms, start)) return OS_WAIT_TIMEOUT;
    OsUserSleep(1);
  }
}

DWORD WaitAll(DWORD count, _OsUserHandle** hs, DWORD ms, uint64_t start) {
  std::vector<bool> done(count, false);
  DWORD ndone = 0;
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      if (!done[i] && Test(hs[i])) {
        done[i] = true;
        ++ndone;
      }
    }
    if (ndone == count) return OS_WAIT_OBJECT_0;
    if (Expired(ms, start)) return OS_WAIT_TIMEOUT;
    OsUserSleep(1);
  }
}

// The first handle that can be taken now, or `count`.
DWORD QuickPass(DWORD count, _OsUserHandle** hs) {
  for (DWORD i = 0; i < count; ++i)
    if (Test(hs[i])) return i;
  return count;
}

// Called after a quick pass found nothing; `start` is taken right after that pass, which never
// blocks.
DWORD WaitAny(DWORD count, _OsUserHandle** hs, DWORD ms, uint64_t start) {
  bool blocking = true;
  for (DWORD i = 0; i < count; ++i)
    if (hs[i] != nullptr && !hs[i]->SupportsAdditionalEvents()) blocking = false;

  while (blocking) {
    _OsUserAddEvent waiter;
    if (!waiter.Create(count, hs)) break;
    if (ms == OS_INFINITE)
      waiter.Wait();
    else
      waiter.Wait(OsUserTimeLeft(ms, OsUserMonotonicMs() - start));
    _OsUserHandle* fired = waiter.Fired();
    waiter.Delete();
    if (fired == nullptr) break;  // time-out or failure: a last round of polling decides

    DWORD index = 0;
    while (index < count && hs[index] != fired) ++index;
    if (Test(fired)) return index;
    // Another thread took the object between the firing and the test: wait on every handle
    // again for the time left.
    if (Expired(ms, start)) return OS_WAIT_TIMEOUT;
    DWORD got = QuickPass(count, hs);
    if (got < count) return got;
  }
  return PollAny(count, hs, ms, start);
}

}  // namespace

DWORD OsUserWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  if (handles == nullptr || count == 0) {
    errno = EINVAL;
    return OS_WAIT_FAILED;
  }
  // The handles as handle objects; the waiter record refers to this array during the wait.
  constexpr DWORD kLocal = 64;
  _OsUserHandle* local[kLocal];
  std::vector<_OsUserHandle*> heap;
  _OsUserHandle** hs = local;
  if (count > kLocal) {
    heap.resize(count);
    hs = heap.data();
  }
  for (DWORD i = 0; i < count; ++i) hs[i] = static_cast<_OsUserHandle*>(handles[i]);
  if (waitAll) return WaitAll(count, hs, ms, OsUserMonotonicMs());
  DWORD got = QuickPass(count, hs);
  if (got < count) return got;
  return WaitAny(count, hs, ms, OsUserMonotonicMs());
}

// Last error, tick count and sleep, critical sections and interlocked operations.
#include "platform/OsUserBase.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/ErrnoMap.h"

// Gives Win32-style calls a base of errno, pthread mutexes and the compiler's atomic builtins.
// Both last-error functions read the calling thread's errno, so they must run before another call
// changes it. The critical-section functions pass on the pthread result, 0 for success, except the
// try form, which turns it into a BOOL. The interlocked functions share the templates below where
// a compare-and-swap is needed and use a builtin directly elsewhere.
DWORD OsUserGetLastError() { return static_cast<DWORD>(MvBsdErrno(errno)); }

DWORD OsUserErrnoToWin32(int err) {
  // The cases are matched after conversion, so a new one needs the BSD number, not the local
  // errno. A converted number without a case is offset: 2 gives 10002.
  switch (MvBsdErrno(err)) {
    case 12: return 14;
    case 13: return 5;
    case 17: return 183;
    case 22: return 13;
    case 60: return 1460;
    default: return 10000u + static_cast<DWORD>(MvBsdErrno(err));
  }
}

DWORD OsUserGetLastWin32Error() { return OsUserErrnoToWin32(errno); }

void OsUserSleep(DWORD ms) { usleep(static_cast<useconds_t>(static_cast<uint32_t>(ms * 1000u))); }

int OsUserInitializeCriticalSection(OS_USER_CRITICAL_SECTION* cs) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return pthread_mutex_init(cs, nullptr);
  // Recursive, so the owning thread may enter again; it must leave once for each successful enter
  // before another thread gets in.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(cs, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

int OsUserDeleteCriticalSection(OS_USER_CRITICAL_SECTION* cs) { return pthread_mutex_destroy(cs); }
int OsUserEnterCriticalSection(OS_USER_CRITICAL_SECTION* cs) { return pthread_mutex_lock(cs); }
int OsUserLeaveCriticalSection(OS_USER_CRITICAL_SECTION* cs) { return pthread_mutex_unlock(cs); }
BOOL OsUserTryEnterCriticalSection(OS_USER_CRITICAL_SECTION* cs) {
  return pthread_mutex_trylock(cs) == 0 ? 1 : 0;
}

namespace {
// A failed exchange reloads old with the current value, so the next round combines the mask with
// fresh data. The result is the value after the change: 5 with mask 2 gives 7.
template <typename T>
T AtomicOr(volatile T* p, T mask) {
  T old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(p, &old, static_cast<T>(old | mask), false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  return static_cast<T>(old | mask);
}
template <typename T>
T AtomicAnd(volatile T* p, T mask) {
  T old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(p, &old, static_cast<T>(old & mask), false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
  return static_cast<T>(old & mask);
}
// The strong exchange does not fail spuriously, so a result equal to comparand means that the new
// value was stored.
template <typename T>
T AtomicCas(volatile T* p, T exchange, T comparand) {
  T expected = comparand;
  __atomic_compare_exchange_n(p, &expected, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;  // the previous value, whether or not it was replaced
}
}  // namespace

// Increment and decrement return the new value, whereas the exchanges return the previous one.
LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG* p, LONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(volatile LONG* p, LONG x, LONG c) { return AtomicCas(p, x, c); }
LONG InterlockedOr(volatile LONG* p, LONG mask) { return AtomicOr(p, mask); }
LONG InterlockedAnd(volatile LONG* p, LONG mask) { return AtomicAnd(p, mask); }
ULONG InterlockedIncrement(volatile ULONG* p) {
  return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST);
}
// Wraps at zero: decrementing 0 gives 4294967295.
ULONG InterlockedDecrement(volatile ULONG* p) {
  return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST);
}
ULONG InterlockedExchange(volatile ULONG* p, ULONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
ULONG InterlockedCompareExchange(volatile ULONG* p, ULONG x, ULONG c) { return AtomicCas(p, x, c); }
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

void OsUserReportUnsupported(const char* format, const char* prototype) {
  fprintf(stderr, format, prototype);
  fflush(stderr);
}

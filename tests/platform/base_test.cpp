// Last-error map, interlocked operations, critical sections and handle dispatch.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/ErrnoMap.h"
#include "platform/OsUser.h"

// Each row checks one errno against two getters: the Win32 code listed in the table, and the BSD
// number from MvBsdErrno. EAGAIN, for example, must give 10035 from the first and 35 from the
// second. errno is set again before the second getter, so its result does not depend on what the
// first call left there.
TEST(LastError, MapsErrnoToWin32Codes) {
  struct Case {
    int err;
    DWORD win32;
  } cases[] = {
      {ENOMEM, 14},    {EACCES, 5}, {EEXIST, 183},         {EINVAL, 13},    {ETIMEDOUT, 1460},
      {ENOENT, 10002}, {0, 10000},  {ECONNREFUSED, 10061}, {EAGAIN, 10035},
  };
  for (const Case& c : cases) {
    errno = c.err;
    EXPECT_EQ(OsUserGetLastWin32Error(), c.win32) << "errno " << c.err;
    errno = c.err;
    EXPECT_EQ(OsUserGetLastError(), static_cast<DWORD>(MvBsdErrno(c.err)));
  }
}

TEST(LastError, BsdNumberingRoundTrips) {
  for (int e : {EAGAIN, EDEADLK, EINPROGRESS, ETIMEDOUT, ECONNREFUSED, ELOOP, ENAMETOOLONG,
                EOPNOTSUPP, ENOLCK})
    EXPECT_EQ(MvLinuxErrno(MvBsdErrno(e)), e);
  // A round trip would also pass if both functions returned their argument, so fixed BSD values
  // are pinned as well.
  EXPECT_EQ(MvBsdErrno(ETIMEDOUT), 60);
  EXPECT_EQ(MvBsdErrno(EWOULDBLOCK), 35);
  EXPECT_EQ(MvBsdErrno(EHOSTUNREACH), 65);
}

TEST(Interlocked, ResultsFollowTheWin32Model) {
  volatile LONG v = 0x0F;
  // Or and And return the new value (0x0F | 0xF0 is 0xFF), while the exchange calls below return
  // the value from before.
  EXPECT_EQ(InterlockedOr(&v, 0xF0), 0xFF);
  EXPECT_EQ(InterlockedAnd(&v, 0x3C), 0x3C);
  // 99 does not match, so nothing is stored and the current value comes back.
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 99), 0x3C);
  EXPECT_EQ(v, 0x3C);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 0x3C), 0x3C);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(InterlockedExchange(&v, 1), 7);
  EXPECT_EQ(InterlockedIncrement(&v), 2);
  EXPECT_EQ(InterlockedDecrement(&v), 1);
  int a = 1, b = 2;
  PVOID p = &a;
  EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
  EXPECT_EQ(p, &b);
}

TEST(Interlocked, IncrementIsAtomicAcrossThreads) {
  volatile LONG n = 0;
  std::thread t[4];
  for (auto& th : t)
    th = std::thread([&] {
      for (int i = 0; i < 100000; ++i) InterlockedIncrement(&n);
    });
  for (auto& th : t) th.join();
  EXPECT_EQ(n, 400000);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  OS_USER_CRITICAL_SECTION cs;
  ASSERT_EQ(OsUserInitializeCriticalSection(&cs), 0);
  EXPECT_EQ(OsUserEnterCriticalSection(&cs), 0);
  EXPECT_EQ(OsUserTryEnterCriticalSection(&cs), 1);
  // -1 is neither result of the try, so a 0 below proves the call was made. It needs another
  // thread because the owner could simply enter again.
  BOOL other = -1;
  std::thread([&] { other = OsUserTryEnterCriticalSection(&cs); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(OsUserLeaveCriticalSection(&cs), 0);
  EXPECT_EQ(OsUserLeaveCriticalSection(&cs), 0);
  std::thread([&] {
    other = OsUserTryEnterCriticalSection(&cs);
    OsUserLeaveCriticalSection(&cs);
  }).join();
  EXPECT_EQ(other, 1);
  EXPECT_EQ(OsUserDeleteCriticalSection(&cs), 0);
}

TEST(Handles, UnknownTypeCodeIsRefused) {
  _OsUserHandle h(7);
  errno = 0;
  EXPECT_EQ(OsUserCloseHandle(&h), 0);
  EXPECT_EQ(errno, EINVAL);
}

TEST(TickCount, AdvancesWithSleep) {
  DWORD t0 = OsUserGetTickCount();
  OsUserSleep(20);
  DWORD d = OsUserGetTickCount() - t0;  // unsigned difference survives the wrap
  // The wide upper limit lets a loaded machine pass, yet a counter in microseconds would fail with
  // about 20000.
  EXPECT_GE(d, 19u);
  EXPECT_LT(d, 5000u);
}

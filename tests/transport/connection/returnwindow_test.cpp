// The window of a connection's requests in flight: a full window holds the socket thread until
// half of it came back, an answer that is not the window's never frees a place it does not
// have, and a window of silent requests is given up only while nothing waits on the way back;
// a connection that ends frees its waiting socket thread. The clock is the test clock, so that
// only releases and the test's own steps move the waiter.
#include "transport/connection/ReturnWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/OsUserClock.h"
#include "tests/TestSignal.h"

namespace {

constexpr uint32_t kLimit = 8;

struct Waiter {
  CReturnWindow& window;
  std::atomic<bool> open{true}, idle{true}, entered{false};
  std::thread thread;
  explicit Waiter(CReturnWindow& w) : window(w) {
    thread = std::thread([this] {
      window.Enter(
          kLimit, [this] { return open.load(); }, [this] { return idle.load(); });
      entered = true;
    });
  }
  ~Waiter() {
    open = false;
    // The waiter looks at `open` only when its wait on the test clock ends: the clock moves on
    // until it has left, so that a test whose step failed ends in that failure, not in a hang.
    Within10s([&] {
      OsUserTestClockAdvance(CReturnWindow::kLookMs);
      return entered.load();
    });
    if (thread.joinable()) thread.join();
  }
  // True once the waiter waits on a deadline that the clock has not reached: it has looked at
  // the window and the clock since the clock last moved (a waiter that only left its last wait
  // has not yet, and would take a later advance for the time it looked). No wait ending by now
  // is looked at first: a wait found after that began after the clock's last move.
  bool WaitsOnTheClock() {
    return Within10s([&] {
      return OsUserTestClockWaitsUntil(OsUserClockMs()) == 0 && OsUserTestClockWaits() == 1 &&
             window.Waiting();
    });
  }
};

TEST(ReturnWindow, AFullWindowHoldsTheSenderUntilHalfOfItCameBack) {
  OsUserTestClockScope clock;
  CReturnWindow window;
  window.Release();  // an answer to nothing of the window
  EXPECT_EQ(window.InFlight(), 0);
  for (uint32_t i = 0; i < kLimit; ++i)
    window.Enter(
        kLimit, [] { return true; }, [] { return true; });
  Waiter w(window);
  ASSERT_TRUE(w.WaitsOnTheClock());
  for (uint32_t i = 0; i < kLimit / 2 - 1; ++i) window.Release();
  EXPECT_FALSE(w.entered.load());
  EXPECT_EQ(window.InFlight(), static_cast<int32_t>(kLimit / 2 + 1));
  window.Release();
  ASSERT_TRUE(Within10s([&] { return w.entered.load(); }));
  EXPECT_EQ(window.InFlight(), static_cast<int32_t>(kLimit / 2 + 1));
  EXPECT_EQ(window.GivenUp(), 0u);

  // Without a bound (a port not connected yet) nothing waits.
  CReturnWindow unbound;
  for (int i = 0; i < 1000; ++i)
    unbound.Enter(
        0, [] { return true; }, [] { return false; });
  EXPECT_EQ(unbound.InFlight(), 1000);
}

TEST(ReturnWindow, SilentRequestsAreGivenUpOnlyWhileNothingWaitsOnTheWayBack) {
  struct Row {
    const char* name;
    bool returnIdle;
  };
  for (const Row& row : {Row{"receive thread idle", true}, Row{"receive thread busy", false}}) {
    SCOPED_TRACE(row.name);
    OsUserTestClockScope clock;
    CReturnWindow window;
    for (uint32_t i = 0; i < kLimit; ++i)
      window.Enter(
          kLimit, [] { return true; }, [] { return true; });
    Waiter w(window);
    w.idle = row.returnIdle;
    ASSERT_TRUE(w.WaitsOnTheClock());
    OsUserTestClockAdvance(CReturnWindow::kStallMs / 2);
    // A request that came back starts the quiet time again.
    ASSERT_TRUE(w.WaitsOnTheClock());
    window.Release();
    OsUserTestClockAdvance(CReturnWindow::kStallMs / 2 + CReturnWindow::kLookMs);
    ASSERT_TRUE(w.WaitsOnTheClock());
    EXPECT_FALSE(w.entered.load());
    OsUserTestClockAdvance(CReturnWindow::kStallMs);
    if (row.returnIdle) {
      ASSERT_TRUE(Within10s([&] { return w.entered.load(); }));
      EXPECT_EQ(window.InFlight(), 1);
      EXPECT_EQ(window.GivenUp(), 1u);
    } else {
      // A receive thread that still works (its peer does not read) keeps the window shut, until
      // the connection ends.
      ASSERT_TRUE(w.WaitsOnTheClock());
      OsUserTestClockAdvance(10 * CReturnWindow::kStallMs);
      ASSERT_TRUE(w.WaitsOnTheClock());
      EXPECT_FALSE(w.entered.load());
      w.open = false;
      OsUserTestClockAdvance(CReturnWindow::kLookMs);
      ASSERT_TRUE(Within10s([&] { return w.entered.load(); }));
      EXPECT_EQ(window.GivenUp(), 0u);
    }
  }
}

}  // namespace

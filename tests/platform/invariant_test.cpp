// The invariant checks (MV_ASSERT): a broken invariant stops the program at its place in a build
// without NDEBUG, as in the sanitizer trees, and costs nothing under NDEBUG. This file makes its
// checks as such a build does, whatever build it is part of.
#undef NDEBUG
#include <gtest/gtest.h>

#include "platform/MvAssert.h"
#include "transport/connection/ConnectionLock.h"

namespace {

int g_evaluated = 0;  // how often a condition of the release section was evaluated
bool ReleaseCheck();

}  // namespace

TEST(InvariantCheck, ABrokenInvariantAbortsNamingFileLineAndCondition) {
  int count = -1;
  MV_ASSERT(count < 0);  // holds: nothing happens
  EXPECT_DEATH(MV_ASSERT(count >= 0), "invariant_test\\.cpp:[0-9]+: invariant failed: count >= 0");
}

// A connection lock released by no holder (a second unlock, an unlock on a path that never took
// it) would let two threads dial or close one route at once.
TEST(InvariantCheck, AConnectionLockReleasedWithoutAHolderStops) {
  CConnectionLock lock;
  lock.lock();
  lock.unlock();
  EXPECT_DEATH(lock.unlock(), "invariant failed: m_held");
}

TEST(InvariantCheck, UnderNdebugTheConditionIsNotEvaluated) {
  EXPECT_TRUE(ReleaseCheck());
  EXPECT_EQ(g_evaluated, 0);
}

// The release build's form of the macro.
#define NDEBUG
#include "platform/MvAssert.h"

namespace {

bool ReleaseCheck() {
  MV_ASSERT(++g_evaluated == 100);
  return true;
}

}  // namespace

// Whether this process lends a thread's processor for a call: OsUserThreadBeginLend tried on a
// short thread of its own, so the caller's policy stays as it is. The policy it lent from, or -1.
#pragma once

#include <thread>

#include "platform/OsUserThread.h"

inline int LendOnAShortThread() {
  int lent = -1;
  std::thread([&lent] {
    lent = OsUserThreadBeginLend();
    OsUserThreadEndLend(lent);
  }).join();
  return lent;
}

// Waits until other threads of the test program sleep in a condition-variable wait, for tests
// that must act only once their waiters block (one wake-up meant for every sleeper, say). On a
// loaded machine a thread may start its wait long after it was created, so a fixed pause is no
// proof. The kernel shows each thread's current system call in /proc: glibc's condition
// variables sleep in FUTEX_WAIT_BITSET, while its mutexes (taken on the way into and out of such
// a wait) sleep in a plain FUTEX_WAIT.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

// True when the thread sleeps in a condition-variable wait right now.
inline bool MvInConditionWait(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string address;
  unsigned long op = 0;
  // A running thread shows "running" instead of the numbers.
  if (!(f >> number >> address >> std::hex >> op)) return false;
  return number == SYS_futex && (op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

// Waits until every thread sleeps in a condition-variable wait at the same time; a thread id of
// 0 is a thread that has not published its id yet. False after `bound`.
inline bool MvWaitInConditionWait(std::initializer_list<const std::atomic<pid_t>*> tids,
                                  std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool all = true;
    for (const std::atomic<pid_t>* tid : tids) all = all && *tid != 0 && MvInConditionWait(*tid);
    if (all) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

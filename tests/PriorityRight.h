// Whether this process may raise a thread's priority (the right to do so, or a limit that allows
// it): asked of the kernel on a thread of its own, which ends with the raised priority, so that
// tests of code that raises priorities know what to expect without asking that code.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

inline bool MayRaiseThreadPriority() {
  bool may = false;
  std::thread([&] {
    may = setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10) == 0;
  }).join();
  return may;
}

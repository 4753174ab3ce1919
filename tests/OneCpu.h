// For tests that need threads to share one processor (a busy thread and one that must wait
// behind it): the first processor this process may run on, and pinning the calling thread to it.
#pragma once

#include <pthread.h>
#include <sched.h>

// The lowest-numbered processor of the process's affinity; -1 when it cannot be read.
inline int FirstAllowedCpu() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  return -1;
}

// Pins the calling thread to `cpu`.
inline bool PinThisThreadTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

// CPU-load statistics of the kernel image's real-time threads: each registered thread is
// sampled through its own CPU-time clock, at most every 100 ms, and its load summed per core.
#pragma once

#include <pthread.h>

#include <cstdint>

// 0, or the errno value of a failed clock look-up or read.
int cpuload_register_task(pthread_t thread, int32_t taskId, uint32_t cpu);
// 0, or 2 when the thread was not registered.
int cpuload_unregister_task(pthread_t thread);
// Removes every registration (at stop-prepare).
void cpuload_reset();
// The highest registered CPU index + 1, or 0 without registrations.
uint32_t cpuload_num_cpus();
// One percentage per core 0 to n-1; 0, or 22 when n is 0 or the buffer is null.
int cpuload_get_load(uint32_t n, uint8_t* loads);

// The CPU set applied to the library's threads, and whether real-time priorities may be used.
#pragma once

#include <sched.h>

// Pinned to `cpu` when `single` is non-zero, else all processors. 0, or -1 on failure.
int create_cpu_set(int single, unsigned cpu, cpu_set_t* set);
// Always 0: the process is never treated as allowed to raise scheduling priorities.
int has_cap_sys_nice();

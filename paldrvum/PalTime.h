// Clocks for the kernel image (TimeAccess) and the deadline arithmetic of the library's waits.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

// The clock of every deadline of the library's waits: the monotonic one. Setting the time of
// day moves the real-time clock, and a wait measured against it would end early when the clock
// is set forward and sleep on when it is set back.
constexpr clockid_t kPalWaitClock = CLOCK_MONOTONIC;

// Now + ns on the wait clock into *deadline; false when the clock cannot be read.
bool PalDeadlineNs(uint64_t ns, timespec* deadline);
// Initialises a condition variable whose timed waits take deadlines of the wait clock; false on
// failure.
bool PalInitWaitCond(pthread_cond_t* c);
// Now + ms on the wait clock into *deadline; 0, or -1 when the clock cannot be read (logged).
int get_absolute_time(int ms, timespec* deadline);

// Clocks for the kernel image (TimeAccess) and the deadline arithmetic of the library's waits.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>
#include <ctime>

// The clock of every deadline of the library's waits: the monotonic one. Setting the time of
// day moves the real-time clock, and a wait measured against it would end early when the clock
// is set forward and sleep on when it is set back.
// Condition variables of the library run on it too: the platform layer's
// OsUserInitEventCondition (platform/OsUserCondition.h) sets them up.
constexpr clockid_t kPalWaitClock = CLOCK_MONOTONIC;

// Now + ns on the wait clock into *deadline; false when the clock cannot be read.
bool PalDeadlineNs(uint64_t ns, timespec* deadline);
// Takes the mutex by the deadline of the wait clock; pthread_mutex_clocklock's result.
int PalMutexLockUntil(pthread_mutex_t* m, const timespec* deadline);
// Takes one count of the semaphore by the deadline of the wait clock; sem_clockwait's result
// (0, or -1 with errno).
int PalSemWaitUntil(sem_t* s, const timespec* deadline);
// Now + ms on the wait clock into *deadline; 0, or -1 when the clock cannot be read (logged).
int get_absolute_time(int ms, timespec* deadline);

// Conditions on the monotonic clock and absolute deadlines, shared by the events, the wait-any
// waiter record, mutexes, semaphores and threads of the platform layer.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "platform/OsTypes.h"

// Initialises a condition whose timed waits run on CLOCK_MONOTONIC. Failures are reported to
// stderr ("InitEventCondition: ...") and give false.
bool OsUserInitEventCondition(pthread_cond_t* cond);

// The absolute time `ms` milliseconds from now on `clock`. A clock failure is reported to stderr
// ("GetAbsoluteTime: ...") and gives false; the caller's wait then fails.
bool OsUserGetAbsoluteTime(clockid_t clock, DWORD ms, timespec* deadline);

// Milliseconds of CLOCK_MONOTONIC, for measuring elapsed time within one call.
uint64_t OsUserMonotonicMs();

// The part of a time-out `ms` (OS_INFINITE stays infinite) left `elapsed` milliseconds after a
// call began; never below 0.
DWORD OsUserTimeLeft(DWORD ms, uint64_t elapsed);

// The threads of the library: the record behind every thread handle with its reference-counted
// lifetime, the one routine that creates every thread (affinity, stack, detached), waiting for a
// thread's end, and suspending and resuming real-time threads by signals.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "paldrvum/PalAbi.h"

typedef uint32_t(MV_MSABI* PalThreadStartFn)(void* context);

struct PalThreadData {
  pthread_t thread;
  PalThreadStartFn start;
  void* context;
  std::atomic<uint8_t> refs;
  uint8_t suspendable;  // 1 for real-time threads
  uint8_t exited;       // under exitMutex
  uint32_t priority;
  int32_t cpu;
  pthread_mutex_t exitMutex;
  pthread_cond_t exitCond;
  std::atomic<int32_t> suspendCount;
  std::atomic<int32_t> suspendState;  // 0 running, 3 requested, 2 suspended, 1 resume requested
};

// A real-time thread's record continues with its cyclic-wait figures (CLOCK_MONOTONIC).
struct PalRtThreadData : PalThreadData {
  int64_t totalTime;     // 100 ns
  int64_t setpointTime;  // 100 ns
  int64_t wakeupTime;    // 100 ns
  int64_t jitter;        // µs
  int64_t lastLateness;  // ns
  int64_t deadlineSec;
  int64_t deadlineNsec;
};

// The record of the calling real-time thread, null in every other thread.
extern thread_local PalRtThreadData* RtThreadCtxCurr;

// Creates a detached thread: pinned to `cpu` from priority 37 on, else on all processors; a
// stack size of 0 keeps the default. The thread's identity, or 0 on failure.
pthread_t create_thread(void* (*body)(void*), void* argument, uint32_t priority, uint32_t cpu,
                        uint64_t stackSize);

// Allocates a record with two references (handle and thread), its exit mutex and condition.
PalThreadData* PalNewThreadData(bool realtime);
// Drops one reference; the last one frees the record. Null is ignored.
void release_thread(PalThreadData* record);
// 0 when the thread has ended, 60 when the timeout (ms, -1 no limit) passed, else an error code.
int wait_for_thread_exit(PalThreadData* record, int32_t timeout);
// Sets and signals the exited flag; the end of every thread body.
void PalThreadExited(PalThreadData* record);

// Suspend support: both signal handlers installed.
bool PalSuspendSupported();
int PalSignalSuspend();
int PalSignalResume();
// Releases a suspended thread for good (count to 0, resume signal when in its handler).
void PalReleaseSuspended(PalThreadData* record);
int32_t PalSuspendThread(PalThreadData* record);
int32_t PalResumeThread(PalThreadData* record);

// Current period in ns of a timer thread of RtThreadAccess.
uint64_t PalTimerPeriodNs(const void* timer);

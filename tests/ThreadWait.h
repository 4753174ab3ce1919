// Lets a test act once other threads sleep in a wait of the platform layer (an event's or an
// address's wait, the driver's suspend handler), for tests whose point needs the sleepers asleep
// (one wake-up meant for every sleeper, say). On a loaded machine a thread may start its wait long
// after it was created, so a fixed pause is no proof; the platform's sleep notice is. While a
// watch lives, every notice is recorded with its thread; a test takes a mark, starts what makes
// the threads sleep, and waits, within a bound, until each has noted a sleep after the mark. The
// recording is async-signal-safe (the suspend handler gives its notice in a signal handler).
#pragma once

#include <semaphore.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <initializer_list>

#include "platform/OsUserCondition.h"
#include "platform/OsUserSleepNotice.h"

class MvSleepWatch {
 public:
  MvSleepWatch() {
    sem_init(&Noticed(), 0, 0);
    Count().store(0);
    OsUserSetSleepListener(&Note);
  }
  ~MvSleepWatch() {
    OsUserSetSleepListener(nullptr);
    sem_destroy(&Noticed());
  }
  MvSleepWatch(const MvSleepWatch&) = delete;
  MvSleepWatch& operator=(const MvSleepWatch&) = delete;

  // The notices so far: a later wait looks only at the ones after it.
  size_t Mark() const { return std::min(Count().load(), kNotices); }

  // Waits until every thread has noted a sleep after `mark`; a thread id of 0 is a thread that
  // has not published its id yet. False after `bound`, or when the record is full.
  bool WaitFor(std::initializer_list<const std::atomic<pid_t>*> tids, size_t mark,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    timespec deadline;
    if (!OsUserGetAbsoluteTime(CLOCK_MONOTONIC, static_cast<DWORD>(bound.count()), &deadline))
      return false;
    for (;;) {
      bool all = true;
      for (const std::atomic<pid_t>* tid : tids) all = all && *tid != 0 && NotedSince(*tid, mark);
      if (all) return true;
      if (Count().load() >= kNotices) return false;
      if (sem_clockwait(&Noticed(), CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT)
        return false;
    }
  }

 private:
  static constexpr size_t kNotices = 65536;
  static std::atomic<size_t>& Count() {
    static std::atomic<size_t> count{0};
    return count;
  }
  static std::atomic<pid_t>* Threads() {
    static std::atomic<pid_t> threads[kNotices];
    return threads;
  }
  static sem_t& Noticed() {
    static sem_t sem;
    return sem;
  }
  static void Note() {
    size_t i = Count().fetch_add(1);
    if (i < kNotices) Threads()[i].store(gettid());
    sem_post(&Noticed());
  }
  static bool NotedSince(pid_t tid, size_t mark) {
    size_t end = std::min(Count().load(), kNotices);
    for (size_t i = mark; i < end; ++i)
      if (Threads()[i].load() == tid) return true;
    return false;
  }
};

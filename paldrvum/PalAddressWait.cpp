// Address waits: one process-wide map from an address to the record its waiters share. The map
// mutex is always taken before an entry's mutex; an entry's user count changes only under the
// map mutex, so an entry is freed only when no thread can still reach it.
#include "paldrvum/PalAddressWait.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <new>

#include "paldrvum/PalTime.h"
#include "platform/OsUserCondition.h"
#include "platform/OsUserSleepNotice.h"

namespace {

// Puts threads to sleep on an address and wakes them through a shared record. The first waiter
// creates the record, later ones join it, and the last to leave erases and frees it. A wake-up
// marks the record and broadcasts, or, when there is none, stores 2 in the byte for the next
// waiter to consume. Waiters release the map mutex before sleeping, since wakers need it to find
// the record.
struct WaitInfo {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
  uint8_t signalled;
  int32_t users;
};

struct CAddressSync {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::map<volatile void*, WaitInfo*> map;
};

// Created on first use and never destroyed, so late waiters at exit find it intact.
CAddressSync& GetAddressSync() {
  static CAddressSync* sync = new CAddressSync;
  return *sync;
}

WaitInfo* NewWaitInfo() {
  WaitInfo* w = new (std::nothrow) WaitInfo();
  if (!w) return nullptr;
  if (!OsUserInitEventCondition(&w->cond)) {
    delete w;
    return nullptr;
  }
  if (pthread_mutex_init(&w->mutex, nullptr) != 0) {
    pthread_cond_destroy(&w->cond);
    delete w;
    return nullptr;
  }
  // The creating waiter is already counted, so only waiters that join an existing record increment
  // this.
  w->users = 1;
  return w;
}

}  // namespace

int MvWaitOnAddress(volatile void* address, void*, uint32_t, uint32_t timeout) {
  bool unlimited = timeout == kPalInfiniteWait;
  timespec deadline{};
  if (!unlimited) {
    // Widened before multiplying: 5000 ms is 5000000000 ns, which does not fit in 32 bits. The
    // deadline is set before locking, so time spent queuing for the mutexes counts too.
    if (!PalDeadlineNs(uint64_t{timeout} * 1000000u, &deadline)) return -1;
  }
  CAddressSync& sync = GetAddressSync();
  if (pthread_mutex_lock(&sync.lock) != 0) return -1;
  WaitInfo* w;
  auto it = sync.map.find(address);
  if (it != sync.map.end()) {
    w = it->second;
    ++w->users;
  } else {
    volatile uint8_t* byte = static_cast<volatile uint8_t*>(address);
    // Checked and consumed under the map mutex, so no wake-up can slip in between this test and
    // the insertion of the new record.
    if (*byte == 2) {
      *byte = 1;
      pthread_mutex_unlock(&sync.lock);
      return 0;
    }
    w = NewWaitInfo();
    if (!w) {
      pthread_mutex_unlock(&sync.lock);
      return -1;
    }
    sync.map[address] = w;
  }
  // A failed unlock is only noted, because the user count taken above must still be given back
  // below.
  bool failed = pthread_mutex_unlock(&sync.lock) != 0;

  int result = 0;
  if (pthread_mutex_lock(&w->mutex) != 0) {
    failed = true;
  } else {
    // A wake-up may arrive after the map mutex is released and before this one is taken; the flag
    // then replaces the sleep.
    if (!w->signalled) {
      OsUserNoteSleep();
      int rc = unlimited ? pthread_cond_wait(&w->cond, &w->mutex)
                         : pthread_cond_timedwait(&w->cond, &w->mutex, &deadline);
      if (rc == 0)
        w->signalled = 0;
      else if (rc == ETIMEDOUT)
        result = 60;
      else
        result = -1;
    }
    if (pthread_mutex_unlock(&w->mutex) != 0) failed = true;
  }

  if (pthread_mutex_lock(&sync.lock) != 0) return -1;
  if (--w->users == 0) {
    if (pthread_mutex_destroy(&w->mutex) != 0) failed = true;
    if (pthread_cond_destroy(&w->cond) != 0) failed = true;
    sync.map.erase(address);
    delete w;
  }
  if (pthread_mutex_unlock(&sync.lock) != 0) failed = true;
  return failed ? -1 : result;
}

int MvWakeByAddressSingle(volatile void* address) {
  CAddressSync& sync = GetAddressSync();
  if (pthread_mutex_lock(&sync.lock) != 0) return -1;
  bool failed = false;
  auto it = sync.map.find(address);
  if (it != sync.map.end()) {
    WaitInfo* w = it->second;
    // The map mutex is still held here, which keeps the last waiter from freeing the record during
    // the wake-up.
    if (pthread_mutex_lock(&w->mutex) != 0) {
      failed = true;
    } else {
      w->signalled = 1;
      if (pthread_cond_broadcast(&w->cond) != 0) failed = true;
      if (pthread_mutex_unlock(&w->mutex) != 0) failed = true;
    }
  } else {
    *static_cast<volatile uint8_t*>(address) = 2;
  }
  if (pthread_mutex_unlock(&sync.lock) != 0) failed = true;
  return failed ? -1 : 0;
}

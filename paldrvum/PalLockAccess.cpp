// MutexAccess (id 12) and RtLockAccess (id 33): the kernel image's mutexes and spin locks in
// memory it supplies, and its simple, read-write and interruptible real-time locks held by
// handle. Every platform mutex asks for priority inheritance, so a holder is raised while a
// real-time thread waits for it; no lock spins.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "paldrvum/MvLog.h"
#include "paldrvum/PalAbi.h"
#include "paldrvum/PalTime.h"
#include "platform/OsUserCondition.h"

namespace {

// The image's lock object (at least 24 bytes).
struct PalMutexObject {
  pthread_mutex_t* mutex;
  // Thread id of the holder, kept only for owner-checked locks; 0 means none. It is read and set
  // under the mutex, so it need not be atomic.
  uint64_t owner;
  uint8_t ownerCheck;
};

// Results of RtLockAccess. A disabled lock answers a positive value, the other refusals negative
// ones, and 0 means success.
constexpr int32_t kLockDisabled = 1;
constexpr int32_t kLockFailed = -1;
constexpr int32_t kLockInitFailed = -2;
constexpr int32_t kLockNoMemory = -3;
constexpr int32_t kLockNotSupported = -4;
constexpr int32_t kLockTimedOut = -5;

// A recursive mutex with priority inheritance; a default one when attributes are refused.
int InitRecursivePiMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return pthread_mutex_init(m, nullptr);
  // The recursive type lets a holder lock again without blocking. The simple locks count on this
  // for nested enters, and the owner check of MutexLock for getting as far as its test.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  int rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

// The thread id as an integer, so that it fits an atomic and 0 can stand for no owner.
uint64_t Self() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace

// ---- MutexAccess ----

MV_MSABI int32_t MutexAccess__SpinlockCreate(void*, PalMutexObject* o, uint64_t size,
                                             uint32_t kind) {
  // The caller's 24 bytes are exactly two 8-byte fields plus the flag with its padding. The
  // platform mutex is larger, so it lives on the heap and the object holds only its pointer.
  if (!o || size < 24) return -1;
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(calloc(1, sizeof(pthread_mutex_t)));
  if (!m) return -1;
  InitRecursivePiMutex(m);
  o->mutex = m;
  o->owner = 0;
  // Only kind 1 turns the owner check on. MutexCreate passes 0, which gives a mutex its holder may
  // take again.
  o->ownerCheck = kind == 1;
  return 0;
}

MV_MSABI int32_t MutexAccess__MutexCreate(void* self, PalMutexObject* o, uint64_t size) {
  return MutexAccess__SpinlockCreate(self, o, size, 0);
}

MV_MSABI int32_t MutexAccess__MutexDestroy(void*, PalMutexObject* o) {
  if (!o || !o->mutex) return -1;
  pthread_mutex_destroy(o->mutex);
  free(o->mutex);
  // With the pointer cleared, a later lock, unlock or second destroy of this object answers -1
  // instead of touching freed memory.
  o->mutex = nullptr;
  return 0;
}

MV_MSABI int32_t MutexAccess__MutexTryLock(void*, PalMutexObject* o) {
  if (!o || !o->mutex) return -1;
  // Hands back the platform's own result: 0 when taken, EBUSY when another thread holds it.
  return pthread_mutex_trylock(o->mutex);
}

MV_MSABI int32_t MutexAccess__MutexLock(void*, PalMutexObject* o) {
  if (!o || !o->mutex) return -1;
  pthread_mutex_lock(o->mutex);
  if (o->ownerCheck) {
    // The recursive mutex lets its holder through a second time, so a repeated acquire shows up
    // here as an owner equal to the caller rather than as a hang.
    if (o->owner == Self()) {
      // Taking an owner-checked spin lock twice breaks the image's own locking.
      mvlog(3, "Error: spin lock %p acquired again by its owner.\n", static_cast<void*>(o));
      abort();
    }
    o->owner = Self();
  }
  return 0;
}

MV_MSABI int32_t MutexAccess__MutexUnlock(void*, PalMutexObject* o) {
  if (!o || !o->mutex) return -1;
  // Cleared while the mutex is still held. After the unlock, this store could wipe out the id of
  // the next holder.
  o->owner = 0;
  pthread_mutex_unlock(o->mutex);
  return 0;
}

// The first five slots serve mutexes and the last four spin locks. Both share destroy, lock and
// unlock; only the flag set at creation tells them apart.
PAL_INSTANCE(g_MutexAccess, 9, PalSlot(MutexAccess__MutexCreate),
             PalSlot(MutexAccess__MutexDestroy), PalSlot(MutexAccess__MutexTryLock),
             PalSlot(MutexAccess__MutexLock), PalSlot(MutexAccess__MutexUnlock),
             PalSlot(MutexAccess__SpinlockCreate), PalSlot(MutexAccess__MutexDestroy),
             PalSlot(MutexAccess__MutexLock), PalSlot(MutexAccess__MutexUnlock));
PalItfDesc g_MutexAccessItfDesc = PAL_DESC(g_MutexAccess, 12, 1);

// ---- RtLockAccess: simple locks ----

// A simple lock knows its holder, so that a leave by a thread that does not hold it fails
// without handing the mutex to pthread_mutex_unlock. The holder alone changes the depth.
struct PalSimpleLock {
  pthread_mutex_t mutex;
  std::atomic<uint64_t> owner{0};
  // Nested enters of the holder: 1 after the first enter, 0 when free.
  uint32_t depth = 0;
};

namespace {
// Runs with the mutex just taken, which protects depth. Only the outermost enter, taking depth
// from 0 to 1, stores the owner.
int32_t TakenBySelf(PalSimpleLock* l) {
  if (l->depth++ == 0) l->owner.store(Self());
  return 0;
}
}  // namespace

MV_MSABI int32_t RtLockAccess__LockCreate(void*, PalSimpleLock** out) {
  PalSimpleLock* l = new (std::nothrow) PalSimpleLock;
  if (!l) return kLockNoMemory;
  if (InitRecursivePiMutex(&l->mutex) != 0) {
    delete l;
    return kLockInitFailed;
  }
  *out = l;
  return 0;
}

MV_MSABI int32_t RtLockAccess__LockEnter(void*, PalSimpleLock* l) {
  return pthread_mutex_lock(&l->mutex) == 0 ? TakenBySelf(l) : kLockFailed;
}

MV_MSABI int32_t RtLockAccess__LockTryEnter(void*, PalSimpleLock* l, uint32_t ns) {
  // Zero means one attempt without waiting. Other values are a limit in nanoseconds, at most about
  // 4.29 s in 32 bits.
  if (ns == 0) return pthread_mutex_trylock(&l->mutex) == 0 ? TakenBySelf(l) : kLockFailed;
  timespec deadline;
  if (!PalDeadlineNs(ns, &deadline)) return kLockFailed;
  int rc = PalMutexLockUntil(&l->mutex, &deadline);
  if (rc == 0) return TakenBySelf(l);
  return rc == ETIMEDOUT ? kLockTimedOut : kLockFailed;
}

MV_MSABI int32_t RtLockAccess__LockLeave(void*, PalSimpleLock* l) {
  // This read needs no mutex: a thread can find its own id here only if it stored it and still
  // holds the lock.
  if (l->owner.load() != Self()) return kLockFailed;
  // After two enters depth is 2: the first leave makes it 1 and keeps the owner, the second makes
  // it 0 and clears it. The mutex is unlocked once per leave, since it counts nested locks too.
  if (--l->depth == 0) l->owner.store(0);
  return pthread_mutex_unlock(&l->mutex) == 0 ? 0 : kLockFailed;
}

MV_MSABI int32_t RtLockAccess__LockDestroy(void*, PalSimpleLock* l) {
  if (l) {
    pthread_mutex_destroy(&l->mutex);
    delete l;
  }
  return 0;
}

// ---- RtLockAccess: read-write locks ----

namespace {

// Readers only count themselves in and out; a writer holds gate from enter to leave. The state
// mutex and cond serve just for a writer's sleep until readers reaches 0. As writers wait for
// readers with the gate held, writersWaiting is 0 or 1.
struct PalRwLock {
  std::atomic<int32_t> readers;
  std::atomic<int32_t> writerActive;
  std::atomic<int32_t> writersWaiting;
  pthread_mutex_t gate;
  pthread_mutex_t state;
  pthread_cond_t cond;
};

// Sleeps until the writer holding the gate leaves. Blocking on the mutex itself, not on a
// condition, lets priority inheritance raise that writer.
void PassGate(PalRwLock* l) {
  pthread_mutex_lock(&l->gate);
  pthread_mutex_unlock(&l->gate);
}

// The last reader out wakes the writers waiting for it.
void ReaderLeft(PalRwLock* l) {
  // With two readers inside, the first to leave gets 2 from fetch_sub and wakes nobody; the second
  // gets 1 and looks for a writer.
  if (l->readers.fetch_sub(1) == 1 && l->writersWaiting.load() != 0) {
    // Taking state keeps the broadcast from falling between a writer's check of readers and its
    // sleep, where it would be lost.
    pthread_mutex_lock(&l->state);
    if (l->writersWaiting.load() != 0) pthread_cond_broadcast(&l->cond);
    pthread_mutex_unlock(&l->state);
  }
}

// Steps after the gate: wait for the readers, then become the active writer.
int WaitForReaders(PalRwLock* l, const timespec* deadline) {
  pthread_mutex_lock(&l->state);
  // Announced before readers is tested: either the writer sees the count at 0, or the last reader
  // sees the writer waiting.
  l->writersWaiting.fetch_add(1);
  for (;;) {
    while (l->readers.load() != 0) {
      // The deadline is absolute, so waking early and waiting again does not lengthen the total
      // wait.
      int rc = deadline ? pthread_cond_timedwait(&l->cond, &l->state, deadline)
                        : pthread_cond_wait(&l->cond, &l->state);
      if (rc != 0 && deadline) {
        l->writersWaiting.fetch_sub(1);
        pthread_mutex_unlock(&l->state);
        return rc;
      }
    }
    // The flag goes up before readers is read again, while a reader counts itself before reading
    // the flag. With sequentially consistent atomics at least one of them sees the other, so they
    // never both enter. If a reader slipped in, the flag is withdrawn and the wait resumes.
    l->writerActive.store(1);
    if (l->readers.load() == 0) break;
    l->writerActive.store(0);
  }
  l->writersWaiting.fetch_sub(1);
  pthread_mutex_unlock(&l->state);
  return 0;
}

}  // namespace

MV_MSABI int32_t RtLockAccess__RwLockCreate(void*, PalRwLock** out) {
  // Zeroed memory gives the starting state: no readers, no active writer and none waiting.
  PalRwLock* l = static_cast<PalRwLock*>(calloc(1, sizeof(PalRwLock)));
  if (!l) return kLockNoMemory;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) {
    free(l);
    return kLockInitFailed;
  }
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  bool ok = false;
  if (pthread_mutex_init(&l->state, &attr) == 0) {
    if (pthread_mutex_init(&l->gate, &attr) == 0) {
      if (OsUserInitEventCondition(&l->cond))
        ok = true;
      else
        pthread_mutex_destroy(&l->gate);
    }
    // Undoes only the steps that succeeded, in reverse order.
    if (!ok) pthread_mutex_destroy(&l->state);
  }
  pthread_mutexattr_destroy(&attr);
  if (!ok) {
    free(l);
    return kLockInitFailed;
  }
  *out = l;
  return 0;
}

MV_MSABI int32_t RtLockAccess__RwLockEnterRead(void*, PalRwLock* l) {
  for (;;) {
    while (l->writerActive.load() != 0) PassGate(l);
    // Counted first, checked second. If a writer became active in between, the count is taken
    // back, which may wake that writer, and the reader waits at the gate before trying again.
    l->readers.fetch_add(1);
    if (l->writerActive.load() == 0) return 0;
    ReaderLeft(l);
    PassGate(l);
  }
}

MV_MSABI int32_t RtLockAccess__RwLockEnterWrite(void*, PalRwLock* l) {
  // The gate admits one writer at a time and stays locked until RwLockLeaveWrite. The same thread
  // must therefore leave, and must not enter again before that.
  pthread_mutex_lock(&l->gate);
  WaitForReaders(l, nullptr);
  return 0;
}

MV_MSABI int32_t RtLockAccess__RwLockTryEnterWrite(void*, PalRwLock* l, uint32_t ns) {
  timespec deadline;
  if (!PalDeadlineNs(ns, &deadline)) return kLockFailed;
  int rc = PalMutexLockUntil(&l->gate, &deadline);
  if (rc != 0) return rc == ETIMEDOUT ? kLockTimedOut : kLockFailed;
  // Both waits share one deadline: of 5 ms, a 3 ms wait for the gate leaves 2 ms for the readers.
  rc = WaitForReaders(l, &deadline);
  if (rc != 0) {
    l->writerActive.store(0);
    pthread_mutex_unlock(&l->gate);
    return rc == ETIMEDOUT ? kLockTimedOut : kLockFailed;
  }
  return 0;
}

MV_MSABI int32_t RtLockAccess__RwLockLeaveRead(void*, PalRwLock* l) {
  ReaderLeft(l);
  return 0;
}

MV_MSABI int32_t RtLockAccess__RwLockLeaveWrite(void*, PalRwLock* l) {
  // The flag drops before the gate opens, so readers released by the gate find no active writer
  // and need not go round again.
  l->writerActive.store(0);
  pthread_mutex_unlock(&l->gate);
  return 0;
}

MV_MSABI int32_t RtLockAccess__RwLockDestroy(void*, PalRwLock* l) {
  if (l) {
    pthread_cond_destroy(&l->cond);
    pthread_mutex_destroy(&l->state);
    pthread_mutex_destroy(&l->gate);
    free(l);
  }
  return 0;
}

// ---- RtLockAccess: interruptible locks ----

namespace {

// The mutex guards the other fields and is held only during each call, not while the lock is
// owned. Ownership is the owned flag, and waiting threads sleep on cond.
struct PalInterruptibleLock {
  uint8_t enabled;
  int32_t waiters;
  // Enters beyond the first, so 0 while the lock is held once.
  int32_t depth;
  pthread_t owner;
  // The owner field means something only while this is true, since pthread_t has no portable empty
  // value.
  bool owned;
  pthread_cond_t cond;
  pthread_mutex_t mutex;
};

bool IsOwner(const PalInterruptibleLock* l) {
  return l->owned && pthread_equal(l->owner, pthread_self());
}

}  // namespace

MV_MSABI int32_t RtLockAccess__InterruptibleLockCreate(void*, PalInterruptibleLock** out) {
  PalInterruptibleLock* l =
      static_cast<PalInterruptibleLock*>(calloc(1, sizeof(PalInterruptibleLock)));
  if (!l) return kLockNoMemory;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) {
    free(l);
    return kLockInitFailed;
  }
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  int rc = pthread_mutex_init(&l->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    free(l);
    return kLockInitFailed;
  }
  if (!OsUserInitEventCondition(&l->cond)) {
    pthread_mutex_destroy(&l->mutex);
    free(l);
    return kLockInitFailed;
  }
  l->enabled = 1;
  *out = l;
  return 0;
}

MV_MSABI int32_t RtLockAccess__InterruptibleLockEnter(void*, PalInterruptibleLock* l) {
  pthread_mutex_lock(&l->mutex);
  int32_t result = 0;
  // Tested before enabled, so a holder can still nest while the lock is disabled.
  if (IsOwner(l)) {
    ++l->depth;
  } else if (!l->enabled) {
    result = kLockDisabled;
  } else {
    while (l->owned) {
      ++l->waiters;
      pthread_cond_wait(&l->cond, &l->mutex);
      --l->waiters;
      // Checked before owned is looked at again: a waiter woken by disabling gives up even if the
      // lock has just come free.
      if (!l->enabled) {
        result = kLockDisabled;
        break;
      }
    }
    if (result == 0) {
      l->owner = pthread_self();
      l->owned = true;
    }
  }
  pthread_mutex_unlock(&l->mutex);
  return result;
}

MV_MSABI int32_t RtLockAccess__InterruptibleLockLeave(void*, PalInterruptibleLock* l) {
  pthread_mutex_lock(&l->mutex);
  int32_t result = 0;
  if (!IsOwner(l)) {
    result = kLockFailed;
  } else if (l->depth > 0) {
    // Three enters leave depth at 2, so two leaves count down and the third releases.
    --l->depth;
  } else {
    l->owned = false;
    // One waiter is enough, as only one can take the lock. If another thread gets in first, the
    // woken one finds owned set and sleeps again.
    if (l->waiters > 0) pthread_cond_signal(&l->cond);
  }
  pthread_mutex_unlock(&l->mutex);
  return result;
}

MV_MSABI int32_t RtLockAccess__InterruptibleLockIsEnabled(void*, PalInterruptibleLock* l,
                                                          uint8_t* out) {
  pthread_mutex_lock(&l->mutex);
  *out = l->enabled;
  pthread_mutex_unlock(&l->mutex);
  return 0;
}

MV_MSABI int32_t RtLockAccess__InterruptibleLockSetEnabled(void*, PalInterruptibleLock* l,
                                                           uint8_t value) {
  pthread_mutex_lock(&l->mutex);
  if (value != l->enabled) {
    l->enabled = value;
    // Disabling wakes all waiters so that each can return kLockDisabled. The present holder keeps
    // the lock and leaves as usual.
    if (value == 0 && l->waiters > 0) pthread_cond_broadcast(&l->cond);
  }
  pthread_mutex_unlock(&l->mutex);
  return 0;
}

MV_MSABI int32_t RtLockAccess__InterruptibleLockGetOwner(void*) { return kLockNotSupported; }

MV_MSABI int32_t RtLockAccess__InterruptibleLockDestroy(void*, PalInterruptibleLock* l) {
  if (l) {
    // No thread may still wait on or use the lock here; a null handle is accepted and answers 0.
    pthread_cond_destroy(&l->cond);
    pthread_mutex_destroy(&l->mutex);
    free(l);
  }
  return 0;
}

// Slots are found by position: five for simple locks, seven for read-write locks, seven for
// interruptible ones.
PAL_INSTANCE(g_RtLockAccess, 19, PalSlot(RtLockAccess__LockCreate),
             PalSlot(RtLockAccess__LockEnter), PalSlot(RtLockAccess__LockTryEnter),
             PalSlot(RtLockAccess__LockLeave), PalSlot(RtLockAccess__LockDestroy),
             PalSlot(RtLockAccess__RwLockCreate), PalSlot(RtLockAccess__RwLockEnterRead),
             PalSlot(RtLockAccess__RwLockEnterWrite), PalSlot(RtLockAccess__RwLockTryEnterWrite),
             PalSlot(RtLockAccess__RwLockLeaveRead), PalSlot(RtLockAccess__RwLockLeaveWrite),
             PalSlot(RtLockAccess__RwLockDestroy), PalSlot(RtLockAccess__InterruptibleLockCreate),
             PalSlot(RtLockAccess__InterruptibleLockEnter),
             PalSlot(RtLockAccess__InterruptibleLockLeave),
             PalSlot(RtLockAccess__InterruptibleLockIsEnabled),
             PalSlot(RtLockAccess__InterruptibleLockSetEnabled),
             PalSlot(RtLockAccess__InterruptibleLockGetOwner),
             PalSlot(RtLockAccess__InterruptibleLockDestroy));
PalItfDesc g_RtLockAccessItfDesc = PAL_DESC(g_RtLockAccess, 33, 2);

// PalEventAccess (id 18) and SemaphoreAccess (id 22): Win32-like events with manual or automatic
// reset, and counting semaphores, for the kernel image's threads. Waits take CLOCK_REALTIME
// deadlines; a timed-out event wait answers 1, a timed-out semaphore wait 258 (the interface's
// values, whatever the host's errno numbering).
#include <pthread.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "paldrvum/MvLog.h"
#include "paldrvum/PalAbi.h"
#include "paldrvum/PalTime.h"

namespace {

struct PalSystemEvent {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
  uint32_t autoReset;
  uint32_t signalled;
};

bool InitEventMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) {
    mvlog(3,
          "Initializing mutex attribute failed (%d), event mutex without priority "
          "inheritance.\n",
          rc);
  } else {
    rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc != 0)
      mvlog(3,
            "Setting mutex protocol (PTHREAD_PRIO_INHERIT) failed (%d), event mutex without "
            "priority inheritance.\n",
            rc);
    rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc == 0) return true;
    mvlog(3,
          "Initializing mutex with priority inheritance failed (%d), retrying with default "
          "attributes.\n",
          rc);
  }
  rc = pthread_mutex_init(m, nullptr);
  if (rc != 0) {
    mvlog(3, "Initializing mutex failed (%d)\n", rc);
    return false;
  }
  return true;
}

bool InitRealtimeCond(pthread_cond_t* c) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  pthread_condattr_setclock(&attr, CLOCK_REALTIME);
  int rc = pthread_cond_init(c, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) mvlog(3, "Error: pthread_cond_init failure (%d)\n", rc);
  return rc == 0;
}

// Sets or clears the flag. A set wakes the waiters: all of them for an event that stays set, one
// for an auto-reset event, which only one wait can take (a woken waiter that finds it taken waits
// again). 0, or 2 on failure.
int32_t ChangeEvent(PalSystemEvent* e, uint32_t value) {
  if (!e) {
    mvlog(3, "Error: pEvent == NULL\n");
    return 2;
  }
  int rc = pthread_mutex_lock(&e->mutex);
  if (rc != 0) {
    mvlog(3, "Error: pthread_mutex_lock failure (%d)\n", rc);
    e->signalled = value;
    return 2;
  }
  e->signalled = value;
  int result = 0;
  if (value) {
    rc = e->autoReset ? pthread_cond_signal(&e->cond) : pthread_cond_broadcast(&e->cond);
    if (rc != 0) {
      mvlog(3, "Error: pthread_cond_broadcast failure (%d)\n", rc);
      result = 2;
    }
  }
  rc = pthread_mutex_unlock(&e->mutex);
  if (rc != 0) {
    mvlog(3, "Error: pthread_mutex_unlock failure (%d)\n", rc);
    result = 2;
  }
  return result;
}

}  // namespace

MV_MSABI PalSystemEvent* PalEventAccess__CreateSystemEvent(void*, uint32_t type, uint32_t initial) {
  PalSystemEvent* e = static_cast<PalSystemEvent*>(calloc(1, sizeof(PalSystemEvent)));
  if (!e) {
    mvlog(3, "Error: SystemEvent malloc failure.\n");
    return nullptr;
  }
  if (!InitEventMutex(&e->mutex)) {
    free(e);
    return nullptr;
  }
  if (!InitRealtimeCond(&e->cond)) {
    pthread_mutex_destroy(&e->mutex);
    free(e);
    return nullptr;
  }
  e->autoReset = type != 0;
  e->signalled = initial == 1;
  return e;
}

MV_MSABI void PalEventAccess__DeleteSystemEvent(void*, PalSystemEvent* e) {
  if (!e) {
    mvlog(3, "Error: pEvent == NULL\n");
    return;
  }
  int rc = pthread_cond_destroy(&e->cond);
  if (rc != 0) mvlog(3, "Error: pthread_cond_destroy failure (%d)\n", rc);
  rc = pthread_mutex_destroy(&e->mutex);
  if (rc != 0) mvlog(3, "Error: pthread_mutex_destroy failure (%d)\n", rc);
  free(e);
}

MV_MSABI int32_t PalEventAccess__SetSystemEvent(void*, PalSystemEvent* e) {
  return ChangeEvent(e, 1);
}

MV_MSABI int32_t PalEventAccess__ResetSystemEvent(void*, PalSystemEvent* e) {
  return ChangeEvent(e, 0);
}

MV_MSABI int32_t PalEventAccess__WaitForSystemEvent(void*, PalSystemEvent* e, int32_t timeout) {
  if (!e) {
    mvlog(3, "Error: pEvent == NULL\n");
    return 2;
  }
  int error = pthread_mutex_lock(&e->mutex);
  bool locked = error == 0;
  if (!locked) mvlog(3, "Error: pthread_mutex_lock failed (%d).\n", error);
  if (!e->signalled) {
    if (timeout == -1) {
      while (!e->signalled) {
        if (error != 0) continue;  // no blocking again after a failure
        int rc = pthread_cond_wait(&e->cond, &e->mutex);
        if (rc != 0) {
          mvlog(3, "Error: pthread_cond_wait failed (%d).\n", rc);
          error = rc;
        }
      }
    } else {
      timespec deadline;
      if (get_absolute_time(timeout, &deadline) != 0) {
        if (locked) pthread_mutex_unlock(&e->mutex);
        return 2;
      }
      while (!e->signalled) {
        if (error != 0) continue;
        int rc = pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
        if (rc == ETIMEDOUT) {
          error = ETIMEDOUT;
          break;
        }
        if (rc != 0) {
          mvlog(3, "Error: pthread_cond_timedwait failed (%d).\n", rc);
          error = rc;
        }
      }
    }
  }
  if (e->autoReset && error == 0) e->signalled = 0;
  if (locked) {
    int rc = pthread_mutex_unlock(&e->mutex);
    if (rc != 0) {
      mvlog(3, "Error: pthread_mutex_unlock failed (%d).\n", rc);
      error = rc;
    }
  }
  if (error == 0) return 0;
  return error == ETIMEDOUT ? 1 : 2;
}

MV_MSABI int32_t PalEventAccess__WaitForMultipleSystemEvents(void*) {
  mvlog(3, "Error: %s should not be used yet.\n", "PalEventAccess__WaitForMultipleSystemEvents");
  return -1;
}

PAL_INSTANCE(g_PalEventAccess, 6, PalSlot(PalEventAccess__CreateSystemEvent),
             PalSlot(PalEventAccess__DeleteSystemEvent), PalSlot(PalEventAccess__SetSystemEvent),
             PalSlot(PalEventAccess__ResetSystemEvent), PalSlot(PalEventAccess__WaitForSystemEvent),
             PalSlot(PalEventAccess__WaitForMultipleSystemEvents));
PalItfDesc g_PalEventAccessItfDesc = PAL_DESC(g_PalEventAccess, 18, 1);

MV_MSABI sem_t* SemaphoreAccess__CreateSemaphore(void*, uint32_t initial) {
  sem_t* s = static_cast<sem_t*>(calloc(1, sizeof(sem_t)));
  if (!s) return nullptr;
  if (sem_init(s, 0, initial) != 0) {
    int e = errno;
    mvlog(3, "Error: sem_init failed: %s (%d)\n", strerror(e), e);
    free(s);
    return nullptr;
  }
  return s;
}

MV_MSABI int32_t SemaphoreAccess__DeleteSemaphore(void*, sem_t* s) {
  if (!s) return -1;
  int r = sem_destroy(s);
  if (r != 0) {
    int e = errno;
    mvlog(3, "Error: sem_destroy failed: %s (%d)\n", strerror(e), e);
  }
  free(s);
  return r == 0 ? 0 : -1;
}

MV_MSABI int32_t SemaphoreAccess__ReleaseSemaphore(void*, sem_t* s, uint32_t count) {
  if (!s) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (sem_post(s) != 0) {
      int e = errno;
      mvlog(3, "Error: sem_post failed on %u of %d: %s (%d)\n", i, static_cast<int>(count),
            strerror(e), e);
      return -1;
    }
  }
  return 0;
}

MV_MSABI int32_t SemaphoreAccess__WaitForSemaphore(void*, sem_t* s, int32_t timeout) {
  if (!s) return -1;
  if (timeout == -1) {
    int r;
    while ((r = sem_wait(s)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      int e = errno;
      mvlog(3, "Error: sem_wait failed: %s (%d)\n", strerror(e), e);
      return -1;
    }
    return 0;
  }
  timespec deadline;
  if (get_absolute_time(timeout, &deadline) != 0) return -1;
  int r;
  while ((r = sem_timedwait(s, &deadline)) != 0 && errno == EINTR) {
  }
  if (r == 0) return 0;
  int e = errno;
  if (e == ETIMEDOUT) return 258;
  mvlog(3, "Error: sem timed wait failed: %s (%d)\n", strerror(e), e);
  return -1;
}

PAL_INSTANCE(g_SemaphoreAccess, 4, PalSlot(SemaphoreAccess__CreateSemaphore),
             PalSlot(SemaphoreAccess__DeleteSemaphore), PalSlot(SemaphoreAccess__ReleaseSemaphore),
             PalSlot(SemaphoreAccess__WaitForSemaphore));
PalItfDesc g_SemaphoreAccessItfDesc = PAL_DESC(g_SemaphoreAccess, 22, 1);

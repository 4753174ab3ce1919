// Win32-style events: the event object COsUserEvent (manual-reset or auto-reset, with waits on
// the monotonic clock), its handle form _OsEventHandle (type code 3, which fires wait-any
// waiters when set) and the OsUser event calls on those handles.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/OsTypes.h"
#include "platform/OsUserHandle.h"

typedef HANDLE OS_USER_EVENT_HANDLE;

// One event. A Set releases every thread that waits at that moment (for an auto-reset event
// too: each of them returns 0 and the event is left clear); a thread that starts waiting while
// the event is set succeeds at once and clears an auto-reset event.
struct COsUserEvent {
  pthread_mutex_t mutex;  // guards the signalled state and the waits on cond
  pthread_cond_t cond;  // CLOCK_MONOTONIC
  uint8_t valid = 0;    // the condition was created
  uint8_t autoReset = 0;
  std::atomic<uint8_t> state{0};  // 1 signalled
  uint64_t generation = 0;  // number of Sets, under the mutex: tells a Set from other wake-ups

  COsUserEvent();
  virtual ~COsUserEvent();
  COsUserEvent(const COsUserEvent&) = delete;
  COsUserEvent& operator=(const COsUserEvent&) = delete;

  // Creates the condition; an event whose condition could not be created stays invalid: its
  // waits fail and Set and Clear do nothing.
  bool Create(BOOL manualReset);
  // 0 when the event was obtained, OS_WAIT_TIMEOUT, or OS_WAIT_FAILED. OS_INFINITE waits
  // without a deadline; a deadline is one of the clock of deadlines (OsUserClock.h), which a
  // test can run as its test clock.
  DWORD Wait(DWORD ms);
  DWORD Wait();
  void Signal();
  void Clear();
  void Lock() { pthread_mutex_lock(&mutex); }
  void Unlock() { pthread_mutex_unlock(&mutex); }
  bool IsSet() const { return state.load() != 0; }

  // Called by Signal under the event's mutex; an event handle fires its waiters here.
  virtual void SignalAdditionalEventsCritical() {}

 private:
  DWORD WaitLocked(const timespec* deadline);
  DWORD WaitOnTestClock(DWORD ms);
};

struct _OsEventHandle;

// The event of an event handle: setting it fires the handle's wait-any waiters.
struct COsUserEventInternal : COsUserEvent {
  _OsEventHandle* owner;
  explicit COsUserEventInternal(_OsEventHandle* handle) : owner(handle) {}
  void SignalAdditionalEventsCritical() override;
};

struct _OsEventHandle : _OsUserHandle {
  COsUserEventInternal event;
  // Registered waiters, so that a Set without waiters skips the waiter-list lock. Counted up
  // before a registration and read after the state is set (both sequentially consistent):
  // either the Set sees the waiter, or the registration sees the set state.
  std::atomic<int32_t> waiterCount{0};

  _OsEventHandle() : _OsUserHandle(OS_HANDLE_EVENT), event(this) {}
  bool SupportsAdditionalEvents() override { return true; }
  bool AddAdditionalEvent(_OsUserAddEvent* waiter) override {
    waiterCount.fetch_add(1);
    return _OsUserHandle::AddAdditionalEvent(waiter);
  }
  void RemoveAdditionalEvent(_OsUserAddEvent* waiter) override {
    _OsUserHandle::RemoveAdditionalEvent(waiter);
    waiterCount.fetch_sub(1);
  }
  void SignalAdditionalEventsCritical() override {
    if (waiterCount.load() != 0) _OsUserHandle::SignalAdditionalEventsCritical();
  }
  void Lock() override { event.Lock(); }
  void Unlock() override { event.Unlock(); }
  bool IsEventSignalled() override { return event.IsSet(); }
};

// NULL when attributes or a name are given, or when the event cannot be created.
OS_USER_EVENT_HANDLE OsUserCreateEvent(PVOID attributes, BOOL manualReset, BOOL initialState,
                                       LPCTSTR name);
BOOL OsUserSetEvent(OS_USER_EVENT_HANDLE handle);
BOOL OsUserResetEvent(OS_USER_EVENT_HANDLE handle);
DWORD OsUserWaitForEvent(OS_USER_EVENT_HANDLE handle, DWORD ms);
DWORD OsUserWaitForEventEx(OS_USER_EVENT_HANDLE handle, DWORD ms, BOOL alertable);
BOOL OsUserDeleteEvent(OS_USER_EVENT_HANDLE handle);

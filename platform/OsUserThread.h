// Threads as waitable handles (type code 2): a thread handle is signalled once its thread
// function has returned. The handle and the running thread each hold a reference to the
// thread object; whichever lets go last frees it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/OsTypes.h"
#include "platform/OsUserEvent.h"
#include "platform/OsUserHandle.h"

// A thread function, called in the Microsoft x64 calling convention; its result is ignored.
typedef DWORD(MV_MSABI* OS_USER_THREAD_START_ROUTINE)(LPVOID argument);

constexpr DWORD OS_CREATE_SUSPENDED = 4;

struct COsThread : _OsUserHandle {
  pthread_t thread{};
  bool attached = false;  // a POSIX thread is attached (started, handle not closed)
  OS_USER_EVENT_HANDLE resumeEvent = nullptr;  // only for a suspended start
  // The handle's lock (Lock/Unlock): guards the registration of waiters against the thread's end.
  pthread_mutex_t lock;
  OS_USER_THREAD_START_ROUTINE function = nullptr;
  LPVOID argument = nullptr;
  std::atomic<int32_t> refs{1};   // 1 for the handle, +1 while the thread runs
  std::atomic<uint8_t> ended{0};  // the thread function has returned
  COsUserEvent exitEvent;         // manual-reset, set when the thread has ended
  uint8_t joinable = 0;
  size_t stackSize = 0;  // the size the stack was asked to have (see StackSizeFor)

  COsThread();
  ~COsThread() override;

  // The stack size a request gives: 0 gives 262144 bytes, below 2049 gives 2048, any other
  // size is used as given. The thread gets at least the platform's minimum (PTHREAD_STACK_MIN).
  static size_t StackSizeFor(size_t requested);

  // Starts the thread; 0, or the POSIX error (the caller then deletes the object).
  int Create(size_t requestedStack, OS_USER_THREAD_START_ROUTINE routine, LPVOID arg,
             bool suspended, pthread_t* threadId);
  // 0 once the thread has ended (it is joined once), OS_WAIT_TIMEOUT, or OS_WAIT_FAILED.
  DWORD WaitForThread(DWORD ms);
  // Detaches the thread (it runs on to its end) and drops the handle's reference.
  BOOL CloseHandleObject() override;
  void Release();

  bool SupportsAdditionalEvents() override { return true; }
  void Lock() override { pthread_mutex_lock(&lock); }
  void Unlock() override { pthread_mutex_unlock(&lock); }
  bool IsEventSignalled() override { return ended.load() != 0; }

 private:
  static void* Start(void* self);
};

// Attributes are ignored; flags OS_CREATE_SUSPENDED starts the thread suspended. NULL on
// failure (errno holds the error); threadId (optional) receives the POSIX thread.
HANDLE OsUserCreateThread(PVOID attributes, size_t stackSize, OS_USER_THREAD_START_ROUTINE function,
                          LPVOID argument, DWORD flags, pthread_t* threadId);
// 0, 14 when the thread object cannot be allocated, or the POSIX error. The priority is ignored.
DWORD OsUserCreateThreadEx(size_t stackSize, OS_USER_THREAD_START_ROUTINE function, LPVOID argument,
                           LONG priority, HANDLE* handle, pthread_t* threadId, BOOL suspended);
// The same; priority and affinity are ignored.
DWORD OsUserCreateThreadCpuAffinityEx(size_t stackSize, OS_USER_THREAD_START_ROUTINE function,
                                      LPVOID argument, LONG priority, HANDLE* handle,
                                      ULONGLONG affinity, pthread_t* threadId, BOOL suspended);
// Makes the calling thread one of the process's carriers: the threads that carry frames between
// sockets and the router, which hand work to each other frame by frame. They share one
// scheduling policy, which the process chooses by trial (COsPolicyTrial, OsUserPolicyTrial.h):
// the default time-sharing policy, under which a woken thread preempts the one running on its
// processor at once, or the batch policy, under which it waits for that thread's time slice to
// end or for an idle processor and then takes the frames that came meanwhile in one run. Where
// the processors are busy with the carriers themselves and the clients that hand them work, the
// batch policy saves a thread switch per frame; where busy threads of other programs hold them,
// each wait is only a delay. Every half second or more the process counts the work its carriers
// carried (OsUserThreadCountWork) for 50 ms under the policy it keeps, 50 ms under the other and
// 50 ms under the kept one again, and keeps the batch policy only where it carried at least a
// tenth more than the default one. A thread under another policy keeps it and does not join.
// True when the thread runs under the batch policy afterwards.
bool OsUserThreadPreferThroughput();
// Called by a carrier once per frame or so: takes the trial's next step when it is due (one
// carrier at a time; the others go on) and moves every carrier to the policy it chooses. Does
// nothing for other threads.
void OsUserThreadReviewThroughput();
// Counts units of work (frames, say) the calling carrier took up, for the trials.
void OsUserThreadCountWork(unsigned units);
// True when the calling thread is a carrier.
bool OsUserThreadPrefersThroughput();
// Gives the calling thread, under the default policy, a larger share of its processor than the
// process's other threads: the nice value -10, which threads it starts do not inherit. For the
// kernel image's heartbeat, which must not wait behind busy threads. False under another policy,
// which is kept, and where the process may not raise a thread's priority (without the right to do
// so); the thread keeps its share then.
bool OsUserThreadRaiseShare();
// Called once per frame by the one thread that every request of every client passes (port
// 10000's receive thread): at most every 10 ms it looks at the frames it handled per wait since
// the last look (its voluntary switches). Where requests pile up behind it (4 frames or more per
// wait) it takes the larger share of OsUserThreadRaiseShare, so that it does not wait behind the
// connection threads that hand it work while its queue fills and requests are refused; where it
// keeps up (fewer than 2 per wait: it waits for each request, as for the chunks of a file stream,
// and may watch for the next one) it gives the larger share back.
void OsUserThreadReviewShare();
// Lets a suspended thread run; always 0.
DWORD OsUserThreadResume(HANDLE handle);
DWORD OsUserWaitForThread(HANDLE handle, DWORD ms);
BOOL OsUserCloseThreadHandle(HANDLE handle);
pthread_t OsUserGetCurrentThreadId();
BOOL OsUserIsCurrentThreadEqual(pthread_t thread);
// Does nothing; 0.
DWORD OsUserSetCurrentThreadPrio(LONG priority);

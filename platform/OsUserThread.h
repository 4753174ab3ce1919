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
// Puts the calling thread, when it runs under the default time-sharing policy, under the
// scheduler's batch policy: when it is woken it does not preempt the thread running on the
// processor, but waits for that thread's time slice to end or for an idle processor. The
// threads that carry frames between sockets and the router hand work to each other frame by
// frame; under the default policy every hand-off on a busy machine preempts the sender at once,
// so each frame costs a thread switch on each side. Without preemption on wake-up the receiver
// takes the frames that came meanwhile in one run. That pays only while the threads it waits
// for are the ones that hand it work: the thread reviews it with OsUserThreadReviewThroughput.
// Only where the kernel keeps the thread's scheduling statistics (its wait for a processor).
// True when the thread runs under the batch policy afterwards.
bool OsUserThreadPreferThroughput();
// Called often by a thread that prefers throughput (once per frame, say); at most every 10 ms it
// looks at how long the thread waited for a processor per run since the last look, and at the
// units of work it counted meanwhile (OsUserThreadCountWork) per wake-up (its voluntary
// switches). Above half a millisecond per run with fewer than 2 units per wake-up (the wait
// brought no work with it: threads that do not hand it work, such as busy threads of other
// programs, hold its processors) the thread goes back to the default policy, under which a woken
// thread gets its processor at once; after half a second it tries the batch policy again, and
// after each try that does not pay it waits twice as long (up to 8 s). A thread that takes up 2
// units or more per wake-up keeps the batch policy however long it waits: the work came while it
// waited, as where many connections keep the processors busy with the threads that hand it work.
// Does nothing for other threads.
void OsUserThreadReviewThroughput();
// Counts units of work (frames, say) the calling thread took up, for its next review.
void OsUserThreadCountWork(unsigned units);
// True when the calling thread asked for throughput and is reviewed, whatever policy its last
// review left it under.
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

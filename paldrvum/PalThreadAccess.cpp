// ThreadAccess (id 6): the kernel image's system threads (created, waited for, released and, for
// real-time records, suspended and resumed), delays, and the sleep on an address with its
// wake-up. Priority and affinity of system threads are fixed.
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "paldrvum/PalAbi.h"
#include "paldrvum/PalAddressWait.h"
#include "paldrvum/PalThread.h"

namespace {

// Hands system threads to the kernel image as record pointers: creation builds a record with two
// references and a thread that runs this wrapper. The wrapper calls the start routine, marks the
// exit and then drops the thread's reference; the release comes last because it may free the
// record. The image waits on the record first and gives back its own reference afterwards, and
// must not use the pointer after that.
void* PalSystemThreadFuncWrapper(void* arg) {
  PalThreadData* r = static_cast<PalThreadData*>(arg);
  r->start(r->context);
  PalThreadExited(r);
  release_thread(r);
  return nullptr;
}

}  // namespace

MV_MSABI uint64_t ThreadAccess__CloseSystemThread(void*) { return kPalResultMinus1; }

MV_MSABI PalThreadData* ThreadAccess__CreateSystemThread(void*, PalThreadStartFn start, uint64_t,
                                                         uint64_t, uint64_t, uint64_t,
                                                         void* context) {
  PalThreadData* r = PalNewThreadData(false);
  if (!r) return nullptr;
  r->start = start;
  r->context = context;
  // Priority 0 lies below 37, so the thread is not pinned and the cpu argument has no effect; its
  // stack is 64 KiB.
  pthread_t t = create_thread(PalSystemThreadFuncWrapper, r, 0, 0, 65536);
  if (!t) {
    // No thread exists to drop the second reference, so the count goes to 1 and the release frees
    // the record.
    r->refs = 1;
    release_thread(r);
    return nullptr;
  }
  // The thread may already have ended here; the handle's reference keeps the record valid for this
  // store.
  r->thread = t;
  return r;
}

MV_MSABI int32_t ThreadAccess__DelayExecutionThread(void*, uint32_t us) { return usleep(us); }

// Gives the pthread identity, not a record, so the result does not fit the slots that take a
// PalThreadData pointer.
MV_MSABI uint64_t ThreadAccess__GetCurrentThread(void*) {
  return static_cast<uint64_t>(pthread_self());
}

MV_MSABI uint64_t ThreadAccess__GetPriorityThread(void*) { return 3; }
MV_MSABI uint64_t ThreadAccess__SetPriorityThread(void*) { return 0; }

// Records made by CreateSystemThread are not suspendable and get -1.
MV_MSABI int32_t ThreadAccess__SuspendThread(void*, PalThreadData* r) {
  return PalSuspendThread(r);
}

MV_MSABI int32_t ThreadAccess__ResumeThread(void*, PalThreadData* r) { return PalResumeThread(r); }

// A timeout of 0 stands for 30000 ms; 0xFFFFFFFF waits without limit.
MV_MSABI int32_t ThreadAccess__SystemThreadSleep(void*, void* address, uint64_t, uint32_t timeout) {
  if (timeout == 0) timeout = 30000;
  int r = MvWaitOnAddress(address, address, 1, timeout);
  if (r == -1) return errno == ETIMEDOUT ? 60 : -1;
  return r;
}

MV_MSABI int32_t ThreadAccess__SystemThreadWakeup(void*, void* address) {
  return MvWakeByAddressSingle(address);
}

MV_MSABI uint64_t ThreadAccess__SetSystemThreadAffinity(void*) { return 0; }

MV_MSABI int32_t ThreadAccess__WaitForThreadExit(void*, PalThreadData* r, int32_t timeout) {
  return wait_for_thread_exit(r, timeout);
}

// A thread still running keeps its own reference, so its record outlives this call.
MV_MSABI int32_t ThreadAccess__ReleaseSystemThread(void*, PalThreadData* r) {
  release_thread(r);
  return 0;
}

PAL_INSTANCE(g_ThreadAccess, 13, PalSlot(ThreadAccess__CloseSystemThread),
             PalSlot(ThreadAccess__CreateSystemThread), PalSlot(ThreadAccess__DelayExecutionThread),
             PalSlot(ThreadAccess__GetCurrentThread), PalSlot(ThreadAccess__GetPriorityThread),
             PalSlot(ThreadAccess__SetPriorityThread), PalSlot(ThreadAccess__SuspendThread),
             PalSlot(ThreadAccess__ResumeThread), PalSlot(ThreadAccess__SystemThreadSleep),
             PalSlot(ThreadAccess__SystemThreadWakeup),
             PalSlot(ThreadAccess__SetSystemThreadAffinity),
             PalSlot(ThreadAccess__WaitForThreadExit), PalSlot(ThreadAccess__ReleaseSystemThread));
PalItfDesc g_ThreadAccessItfDesc = PAL_DESC(g_ThreadAccess, 6, 1);

// ThreadAccess (id 6): the thread services of the kernel image. The sleep on an address and its
// wake-up serve the image's system threads; the priority query answers a fixed value.
#include <cerrno>
#include <cstdint>

#include "paldrvum/PalAbi.h"
#include "paldrvum/PalAddressWait.h"
#include "paldrvum/PalUnserved.h"

MV_MSABI uint64_t ThreadAccess__GetPriorityThread(void*) { return 3; }

// A timeout of 0 stands for 30000 ms.
MV_MSABI int32_t ThreadAccess__SystemThreadSleep(void*, void* address, uint64_t, uint32_t timeout) {
  if (timeout == 0) timeout = 30000;
  int r = MvWaitOnAddress(address, address, 1, timeout);
  if (r == -1) return errno == ETIMEDOUT ? 60 : -1;
  return r;
}

MV_MSABI int32_t ThreadAccess__SystemThreadWakeup(void*, void* address) {
  return MvWakeByAddressSingle(address);
}

PAL_INSTANCE(g_ThreadAccess, 13, PalSlot(PalSlotUnserved), PalSlot(PalSlotUnservedHandle),
             PalSlot(PalSlotUnserved), PalSlot(PalSlotUnservedHandle),
             PalSlot(ThreadAccess__GetPriorityThread), PalSlot(PalSlotUnserved),
             PalSlot(PalSlotUnserved), PalSlot(PalSlotUnserved),
             PalSlot(ThreadAccess__SystemThreadSleep), PalSlot(ThreadAccess__SystemThreadWakeup),
             PalSlot(PalSlotUnserved), PalSlot(PalSlotUnserved), PalSlot(PalSlotUnserved));
PalItfDesc g_ThreadAccessItfDesc = PAL_DESC(g_ThreadAccess, 6, 1);

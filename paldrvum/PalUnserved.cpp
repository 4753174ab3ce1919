// Access tables whose services this build does not offer the kernel image yet (sockets,
// real-time threads, CPU load), the millisecond timer and the CPU-load reset of the driver state
// machine. Every table is complete, so the image's check of the descriptor list passes; each
// unserved slot refuses its call.
#include "paldrvum/PalUnserved.h"

#include "paldrvum/PalCpuLoad.h"
#include "paldrvum/PalMsTimer.h"

MV_MSABI uint64_t PalSlotUnserved(void*) { return kPalResultMinus1; }
MV_MSABI void* PalSlotUnservedHandle(void*) { return nullptr; }

MV_MSABI uint64_t CpuAccess__GetCpuSettings(void*) { return kPalResultMinus1; }
MV_MSABI uint64_t RtThreadAccess__GetThreadCpuId(void*) { return kPalResultMinus1; }

#define U PalSlot(PalSlotUnserved)
#define H PalSlot(PalSlotUnservedHandle)

// The socket-constants record: 33 32-bit values, none offered yet.
static int32_t g_socketConstants[33] = {};
PalItfDesc g_PalSocketConstantsItfDesc{27, 1, g_socketConstants, sizeof g_socketConstants};

PAL_INSTANCE(g_PalSocketAccess, 24, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
             U, U, U);
PalItfDesc g_PalSocketAccessItfDesc = PAL_DESC(g_PalSocketAccess, 1, 1);

PAL_INSTANCE(g_CpuAccess, 3, PalSlot(CpuAccess__GetCpuSettings), U, U);
PalItfDesc g_CpuAccessItfDesc = PAL_DESC(g_CpuAccess, 24, 1);

PAL_INSTANCE(g_RtThreadAccess, 18, H, U, U, U, U, U, U, U, PalSlot(RtThreadAccess__GetThreadCpuId),
             U, U, U, U, H, U, U, U, U);
PalItfDesc g_RtThreadAccessItfDesc = PAL_DESC(g_RtThreadAccess, 25, 6);

// No millisecond timer is offered: creation reports that all entries are in use.
int32_t PalCreateTimerMs(int32_t, PalMsCallbackFn) { return -1; }
int32_t PalDeleteTimerMs(uint32_t) { return -1; }

void cpuload_reset() {}

// Access tables whose services this build does not offer the kernel image yet (sockets). Every
// table is complete, so the image's check of the descriptor list passes; each unserved slot
// refuses its call.
#include "paldrvum/PalUnserved.h"

MV_MSABI uint64_t PalSlotUnserved(void*) { return kPalResultMinus1; }
MV_MSABI void* PalSlotUnservedHandle(void*) { return nullptr; }

#define U PalSlot(PalSlotUnserved)
#define H PalSlot(PalSlotUnservedHandle)

// The socket-constants record: 33 32-bit values, none offered yet.
static int32_t g_socketConstants[33] = {};
PalItfDesc g_PalSocketConstantsItfDesc{27, 1, g_socketConstants, sizeof g_socketConstants};

PAL_INSTANCE(g_PalSocketAccess, 24, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,
             U, U, U);
PalItfDesc g_PalSocketAccessItfDesc = PAL_DESC(g_PalSocketAccess, 1, 1);

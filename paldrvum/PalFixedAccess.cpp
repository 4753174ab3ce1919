// Access tables without a counterpart in a user-mode host (network adapters, physical memory,
// PCI and ACPI devices, files, hardware exceptions, crash buffers, task dumps). Each slot returns
// its fixed result in the full result register; MiscAccess__random is the one slot that works.
#include <stdlib.h>

#include <cstdint>

#include "paldrvum/PalAbi.h"

namespace {

MV_MSABI uint64_t Zero(void*) { return 0; }
MV_MSABI uint64_t One(void*) { return 1; }
MV_MSABI uint64_t Four(void*) { return 4; }
MV_MSABI uint64_t FiftyFive(void*) { return 55; }
MV_MSABI uint64_t OneTwenty(void*) { return 120; }
MV_MSABI uint64_t Minus1(void*) { return kPalResultMinus1; }
MV_MSABI uint64_t Minus1Wide(void*) { return ~0ull; }
MV_MSABI void Nothing(void*) {}

}  // namespace

// Fills the buffer from the system's strong random source; stores the length into the count.
MV_MSABI int32_t MiscAccess__random(void*, uint64_t, void* buffer, uint64_t length,
                                    uint64_t* count) {
  if (length) arc4random_buf(buffer, length);
  if (count) *count = length;
  return 0;
}

#define Z PalSlot(Zero)
#define O PalSlot(One)
#define M PalSlot(Minus1)
#define N PalSlot(Nothing)

PAL_INSTANCE(g_NetworkAccess, 8, Z, Z, M, PalSlot(FiftyFive), PalSlot(FiftyFive),
             PalSlot(FiftyFive), M, M);
PalItfDesc g_NetworkAccessItfDesc = PAL_DESC(g_NetworkAccess, 5, 1);

PAL_INSTANCE(g_KrnMemAccess, 10, Z, Z, Z, Z, M, M, Z, N, Z, N);
PalItfDesc g_KrnMemAccessItfDesc = PAL_DESC(g_KrnMemAccess, 13, 1);

PAL_INSTANCE(g_MiscAccess, 11, M, PalSlot(MiscAccess__random), M, Z, Z, Z, N, N, Z, N, N);
PalItfDesc g_MiscAccessItfDesc = PAL_DESC(g_MiscAccess, 10, 1);

PAL_INSTANCE(g_PciAccess, 2, Z, M);
PalItfDesc g_PciAccessItfDesc = PAL_DESC(g_PciAccess, 14, 1);

PAL_INSTANCE(g_NetAdapterAccess, 10, O, O, Z, O, O, M, M, M, M, M);
PalItfDesc g_NetAdapterAccessItfDesc = PAL_DESC(g_NetAdapterAccess, 17, 1);

PAL_INSTANCE(g_AcpiAccess, 3, PalSlot(Four), Z, N);
PalItfDesc g_AcpiAccessItfDesc = PAL_DESC(g_AcpiAccess, 31, 1);

PAL_INSTANCE(g_FileAccess, 21, M, M, M, O, O, M, Z, Z, M, M, Z, M, PalSlot(Minus1Wide), Z, M, M, Z,
             Z, M, N, M);
PalItfDesc g_FileAccessItfDesc = PAL_DESC(g_FileAccess, 2, 1);

PAL_INSTANCE(g_HwExcpAccess, 2, M, M);
PalItfDesc g_HwExcpAccessItfDesc = PAL_DESC(g_HwExcpAccess, 26, 1);

PAL_INSTANCE(g_PciNetAdapterAccess, 2, O, M);
PalItfDesc g_PciNetAdapterAccessItfDesc = PAL_DESC(g_PciNetAdapterAccess, 32, 2);

PAL_INSTANCE(g_TaskDumpAccess, 5, PalSlot(OneTwenty), PalSlot(OneTwenty), PalSlot(OneTwenty),
             PalSlot(OneTwenty), PalSlot(OneTwenty));
PalItfDesc g_TaskDumpAccessItfDesc = PAL_DESC(g_TaskDumpAccess, 37, 2);

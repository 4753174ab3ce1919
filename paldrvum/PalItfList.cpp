// The descriptor list handed to the kernel image in its init data.
#include "paldrvum/PalItfList.h"

// Joins the access tables' descriptors into one array and finds them by id. The search stops at
// the null entry, so the array is one longer than kPalItfCount, and a new table needs both its
// entry and a higher count.
PalItfDesc* g_PalItfDescList[kPalItfCount + 1] = {
    &g_PalSocketConstantsItfDesc,
    &g_PalSocketAccessItfDesc,
    &g_NetworkAccessItfDesc,
    &g_PalEventAccessItfDesc,
    &g_KrnMemAccessItfDesc,
    &g_MiscAccessItfDesc,
    &g_MutexAccessItfDesc,
    &g_SemaphoreAccessItfDesc,
    &g_PciAccessItfDesc,
    &g_TimeAccessItfDesc,
    &g_ThreadAccessItfDesc,
    &g_CpuAccessItfDesc,
    &g_DllIteratorAccessItfDesc,
    &g_DllLoaderAccessItfDesc,
    &g_NetAdapterAccessItfDesc,
    &g_RtThreadAccessItfDesc,
    &g_KrnMemAccessExtItfDesc,
    &g_AcpiAccessItfDesc,
    &g_RtLockAccessItfDesc,
    &g_FileAccessItfDesc,
    &g_HwExcpAccessItfDesc,
    &g_PciNetAdapterAccessItfDesc,
    &g_VirtualAllocAccessItfDesc,
    &g_TaskDumpAccessItfDesc,
    nullptr,
};

PalItfDesc* PalFindItfDesc(uint32_t id) {
  // Ids are not in ascending order (5 comes before 18, then 13), so the search is linear.
  for (PalItfDesc** d = g_PalItfDescList; *d; ++d)
    if ((*d)->id == id) return *d;
  return nullptr;
}

// The list of access-table descriptors offered to the kernel image, in the order the image
// expects, followed by a null entry.
#pragma once

#include "paldrvum/PalAbi.h"

constexpr int kPalItfCount = 24;
extern PalItfDesc* g_PalItfDescList[kPalItfCount + 1];

// The descriptor with the given id in the list, or null.
PalItfDesc* PalFindItfDesc(uint32_t id);

extern PalItfDesc g_PalSocketConstantsItfDesc;
extern PalItfDesc g_PalSocketAccessItfDesc;
extern PalItfDesc g_NetworkAccessItfDesc;
extern PalItfDesc g_PalEventAccessItfDesc;
extern PalItfDesc g_KrnMemAccessItfDesc;
extern PalItfDesc g_MiscAccessItfDesc;
extern PalItfDesc g_MutexAccessItfDesc;
extern PalItfDesc g_SemaphoreAccessItfDesc;
extern PalItfDesc g_PciAccessItfDesc;
extern PalItfDesc g_TimeAccessItfDesc;
extern PalItfDesc g_ThreadAccessItfDesc;
extern PalItfDesc g_CpuAccessItfDesc;
extern PalItfDesc g_DllIteratorAccessItfDesc;
extern PalItfDesc g_DllLoaderAccessItfDesc;
extern PalItfDesc g_NetAdapterAccessItfDesc;
extern PalItfDesc g_RtThreadAccessItfDesc;
extern PalItfDesc g_KrnMemAccessExtItfDesc;
extern PalItfDesc g_AcpiAccessItfDesc;
extern PalItfDesc g_RtLockAccessItfDesc;
extern PalItfDesc g_FileAccessItfDesc;
extern PalItfDesc g_HwExcpAccessItfDesc;
extern PalItfDesc g_PciNetAdapterAccessItfDesc;
extern PalItfDesc g_VirtualAllocAccessItfDesc;
extern PalItfDesc g_TaskDumpAccessItfDesc;

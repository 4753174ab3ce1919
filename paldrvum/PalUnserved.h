// Slot functions for services this build does not offer the kernel image yet: they keep every
// access table complete (no empty slot) and refuse the call.
#pragma once

#include <cstdint>

#include "paldrvum/PalAbi.h"

// Refuses with the 32-bit result -1.
MV_MSABI uint64_t PalSlotUnserved(void*);
// Refuses a creation with a null handle.
MV_MSABI void* PalSlotUnservedHandle(void*);

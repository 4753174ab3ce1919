// Millisecond timers that call a plain host function of the kernel image every n ticks of 1 ms.
#pragma once

#include <cstdint>

#include "paldrvum/PalImage.h"

// The timer id 1 to 31, or -1 when all entries are in use.
int32_t PalCreateTimerMs(int32_t interval, PalMsCallbackFn callback);
// 0, or -1 for an id outside 1 to 31 or a free entry.
int32_t PalDeleteTimerMs(uint32_t id);

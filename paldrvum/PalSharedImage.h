// Reading the image's build text into the packed build number.
#pragma once

#include <cstdint>

// Up to four numbers "a.b.c.d" (missing ones 0, each clamped to 0..65535) into
// build[0] = a * 65536 + b and build[1] = c * 65536 + d. A null text gives 0 and 0.
void PalParseBuild(const char* text, uint32_t build[2]);

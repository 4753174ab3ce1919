// The Win32 file time: an unsigned 64-bit count of 100-nanosecond intervals since
// 1601-01-01 00:00 UTC. The file records that embed it are packed to their Win32 sizes.
// The declaration is the same as the time conversions' own, so both headers may be included.
#pragma once

#include <cstdint>

typedef uint64_t _FILETIME;
typedef _FILETIME FILETIME;

// The Win32 file time: an unsigned 64-bit count of 100-nanosecond intervals since
// 1601-01-01 00:00 UTC, kept as the two 32-bit halves of its Win32 model (low half first, so
// the 8 bytes read as one little-endian 64-bit count). Records that embed it (find data, file
// information) keep 4-byte alignment for it as their Win32 models do.
#pragma once

#include "platform/OsTypes.h"

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

static_assert(sizeof(_FILETIME) == 8, "_FILETIME is 8 bytes");

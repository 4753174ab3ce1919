// Memory for the kernel image: the executable image buffer, the heap buffer, page protection
// changes and Win32-style reservation and commitment (KrnMemAccessExt, VirtualAllocAccess).
#pragma once

#include <cstdint>

void* allocate_exec_buffer(uint64_t size);
int free_exec_buffer(void* buffer);
void* allocate_heap_buffer(uint64_t size);
void free_heap_buffer(void* buffer);

// The file read by KrnMemAccessExt__OsPagesSetAR; a test may point it elsewhere.
extern const char* g_PalSmapsPath;

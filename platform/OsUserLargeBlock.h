// Large blocks of memory that one growing buffer of a hundred megabytes and more lives in (the
// table of a history export). Each block is mapped on its own, aligned to the processor's large
// pages and offered for them where the system backs memory that way on request: filling such a
// buffer then costs one page fault and one TLB entry per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>

// The size that a block of at least `size` bytes really has (a whole number of large pages).
size_t OsUserLargeBlockSize(size_t size);
// A zero-filled block of OsUserLargeBlockSize(size) bytes; null when the system has no memory
// for it.
void* OsUserLargeBlockAlloc(size_t size);
// Returns a block with the size it was asked for.
void OsUserLargeBlockFree(void* block, size_t size);

// Blocks of memory for machine code that a process loads itself (the PE loader's modules): whole
// private mappings of zero-filled pages, readable and writable while they are filled, that the
// processor may run only once they are marked executable. A block is a mapping of its own, so
// changing its access never touches neighbouring memory.
#pragma once

#include <cstddef>

// A zero-filled, page-aligned block of at least `size` bytes; null when the system has none.
void* OsUserCodeBlockAlloc(size_t size);
// Lets the processor run what the block holds; it stays readable and writable (the data of a
// loaded image lives beside its code). False when the system refuses.
[[nodiscard]] bool OsUserCodeBlockMakeExecutable(void* block);
// Unmaps a block of OsUserCodeBlockAlloc; null is ignored.
void OsUserCodeBlockFree(void* block);

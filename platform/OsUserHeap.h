// The process heap's policy for freed memory. The controller's allocator keeps freed blocks for
// reuse; glibc's hands the top of a thread's heap back to the system on every free of a large
// block (an madvise, a page-table flush on every CPU, and fresh page faults on the next use) and
// maps blocks above 128 KiB anew for each allocation. A daemon that moves large frames asks it
// once, before its threads start, to keep blocks up to the largest frame instead.
#pragma once

#include <cstddef>

// Blocks up to `largestBlock` bytes come from the heap and, once freed, stay there for reuse;
// the heap keeps up to twice that much free memory before it gives any back. False when the C
// library refused a setting (the default policy then stays).
bool OsUserHeapKeepFreedBlocks(size_t largestBlock);

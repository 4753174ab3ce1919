// The process heap's policy for freed memory. glibc's allocator maps blocks above 128 KiB anew
// for each allocation, and by default hands the top of a thread's heap back to the system as
// soon as 128 KiB lie free there (an madvise, a page-table flush on every CPU, and fresh page
// faults on the next use), which a daemon that answers with 64 KiB blocks all the time pays on
// nearly every free. A daemon that moves large frames asks it once, before its threads start, to
// take blocks up to the largest frame from the heap and to keep a little free memory at the top
// of each heap; anything above that still goes back to the system. With many threads the
// allocator keeps many heaps, so what each keeps stays small, and what lies free between blocks
// in use goes back when the daemon asks for it after its clients have left.
//
// Small freed blocks are not parked in the allocator's fast lists either: a parked block is not
// merged with the free memory around it, so the heap that a thread used cannot shrink past it,
// and giving the free memory back on request leaves the free top of every heap but the main one
// in place. Threads that each build a TLS session (thousands of small blocks) would thus leave up
// to a megabyte behind in each of the allocator's heaps. The per-thread cache of small blocks
// still serves the hot paths.
#pragma once

#include <cstddef>

// How much free memory each heap keeps at its top before it gives the rest back.
constexpr size_t OS_USER_HEAP_KEPT_TOP = 256 * 1024;

// Blocks up to `largestBlock` bytes come from the heap; each heap keeps up to
// OS_USER_HEAP_KEPT_TOP bytes free at its top; small freed blocks merge at once. False when the C
// library refused a setting (the default policy then stays for the settings not yet made).
bool OsUserHeapKeepFreedBlocks(size_t largestBlock);
// Gives the free memory of every heap back to the system, also what lies between blocks in use.
void OsUserHeapReturnFreed();
// The same, once `quietMs` milliseconds have passed without a further call: for many threads
// that end about together, whose memory is freed as each one goes. The waiting is done by a
// thread of its own that ends after its round.
void OsUserHeapReturnFreedSoon(unsigned quietMs);

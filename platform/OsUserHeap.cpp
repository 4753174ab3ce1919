// The heap policy of the process over glibc's mallopt (see OsUserHeap.h).
#include "platform/OsUserHeap.h"

#include <malloc.h>

#include <climits>

bool OsUserHeapKeepFreedBlocks(size_t largestBlock) {
  // Room for the allocator's own header and a little slack above the largest block.
  size_t mmapThreshold = largestBlock + 64 * 1024;
  size_t trimThreshold = 2 * mmapThreshold;
  if (trimThreshold > static_cast<size_t>(INT_MAX)) return false;
  // Either setting turns off glibc's own adjustment of both, so both are set.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThreshold)) == 1 &&
         mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimThreshold)) == 1;
}

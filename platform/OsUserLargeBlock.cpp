// Large blocks over anonymous mappings advised for transparent huge pages (see
// OsUserLargeBlock.h).
#include "platform/OsUserLargeBlock.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr size_t kLargePage = size_t{2} << 20;

}  // namespace

size_t OsUserLargeBlockSize(size_t size) {
  if (size > SIZE_MAX - kLargePage) return 0;
  return (size + kLargePage - 1) & ~(kLargePage - 1);
}

void* OsUserLargeBlockAlloc(size_t size) {
  size_t length = OsUserLargeBlockSize(size);
  if (length == 0 || length > SIZE_MAX - kLargePage) return nullptr;
  // Map a large page more than needed and cut the ends, so the block starts on a large page.
  size_t mapped = length + kLargePage;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (start + kLargePage - 1) & ~uintptr_t{kLargePage - 1};
  if (aligned > start) munmap(p, aligned - start);
  uintptr_t end = aligned + length;
  uintptr_t mappedEnd = start + mapped;
  if (mappedEnd > end) munmap(reinterpret_cast<void*>(end), mappedEnd - end);
  void* block = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the block is an ordinary mapping.
  madvise(block, length, MADV_HUGEPAGE);
  return block;
}

void OsUserLargeBlockFree(void* block, size_t size) {
  if (block != nullptr) munmap(block, OsUserLargeBlockSize(size));
}

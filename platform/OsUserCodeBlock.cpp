// Code blocks over anonymous mappings (see OsUserCodeBlock.h). The page in front of each block
// keeps the length of the whole mapping, so that freeing needs only the block's address.
#include "platform/OsUserCodeBlock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

size_t PageSize() {
  long n = sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096;
}

// The mapping in front of a block and its length.
uint8_t* MappingOf(void* block, size_t& length) {
  uint8_t* start = static_cast<uint8_t*>(block) - PageSize();
  std::memcpy(&length, start, sizeof length);
  return start;
}

}  // namespace

void* OsUserCodeBlockAlloc(size_t size) {
  const size_t page = PageSize();
  if (size > SIZE_MAX - 2 * page) return nullptr;
  if (size == 0) size = 1;
  const size_t length = page + ((size + page - 1) & ~(page - 1));
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  std::memcpy(p, &length, sizeof length);
  return static_cast<uint8_t*>(p) + page;
}

bool OsUserCodeBlockMakeExecutable(void* block) {
  if (!block) return false;
  size_t length = 0;
  uint8_t* start = MappingOf(block, length);
  const size_t page = PageSize();
  return mprotect(start + page, length - page, PROT_READ | PROT_WRITE | PROT_EXEC) == 0;
}

void OsUserCodeBlockFree(void* block) {
  if (!block) return;
  size_t length = 0;
  uint8_t* start = MappingOf(block, length);
  munmap(start, length);
}

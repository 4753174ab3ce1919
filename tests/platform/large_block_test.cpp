// Large blocks: whole large pages, aligned to them, zero-filled and writable throughout.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/OsUserLargeBlock.h"

namespace {

// Checks how sizes are rounded up to whole 2 MiB pages, then allocates, reads, fills and frees
// blocks. A size too large to round gives 0, and its allocation null.
TEST(LargeBlock, WholeAlignedZeroedPages) {
  constexpr size_t kPage = size_t{2} << 20;
  EXPECT_EQ(OsUserLargeBlockSize(1), kPage);
  EXPECT_EQ(OsUserLargeBlockSize(kPage), kPage);
  EXPECT_EQ(OsUserLargeBlockSize(kPage + 1), 2 * kPage);
  EXPECT_EQ(OsUserLargeBlockSize(SIZE_MAX), 0u);
  EXPECT_EQ(OsUserLargeBlockAlloc(SIZE_MAX), nullptr);
  // The second size rounds up to four pages.
  for (size_t size : {size_t{1}, 3 * kPage + 5}) {
    auto* p = static_cast<unsigned char*>(OsUserLargeBlockAlloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kPage, 0u);
    size_t length = OsUserLargeBlockSize(size);
    for (size_t i = 0; i < length; i += 4096) EXPECT_EQ(p[i], 0) << i;
    std::memset(p, 0xA5, length);
    EXPECT_EQ(p[length - 1], 0xA5);
    // Takes the size first requested, not the rounded length.
    OsUserLargeBlockFree(p, size);
  }
}

}  // namespace

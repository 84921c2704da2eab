#include "core/util/heap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvik::core {
namespace {

#if defined(__GLIBC__)
// A block the size of a large draw's vertex storage is taken from the heap rather than mapped on
// its own, and once freed stays there for the next one.
TEST(Heap, LargeBlocksStayInTheHeapOnceFreed) {
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  constexpr std::size_t kBlock = 24u << 20;
  const struct mallinfo2 before = mallinfo2();
  void* block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBlock);
  const struct mallinfo2 holding = mallinfo2();
  EXPECT_EQ(holding.hblkhd, before.hblkhd) << "the block was mapped on its own";
  std::free(block);
  const struct mallinfo2 after = mallinfo2();
  EXPECT_EQ(after.arena, holding.arena) << "the heap gave the freed block back to the system";
  EXPECT_GE(after.fordblks, kBlock);
}
#endif

}  // namespace
}  // namespace zelvik::core

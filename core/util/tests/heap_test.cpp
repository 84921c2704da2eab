#include "core/util/heap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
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

// The share of the pages of [block, block + size) that are in memory.
double resident_share(void* block, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block) / page * page;
  const std::size_t length = reinterpret_cast<std::uintptr_t>(block) + size - start;
  std::vector<unsigned char> in_core((length + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(start), length, in_core.data()) != 0) return -1.0;
  std::size_t resident = 0;
  for (unsigned char c : in_core) resident += c & 1;
  return static_cast<double>(resident) / static_cast<double>(in_core.size());
}

// Once the prefault is done, a block taken from the heap lies in pages already in memory; one
// taken beyond what it touched does not.
TEST(Heap, PrefaultLeavesTouchedPagesInTheHeapForTheNextBlocks) {
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  constexpr std::size_t kBlock = 20u << 20;
  EXPECT_EQ(HeapPrefault(0).wait(), 0u);
  {
    HeapPrefault prefault(3 * kBlock);
    EXPECT_EQ(prefault.wait(), 3 * kBlock);
    EXPECT_EQ(prefault.wait(), 3 * kBlock);  // a second wait has nothing left to wait for
  }
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) {
    blocks.push_back(std::malloc(kBlock));
    ASSERT_NE(blocks.back(), nullptr);
    EXPECT_GT(resident_share(blocks.back(), kBlock), 0.95) << "block " << i;
  }
  // All that was touched is taken: the next block comes from fresh pages.
  void* beyond = std::malloc(kBlock);
  ASSERT_NE(beyond, nullptr);
  EXPECT_LT(resident_share(beyond, kBlock), 0.5);
  std::free(beyond);
  for (void* b : blocks) std::free(b);
}

// Stopped at once, it gives every block back untouched: they stay in the heap for the next
// blocks, which then fault their pages in as usual.
TEST(Heap, StoppedPrefaultGivesItsBlocksBackUntouched) {
  ASSERT_TRUE(keep_freed_memory_for_reuse());
  constexpr std::size_t kBytes = 256u << 20;
  const struct mallinfo2 before = mallinfo2();
  HeapPrefault prefault(kBytes);
  const std::size_t touched = prefault.stop();
  EXPECT_LT(touched, kBytes);
  EXPECT_EQ(prefault.stop(), touched);
  EXPECT_EQ(prefault.wait(), touched);
  const struct mallinfo2 after = mallinfo2();
  // Blocks are 16 MiB; the thread's own book-keeping is far smaller.
  EXPECT_LT(after.uordblks, before.uordblks + (1u << 20)) << "a block was not given back";
  EXPECT_EQ(after.hblkhd, before.hblkhd) << "a block was mapped on its own";
}

TEST(Heap, TunablesGainTheHugePageSettingUnlessTheyNameIt) {
  struct Case {
    std::optional<std::string_view> current;
    std::optional<std::string> wanted;
  };
  const Case cases[] = {
      {std::nullopt, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=2"},
      {"glibc.malloc.arena_max=2:glibc.mem.tagging=0",
       "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=2:glibc.mem.tagging=0"},
      // The user's own value stands, and so does the one a restarted program already has.
      {"glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.hugetlb=1", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2097152", std::nullopt},
      {"glibc.malloc.hugetlb", std::nullopt},
      // A longer name that starts with it is another setting.
      {"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlb=1:glibc.malloc.hugetlbx=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current.value_or("(unset)")));
    EXPECT_EQ(tunables_with_heap_huge_pages(c.current), c.wanted);
  }
}

// With the setting already in the environment the program is not started again: the call
// returns (a restart would replace this test program).
TEST(Heap, RestartReturnsWhenTheEnvironmentHoldsTheSetting) {
  char name[] = "heap_test";
  char* argv[] = {name, nullptr};
  const EnvLookup env = [](std::string_view key) -> std::optional<std::string> {
    if (key == tunables_variable) return "glibc.malloc.hugetlb=0";
    return std::nullopt;
  };
  restart_with_heap_huge_pages(argv, env);
  restart_with_heap_huge_pages(nullptr, env);
  SUCCEED();
}

}  // namespace
}  // namespace zelvik::core

#include "core/util/heap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

/*
 * Checks the thread count setting and the pool's promises to its callers: each index is visited
 * once, and an exception from an item reaches the caller. Most tests build a pool of their own;
 * one uses the pool shared by the whole process.
 */
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/thread_pool.hpp"

namespace zelvik::core {
namespace {

TEST(ThreadPool, ParsesTheThreadCountSetting) {
  struct Case {
    const char* text;
    std::optional<std::size_t> expected;
  };
  // The whole text has to be a number from 1 to 1024. The last case is too large for a 64-bit
  // integer and must be rejected, not wrapped round.
  const Case cases[] = {
      {"1", 1},
      {"8", 8},
      {"1024", 1024},
      {"0", std::nullopt},
      {"1025", std::nullopt},
      {"-2", std::nullopt},
      {"4x", std::nullopt},
      {" 4", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pool_threads(c.text), c.expected) << c.text;
}

TEST(ThreadPool, VisitsEveryIndexOnce) {
  for (std::size_t threads : {1u, 8u}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.thread_count(), threads);
    // The counters are atomic because several threads may be running items at once.
    std::vector<std::atomic<int>> visits(1000);
    pool.for_each_index(visits.size(), [&](std::size_t i) { visits[i].fetch_add(1); });
    for (const auto& v : visits) EXPECT_EQ(v.load(), 1);
    pool.for_each_index(0, [](std::size_t) { FAIL(); });
  }
}

TEST(ThreadPool, ItemExceptionReachesTheCaller) {
  ThreadPool pool(4);
  EXPECT_THROW(pool.for_each_index(16,
                                   [](std::size_t i) {
                                     if (i == 7) throw std::runtime_error("boom");
                                   }),
               std::runtime_error);
}

// The process-wide pool reads the setting once, on first use; no other test here touches it.
TEST(ThreadPool, ProcessPoolTakesItsSizeFromTheEnvironment) {
  // The variable has to be set before the first call to data_parallel_pool, which fixes the size.
  ASSERT_EQ(setenv("ZELVIK_POOL_THREADS", "12", 1), 0);
  ThreadPool& pool = data_parallel_pool();
  EXPECT_EQ(pool.thread_count(), 12u);
  EXPECT_EQ(&data_parallel_pool(), &pool);
  // The indices 0 to 99 add up to 99 * 100 / 2 = 4950.
  std::atomic<int> sum{0};
  pool.for_each_index(100, [&](std::size_t i) { sum += static_cast<int>(i); });
  EXPECT_EQ(sum.load(), 4950);
}

TEST(ThreadPool, ZeroThreadsMeansOne) {
  EXPECT_EQ(ThreadPool(0).thread_count(), 1u);
}

}  // namespace
}  // namespace zelvik::core

/*
 * Runs a function over an index range inside a oneTBB arena of fixed size and blocks until the
 * range is done. The process-wide pool takes its size from an environment variable, or from TBB's
 * default concurrency when the variable is unset, empty or rejected. That choice is made once, on
 * the first call; later changes to the environment have no effect.
 */
#include "core/util/thread_pool.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <spdlog/spdlog.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "core/util/log.hpp"

namespace zelvik::core {

namespace {

constexpr std::size_t kMaxPoolThreads = 1024;

}  // namespace

struct ThreadPool::Impl {
  explicit Impl(std::size_t threads) : arena(static_cast<int>(threads)), threads(threads) {}
  tbb::task_arena arena;
  std::size_t threads;
};

// Clamping turns 0 into 1 and keeps the later cast to int in range.
ThreadPool::ThreadPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::clamp<std::size_t>(threads, 1, kMaxPoolThreads))) {}

ThreadPool::~ThreadPool() = default;

std::size_t ThreadPool::thread_count() const {
  return impl_->threads;
}

void ThreadPool::for_each_index(std::size_t count, const std::function<void(std::size_t)>& item) {
  if (count == 0) return;
  impl_->arena.execute([&] {
    // One index per task: items (whole ghosts) are few and of very different cost.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i != range.end(); ++i) item(i);
        },
        tbb::simple_partitioner());
  });
}

std::optional<std::size_t> parse_pool_threads(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing characters: "8x" parses as 8 but stops early, so it gives
  // nothing. Empty text is already an error from from_chars.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > kMaxPoolThreads) return std::nullopt;
  return value;
}

ThreadPool& data_parallel_pool() {
  static const std::size_t threads = [] {
    const std::size_t fallback =
        static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
    const char* text = std::getenv("ZELVIK_POOL_THREADS");
    if (text == nullptr || *text == '\0') return fallback;
    if (const auto threads = parse_pool_threads(text)) return *threads;
    log_warn("zelvik_core::engine",
             "ZELVIK_POOL_THREADS is not a whole number from 1 to {}: using {} threads",
             kMaxPoolThreads, fallback);
    return fallback;
  }();
  // oneTBB runs no more threads than cores unless allowed to; a larger setting is honoured.
  static const std::optional<tbb::global_control> allow_more =
      threads > static_cast<std::size_t>(tbb::info::default_concurrency())
          ? std::optional<tbb::global_control>(
                std::in_place, tbb::global_control::max_allowed_parallelism, threads)
          : std::nullopt;
  // Built after allow_more, so it is destroyed first and the raised limit stays in force for the
  // pool's whole life.
  static ThreadPool pool(threads);
  return pool;
}

}  // namespace zelvik::core

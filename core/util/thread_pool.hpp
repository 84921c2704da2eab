#pragma once
// The data-parallel pool: a work-stealing pool that runs a parallel map and returns once every
// item is done. The process-wide pool takes its size from ZELVIK_POOL_THREADS when set.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace zelvik::core {

class ThreadPool {
 public:
  // A pool running at most `threads` items at a time (at least 1).
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t thread_count() const;

  // Calls item(i) for every i below count, spread over the pool, each index exactly once; the
  // calling thread takes part and returns when all are done. An exception thrown by an item is
  // rethrown here.
  void for_each_index(std::size_t count, const std::function<void(std::size_t)>& item);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The thread count a ZELVIK_POOL_THREADS value asks for: a whole number from 1 to 1024, or none.
std::optional<std::size_t> parse_pool_threads(std::string_view text);

// The process-wide pool, created on first use.
ThreadPool& data_parallel_pool();

}  // namespace zelvik::core

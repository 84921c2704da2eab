/*
 * Replaces the global allocation operators with malloc and free, recording the largest size
 * requested since the last reset in one atomic shared by all threads.
 */
#include "platform/ipc/tests/allocation_tracker.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> largest{0};

void note(std::size_t size) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen: if another thread stores 500 while this one offers 300, the
  // loop ends and 500 stays.
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void* allocate(std::size_t size) {
  note(size);
  // malloc(0) may return null, which operator new must not.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace zelvik::ipc::testing {
void reset_largest_allocation() {
  largest.store(0);
}
std::size_t largest_allocation() {
  return largest.load();
}
}  // namespace zelvik::ipc::testing

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

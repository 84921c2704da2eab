#pragma once
// A vector of plain values that keeps its first N in place and only goes to the heap beyond them.
// Mesh vertices hold a few of these per wavelength; with their usual handful of neighbours they
// then cost no allocation to fill, clear or free.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <type_traits>

namespace zelvik::core {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  SmallVector() = default;
  SmallVector(std::initializer_list<T> values) { assign(values.begin(), values.size()); }
  explicit SmallVector(std::span<const T> values) { assign(values.data(), values.size()); }
  SmallVector(const SmallVector& other) { assign(other.data(), other.size()); }
  SmallVector(SmallVector&& other) noexcept { take(other); }
  ~SmallVector() = default;

  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> values) {
    assign(values.begin(), values.size());
    return *this;
  }
  SmallVector& operator=(std::span<const T> values) {
    assign(values.data(), values.size());
    return *this;
  }

  T* data() { return heap_ ? heap_.get() : local_; }
  const T* data() const { return heap_ ? heap_.get() : local_; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }

  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  void push_back(const T& value) {
    const T copy = value;  // `value` may live in the storage a growth frees
    if (size_ == capacity_) grow(capacity_ * 2);
    data()[size_++] = copy;
  }

 private:
  void grow(std::size_t n) {
    auto fresh = std::make_unique_for_overwrite<T[]>(n);
    std::copy_n(data(), size_, fresh.get());
    heap_ = std::move(fresh);
    capacity_ = n;
  }
  void assign(const T* values, std::size_t n) {
    if (n > capacity_) {
      // `values` may be our own storage only when n <= size_ <= capacity_.
      auto fresh = std::make_unique_for_overwrite<T[]>(n);
      std::copy_n(values, n, fresh.get());
      heap_ = std::move(fresh);
      capacity_ = n;
    } else if (n != 0) {
      std::memmove(data(), values, n * sizeof(T));
    }
    size_ = n;
  }
  void take(SmallVector& other) {
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      capacity_ = other.capacity_;
    } else {
      heap_.reset();
      capacity_ = N;
      std::copy_n(other.local_, other.size_, local_);
    }
    size_ = other.size_;
    other.size_ = 0;
    other.capacity_ = N;
  }

  T local_[N];
  std::unique_ptr<T[]> heap_;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

}  // namespace zelvik::core

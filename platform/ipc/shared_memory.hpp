#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/ipc/error.hpp"
#include "platform/ipc/unique_fd.hpp"

namespace zelvik::ipc {

// A memory region backed by a memfd that can travel inside a message. The creator gets a
// writable mapping; once the region is handed to a channel it is sealed (no resize, no more
// writes), so a receiver can map it read-only without fearing that the sender changes or shrinks
// it under its feet.
class SharedMemory {
 public:
  SharedMemory() = default;
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  // A fresh zero-filled region of `size` bytes, mapped writable.
  static std::expected<SharedMemory, IpcError> create(std::size_t size);
  // Maps a region that arrived from another process. It must be a memfd sealed against
  // shrinking, growing and writing, and at most `max_size` bytes long.
  static std::expected<SharedMemory, IpcError> adopt_sealed(UniqueFd fd, std::uint64_t max_size);

  bool valid() const noexcept { return fd_.valid(); }
  std::size_t size() const noexcept { return size_; }
  bool writable() const noexcept { return writable_; }
  int fd() const noexcept { return fd_.get(); }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {static_cast<const std::uint8_t*>(data_), size_};
  }
  // Empty once the region is sealed.
  std::span<std::uint8_t> writable_bytes() noexcept {
    return writable_ ? std::span<std::uint8_t>{static_cast<std::uint8_t*>(data_), size_}
                     : std::span<std::uint8_t>{};
  }

  // Drops the writable mapping, applies the seals and maps the region read-only.
  // A region that is already sealed is left as it is.
  std::expected<void, IpcError> seal();

 private:
  void unmap() noexcept;

  UniqueFd fd_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool writable_ = false;
};

// Writes `bytes` into a new memfd and seals it; used to carry message bodies too large for one
// packet. The bytes are copied, so the caller may free its buffer at once.
std::expected<UniqueFd, IpcError> sealed_memfd_from(std::span<const std::uint8_t> bytes);

}  // namespace zelvik::ipc

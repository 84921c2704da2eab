/*
 * Keeps shared memory in memfds that are sealed before another process relies on them. A creator
 * calls create(), fills the writable mapping and has seal() swap it for a read-only one; the
 * receiver passes the arriving descriptor to adopt_sealed(), which checks type, seals and size
 * before mapping. sealed_memfd_from() takes a shorter path for message bodies, writing them
 * through the descriptor without a mapping. writable_ tells the two stages of a region apart, and
 * a null data_ means there is nothing to unmap.
 */
#include "platform/ipc/shared_memory.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

namespace zelvik::ipc {
namespace {

// F_SEAL_SEAL is added to our own regions but not demanded of arriving ones: seals can be added
// and never removed, so these three stay in force either way.
constexpr int required_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

std::expected<UniqueFd, IpcError> new_memfd(std::size_t size) {
  // Without MFD_ALLOW_SEALING a memfd starts out closed to new seals, and add_seals would fail on
  // it later.
  UniqueFd fd(::memfd_create("zelvik-ipc", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(IpcError::io(errno, "memfd_create"));
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return std::unexpected(IpcError::io(errno, "ftruncate of a shared-memory region"));
  }
  return fd;
}

std::expected<void, IpcError> add_seals(int fd) {
  if (::fcntl(fd, F_ADD_SEALS, required_seals | F_SEAL_SEAL) != 0) {
    return std::unexpected(IpcError::io(errno, "sealing a shared-memory region"));
  }
  return {};
}

std::expected<void*, IpcError> map(int fd, std::size_t size, int protection) {
  // mmap refuses a length of zero, so an empty region succeeds with a null pointer. Callers must
  // not take null for a failure.
  if (size == 0) return nullptr;
  void* data = ::mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(IpcError::io(errno, "mmap"));
  return data;
}

}  // namespace

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fd_(std::move(other.fd_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(std::exchange(other.writable_, false)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    // The old mapping has to go before data_ and size_ are overwritten, or nothing could unmap it
    // any more.
    unmap();
    fd_ = std::move(other.fd_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = std::exchange(other.writable_, false);
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  unmap();
}

// size_ is left alone because seal() needs it to map the same region again.
void SharedMemory::unmap() noexcept {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
}

std::expected<SharedMemory, IpcError> SharedMemory::create(std::size_t size) {
  auto fd = new_memfd(size);
  if (!fd) return std::unexpected(fd.error());
  auto data = map(fd->get(), size, PROT_READ | PROT_WRITE);
  if (!data) return std::unexpected(data.error());
  SharedMemory region;
  region.fd_ = std::move(*fd);
  region.data_ = *data;
  region.size_ = size;
  region.writable_ = true;
  return region;
}

std::expected<SharedMemory, IpcError> SharedMemory::adopt_sealed(UniqueFd fd,
                                                                 std::uint64_t max_size) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IpcError::io(errno, "fstat"));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(IpcError::decode("a shared-memory descriptor is not a memory file"));
  }
  int seals = ::fcntl(fd.get(), F_GET_SEALS);
  // A negative result means the file has no seal support. The mask lets extra seals pass, while
  // shrink and grow without write are refused.
  if (seals < 0 || (seals & required_seals) != required_seals) {
    return std::unexpected(IpcError::decode("a shared-memory region arrived without its seals"));
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_size) {
    return std::unexpected(IpcError::decode(fmt::format(
        "a shared-memory region of {} bytes exceeds the limit of {} bytes", size, max_size)));
  }
  auto data = map(fd.get(), size, PROT_READ);
  if (!data) return std::unexpected(data.error());
  SharedMemory region;
  region.fd_ = std::move(fd);
  region.data_ = *data;
  region.size_ = size;
  return region;
}

std::expected<void, IpcError> SharedMemory::seal() {
  // Default-constructed and adopted regions are not writable, so they return here untouched.
  if (!writable_) return {};
  // The write seal is refused while a writable mapping exists, so drop ours first.
  unmap();
  writable_ = false;
  if (auto sealed = add_seals(fd_.get()); !sealed) return sealed;
  auto data = map(fd_.get(), size_, PROT_READ);
  if (!data) return std::unexpected(data.error());
  data_ = *data;
  return {};
}

std::expected<UniqueFd, IpcError> sealed_memfd_from(std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::memfd_create("zelvik-ipc-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(IpcError::io(errno, "memfd_create"));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One write may take less than asked. Linux stops at 2147479552 bytes, so a body of 3221225472
    // bytes needs a second call for the remaining 1073745920. Empty input skips the loop and gives
    // an empty sealed file.
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IpcError::io(errno, "writing a message body to shared memory"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto sealed = add_seals(fd.get()); !sealed) return std::unexpected(sealed.error());
  return fd;
}

}  // namespace zelvik::ipc

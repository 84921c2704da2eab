/*
 * Reads a whole regular file into memory up to a byte limit. The checks run on the opened
 * descriptor rather than on the path, so they apply to the same file that is then read, even if
 * the name is replaced meanwhile.
 */
#include "core/util/capped_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace zelvik::core {

std::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(
    const std::filesystem::path& path, std::uint64_t cap, bool own_only) {
  // `O_NOFOLLOW` refuses a symbolic link as the last part of the path, and `O_NONBLOCK` keeps the
  // open from waiting on a pipe without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // Closes the descriptor on each return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (own_only && st.st_uid != ::geteuid()) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  // The sign is tested before the cast, which would turn a negative size into a huge one. A file
  // of exactly `cap` bytes passes.
  if (st.st_size < 0 || std::uint64_t(st.st_size) > cap) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::size_t(st.st_size));
  std::array<std::uint8_t, 65536> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    // A file that grows while it is read is cut off at the cap, not followed.
    if (bytes.size() + std::size_t(n) > cap) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

}  // namespace zelvik::core

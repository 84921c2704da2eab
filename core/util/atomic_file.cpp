/*
 * Replaces a file's content in one step: the bytes go to a temporary file in the same folder,
 * which gets its permissions, is flushed and closed, and only then takes the target's name. That
 * order matters, since a rename before the flush could leave the name pointing at incomplete data
 * after a crash. The helpers supply error texts and permission bits.
 */
#include "core/util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelvik::core {
namespace {

// Reads `errno`, so it must run before any cleanup call that could change it.
std::string errno_text(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// The process's umask without changing it: another thread creating a file meanwhile must not
// see a cleared mask. Linux reports it in /proc; elsewhere the set-and-restore is the only way.
mode_t current_umask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, status)) {
      // The mask is printed in octal: "0022" is read as 18 decimal.
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The permission bits the written file gets.
mode_t target_mode(const std::filesystem::path& path) {
  // `lstat` does not follow links, so a symbolic link counts as a new file, and the rename later
  // replaces the link itself. With umask 022 a new file gets 0644.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return 0666 & ~current_umask();
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // A rename is atomic only within one file system, hence the target's own folder.
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("cannot create a temporary file for", path));
  auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    const std::string message = errno_text(what, path);
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  };
  // `mkostemp` creates the file with mode 0600, so the intended bits must be set explicitly.
  if (::fchmod(fd, target_mode(path)) != 0) return fail("cannot set permissions of");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no `errno`; EIO gives the message a meaningful cause.
      if (n == 0) errno = EIO;
      return fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    // `fail` is not used from here on, as it would close the descriptor a second time.
    const std::string message = errno_text("cannot close", path);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string message = errno_text("cannot replace", path);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  // The rename itself reaches the disk with the folder's entry.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  // Reached even if the folder could not be synced, since `path` already holds the new content.
  return {};
}

}  // namespace zelvik::core

#include "platform/ipc/unique_fd.hpp"

#include <unistd.h>

namespace zelvik::ipc {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    // Linux releases the descriptor even when close reports EINTR, so no retry.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace zelvik::ipc

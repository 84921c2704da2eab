#include "gui/app/host_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zelvik::gui {

HostWatcher::HostWatcher(int fd, std::function<void()> wake) : fd_(fd), wake_(std::move(wake)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  rearm_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

HostWatcher::~HostWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(stop_fd_);
  ::close(rearm_fd_);
}

void HostWatcher::rearm() {
  if (!fired_.exchange(false)) return;
  const std::uint64_t one = 1;
  (void)!::write(rearm_fd_, &one, sizeof one);
}

void HostWatcher::run() {
  bool armed = true;
  for (;;) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {armed ? fd_ : rearm_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    if (armed) {
      // Readable or hung up: the frame reads it; until then this end is not watched, so a
      // message that waits does not wake the loop again and again.
      armed = false;
      fired_ = true;
      wake_();
    } else {
      std::uint64_t count = 0;
      (void)!::read(rearm_fd_, &count, sizeof count);
      armed = true;
    }
  }
}

}  // namespace zelvik::gui

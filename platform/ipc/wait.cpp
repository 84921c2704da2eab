/*
 * Blocks in poll on the descriptor and, where there is one, on the child's exit descriptor. Every
 * round works out the time left afresh, so interrupted or early wake-ups do not extend the
 * deadline.
 */
#include "platform/ipc/wait.hpp"

#include <fmt/core.h>
#include <poll.h>
#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/ipc/child_process.hpp"

namespace zelvik::ipc::detail {

std::expected<void, IpcError> wait_readable(int fd, const WaitLimit& limit, const char* what) {
  using std::chrono::steady_clock;
  // Without a process descriptor the child's end can only be noticed by asking now and then.
  constexpr int child_poll_ms = 10;
  const int exit_fd = limit.child != nullptr ? limit.child->exit_fd() : -1;
  for (;;) {
    int timeout_ms = -1;
    if (limit.deadline) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*limit.deadline - steady_clock::now());
      // Rounding up keeps the last fraction from becoming a busy loop: 0.4 ms left waits 1 ms. A
      // deadline already past gives 0, a single check without blocking.
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    if (limit.child != nullptr && exit_fd < 0) {
      timeout_ms = timeout_ms < 0 ? child_poll_ms : std::min(timeout_ms, child_poll_ms);
    }
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {exit_fd, POLLIN, 0}}};
    int ready = ::poll(fds.data(), exit_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IpcError::io(errno, "poll"));
    }
    // Tested before the child, so an answer sent just before it ended is still delivered. Hang-up
    // and error events count as readable too.
    if (fds[0].revents != 0) return {};
    if (limit.child != nullptr && (fds[1].revents != 0 || limit.child->has_ended())) {
      return std::unexpected(IpcError::child_exited(
          fmt::format("process {} ended while waiting for {}", limit.child->pid(), what)));
    }
    if (limit.deadline && steady_clock::now() >= *limit.deadline) {
      return std::unexpected(IpcError::timed_out(fmt::format("waiting for {}", what)));
    }
  }
}

}  // namespace zelvik::ipc::detail

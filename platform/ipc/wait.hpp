#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "platform/ipc/error.hpp"

namespace zelvik::ipc {

class ChildProcess;

// Bounds a blocking wait: by a deadline, and by the end of a child process that is expected to
// answer, so that a child that died never leaves the caller waiting forever.
struct WaitLimit {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const ChildProcess* child = nullptr;

  static WaitLimit none() { return {}; }
  static WaitLimit after(std::chrono::steady_clock::duration timeout) {
    return {std::chrono::steady_clock::now() + timeout, nullptr};
  }
  static WaitLimit until_exit_of(const ChildProcess& watched) { return {std::nullopt, &watched}; }
  bool unlimited() const noexcept { return !deadline && child == nullptr; }
};

namespace detail {

// Waits until `fd` is readable (or has hung up). Fails with TimedOut at the deadline, and
// with ChildExited once the watched child has ended while `fd` is still not readable.
std::expected<void, IpcError> wait_readable(int fd, const WaitLimit& limit, const char* what);

}  // namespace detail
}  // namespace zelvik::ipc

/*
 * Moves untyped messages over a connected socket pair, and duplicates the sending end on request.
 * An empty end is refused before any system call. The wire work is left to the detail functions,
 * and recv and try_recv share one receive call that differs in its blocking flag.
 */
#include "platform/ipc/channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <cerrno>

#include "platform/ipc/transport.hpp"

namespace zelvik::ipc {

std::expected<RawSender, IpcError> RawSender::try_clone() const {
  if (!fd_) return std::unexpected(IpcError::encode("cloning an empty sender"));
  // The duplicate refers to the same socket, so the receiver sees the channel closed only after
  // both are gone. F_DUPFD_CLOEXEC is needed because a duplicate does not inherit close-on-exec.
  UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(IpcError::io(errno, "duplicating a sender"));
  return RawSender(std::move(copy));
}

std::expected<void, IpcError> RawSender::send(Message message) const {
  if (!fd_) return std::unexpected(IpcError::disconnected("the sender is empty"));
  return detail::send_message(fd_.get(), std::move(message));
}

std::expected<Message, IpcError> RawReceiver::recv(const WaitLimit& limit) const {
  if (!fd_) return std::unexpected(IpcError::closed("the receiver is empty"));
  for (;;) {
    if (!limit.unlimited()) {
      if (auto ready = detail::wait_readable(fd_.get(), limit, "a message"); !ready) {
        return std::unexpected(ready.error());
      }
    }
    // With a limit the wait happened above, so this call must not block; an empty result goes
    // round to wait again.
    auto message = detail::receive_message(fd_.get(), limit.unlimited(), max_size_);
    if (!message) return std::unexpected(message.error());
    if (*message) return std::move(**message);
  }
}

std::expected<std::optional<Message>, IpcError> RawReceiver::try_recv() const {
  if (!fd_) return std::unexpected(IpcError::closed("the receiver is empty"));
  return detail::receive_message(fd_.get(), false, max_size_);
}

std::expected<std::pair<RawSender, RawReceiver>, IpcError> raw_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(IpcError::io(errno, "socketpair"));
  }
  return std::pair{RawSender::from_fd(UniqueFd(fds[0])), RawReceiver::from_fd(UniqueFd(fds[1]))};
}

}  // namespace zelvik::ipc

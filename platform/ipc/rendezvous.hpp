#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/ipc/channel.hpp"
#include "platform/ipc/error.hpp"
#include "platform/ipc/message.hpp"
#include "platform/ipc/unique_fd.hpp"
#include "platform/ipc/wait.hpp"

namespace zelvik::ipc {

// Longest socket path a rendezvous name may be (sun_path less its terminating NUL).
inline constexpr std::size_t max_rendezvous_name = 107;

// A one-shot meeting point: a listening socket in a fresh directory that only this user can
// enter. It accepts one connection from the expected peer, takes its first message, and is
// gone from the file system from then on.
class RendezvousServer {
 public:
  RendezvousServer(RendezvousServer&& other) noexcept;
  RendezvousServer& operator=(RendezvousServer&& other) noexcept;
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;
  ~RendezvousServer();

  static std::expected<RendezvousServer, IpcError> create();

  // The socket path that a client connects to; at most max_rendezvous_name bytes.
  const std::string& name() const noexcept { return name_; }

  // Waits for the connection and its first message. A peer of another user, or (when the limit
  // names a child) any process other than that child, is turned away and the wait goes on.
  // When the watched child ends first, the wait fails with ChildExited.
  std::expected<Message, IpcError> accept(const WaitLimit& limit = {});

  template <class T>
  std::expected<T, IpcError> accept_as(const WaitLimit& limit = {}) {
    auto message = accept(limit);
    if (!message) return std::unexpected(message.error());
    return decode_message<T>(std::move(*message));
  }

 private:
  RendezvousServer(std::string directory, std::string name, UniqueFd listener)
      : directory_(std::move(directory)), name_(std::move(name)), listener_(std::move(listener)) {}
  void remove_from_file_system() noexcept;

  std::string directory_;
  std::string name_;
  UniqueFd listener_;
};

// The client side: connects to a rendezvous by name and carries exactly one message.
class OneShotSender {
 public:
  // Like the C library's sockaddr, only the first max_rendezvous_name bytes of the name count.
  static std::expected<OneShotSender, IpcError> connect(std::string_view name);

  std::expected<void, IpcError> send(Message message) &&;
  template <class T>
  std::expected<void, IpcError> send_as(T value) && {
    auto message = encode_message<T>(std::move(value));
    if (!message) return std::unexpected(message.error());
    return std::move(*this).send(std::move(*message));
  }

 private:
  explicit OneShotSender(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zelvik::ipc

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/ipc/error.hpp"
#include "platform/ipc/limits.hpp"
#include "platform/ipc/message.hpp"
#include "platform/ipc/unique_fd.hpp"
#include "platform/ipc/wait.hpp"

namespace zelvik::ipc {

// How a message type goes into and comes out of a message. By default it is found by
// argument-dependent lookup in the type's namespace:
//
//   std::expected<void, IpcError> ipc_encode(MessageWriter&, T&&);   // or const T&
//   std::expected<T, IpcError> ipc_decode(MessageReader&, std::type_identity<T>);
//
// A type may instead specialise MessageCodec.
template <class T>
struct MessageCodec {
  static std::expected<void, IpcError> encode(MessageWriter& writer, T&& value) {
    return ipc_encode(writer, std::move(value));
  }
  static std::expected<T, IpcError> decode(MessageReader& reader) {
    return ipc_decode(reader, std::type_identity<T>{});
  }
};

template <class T>
std::expected<Message, IpcError> encode_message(T value) {
  MessageWriter writer;
  if (auto done = MessageCodec<T>::encode(writer, std::move(value)); !done) {
    return std::unexpected(done.error());
  }
  return std::move(writer).finish();
}

// Decodes and then drops the message, which releases every channel end and shared-memory region
// that the decoder did not take.
template <class T>
std::expected<T, IpcError> decode_message(Message message) {
  MessageReader reader(message);
  return MessageCodec<T>::decode(reader);
}

// The sending end of a channel of untyped messages. Several senders of one channel may exist
// (try_clone); the receiver sees ErrorKind::Closed once all of them are gone.
class RawSender {
 public:
  RawSender() = default;
  static RawSender from_fd(UniqueFd fd) { return RawSender(std::move(fd)); }
  UniqueFd into_fd() && { return std::move(fd_); }

  bool valid() const noexcept { return fd_.valid(); }
  int native_handle() const noexcept { return fd_.get(); }
  std::expected<RawSender, IpcError> try_clone() const;
  // Blocks while the channel's buffer is full. A receiver that has gone gives Disconnected.
  std::expected<void, IpcError> send(Message message) const;

 private:
  explicit RawSender(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The receiving end of a channel of untyped messages.
class RawReceiver {
 public:
  RawReceiver() = default;
  static RawReceiver from_fd(UniqueFd fd) { return RawReceiver(std::move(fd)); }
  UniqueFd into_fd() && { return std::move(fd_); }

  bool valid() const noexcept { return fd_.valid(); }
  int native_handle() const noexcept { return fd_.get(); }
  void set_max_message_size(std::uint64_t bytes) noexcept { max_size_ = bytes; }

  // Blocks until a message arrives; ErrorKind::Closed once every sender is gone and the queue
  // is empty. With a limit, TimedOut or ChildExited end the wait.
  std::expected<Message, IpcError> recv(const WaitLimit& limit = {}) const;
  // Never blocks: std::nullopt when nothing is waiting.
  std::expected<std::optional<Message>, IpcError> try_recv() const;

 private:
  explicit RawReceiver(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::uint64_t max_size_ = default_max_message_size;
};

// A connected pair of sequenced-packet sockets, close-on-exec.
std::expected<std::pair<RawSender, RawReceiver>, IpcError> raw_channel();

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(RawSender raw) : raw_(std::move(raw)) {}
  static Sender from_fd(UniqueFd fd) { return Sender(RawSender::from_fd(std::move(fd))); }
  UniqueFd into_fd() && { return std::move(raw_).into_fd(); }

  bool valid() const noexcept { return raw_.valid(); }
  const RawSender& raw() const noexcept { return raw_; }
  std::expected<Sender, IpcError> try_clone() const {
    auto clone = raw_.try_clone();
    if (!clone) return std::unexpected(clone.error());
    return Sender(std::move(*clone));
  }
  // The value is moved into the message; its channel ends travel with it.
  std::expected<void, IpcError> send(T value) const {
    auto message = encode_message<T>(std::move(value));
    if (!message) return std::unexpected(message.error());
    return raw_.send(std::move(*message));
  }

 private:
  RawSender raw_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(RawReceiver raw) : raw_(std::move(raw)) {}
  static Receiver from_fd(UniqueFd fd) { return Receiver(RawReceiver::from_fd(std::move(fd))); }
  UniqueFd into_fd() && { return std::move(raw_).into_fd(); }

  bool valid() const noexcept { return raw_.valid(); }
  RawReceiver& raw() noexcept { return raw_; }
  const RawReceiver& raw() const noexcept { return raw_; }

  std::expected<T, IpcError> recv(const WaitLimit& limit = {}) const {
    auto message = raw_.recv(limit);
    if (!message) return std::unexpected(message.error());
    return decode_message<T>(std::move(*message));
  }
  std::expected<std::optional<T>, IpcError> try_recv() const {
    auto message = raw_.try_recv();
    if (!message) return std::unexpected(message.error());
    if (!*message) return std::optional<T>{};
    auto value = decode_message<T>(std::move(**message));
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

 private:
  RawReceiver raw_;
};

template <class T>
std::expected<std::pair<Sender<T>, Receiver<T>>, IpcError> channel() {
  auto raw = raw_channel();
  if (!raw) return std::unexpected(raw.error());
  return std::pair{Sender<T>(std::move(raw->first)), Receiver<T>(std::move(raw->second))};
}

}  // namespace zelvik::ipc

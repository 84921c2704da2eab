#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "platform/ipc/error.hpp"
#include "platform/ipc/shared_memory.hpp"
#include "platform/ipc/unique_fd.hpp"

namespace zelvik::ipc {

// One logical message: payload bytes plus two out-of-band lists, channel ends and shared-memory
// regions. The payload names an out-of-band item by its varint index in its own list.
// Dropping a message closes every descriptor and unmaps every region it still holds.
class Message {
 public:
  Message() = default;
  explicit Message(std::vector<std::uint8_t> bytes, std::vector<UniqueFd> channels = {},
                   std::vector<SharedMemory> regions = {})
      : bytes_(std::move(bytes)), channels_(std::move(channels)), regions_(std::move(regions)) {}
  // A received message whose body came in a sealed region rather than inline.
  Message(SharedMemory body, std::vector<UniqueFd> channels, std::vector<SharedMemory> regions)
      : body_(std::move(body)), channels_(std::move(channels)), regions_(std::move(regions)) {}

  std::span<const std::uint8_t> bytes() const noexcept {
    return body_.valid() ? body_.bytes() : std::span<const std::uint8_t>(bytes_);
  }
  // The sealed region holding the body of a large received message, else null. Sending such a
  // message again passes the region on without copying the body.
  SharedMemory* body_region() noexcept { return body_.valid() ? &body_ : nullptr; }
  // Slots already taken by a decoder hold an invalid descriptor / region.
  std::vector<UniqueFd>& channels() noexcept { return channels_; }
  std::vector<SharedMemory>& regions() noexcept { return regions_; }
  const std::vector<UniqueFd>& channels() const noexcept { return channels_; }
  const std::vector<SharedMemory>& regions() const noexcept { return regions_; }

 private:
  std::vector<std::uint8_t> bytes_;
  SharedMemory body_;
  std::vector<UniqueFd> channels_;
  std::vector<SharedMemory> regions_;
};

// Builds a message. Encoders of message types write their payload here and register the
// out-of-band items they carry; the item's index goes into the payload as a varint.
class MessageWriter {
 public:
  void write_u8(std::uint8_t value) { bytes_.push_back(value); }
  void write_bytes(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // Unsigned LEB128.
  void write_varint(std::uint64_t value);

  // Takes the channel end and writes its index. `End` is a channel end type of this library
  // (RawSender, RawReceiver, Sender<T>, Receiver<T>).
  template <class End>
  void write_channel(End&& end) {
    write_channel_fd(std::forward<End>(end).into_fd());
  }
  void write_channel_fd(UniqueFd fd);
  // Takes the region and writes its index; it is sealed when the message is sent.
  void write_region(SharedMemory region);

  // The payload so far, for encoders that write straight into the buffer.
  std::vector<std::uint8_t>& buffer() noexcept { return bytes_; }

  Message finish() && {
    return Message(std::move(bytes_), std::move(channels_), std::move(regions_));
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<UniqueFd> channels_;
  std::vector<SharedMemory> regions_;
};

// Reads a received message from the front. Taking an out-of-band item moves it out of the
// message; whatever is left is released when the message is dropped.
class MessageReader {
 public:
  explicit MessageReader(Message& message) : message_(&message), bytes_(message.bytes()) {}

  std::size_t position() const noexcept { return position_; }
  std::size_t remaining() const noexcept { return bytes_.size() - position_; }
  bool at_end() const noexcept { return position_ == bytes_.size(); }
  std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(position_); }
  // For decoders that read `rest()` themselves and report how far they got.
  std::expected<void, IpcError> skip(std::size_t count);

  std::expected<std::uint8_t, IpcError> read_u8();
  std::expected<std::span<const std::uint8_t>, IpcError> read_bytes(std::size_t count);
  // Unsigned LEB128; a varint longer than its type allows, or whose last byte carries bits
  // beyond the type's width, is a decode error.
  std::expected<std::uint64_t, IpcError> read_varint_u64();
  std::expected<std::uint32_t, IpcError> read_varint_u32();

  // Reads a varint index and takes that channel end out of the message.
  std::expected<UniqueFd, IpcError> take_channel_fd();
  template <class End>
  std::expected<End, IpcError> take_channel() {
    auto fd = take_channel_fd();
    if (!fd) return std::unexpected(fd.error());
    return End::from_fd(std::move(*fd));
  }
  // Reads a varint index and takes that shared-memory region out of the message.
  std::expected<SharedMemory, IpcError> take_region();

 private:
  std::expected<std::uint64_t, IpcError> read_varint(unsigned bits);

  Message* message_;
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace zelvik::ipc

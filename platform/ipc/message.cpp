/*
 * Writes and reads message payloads, and links them to the descriptors and regions that travel
 * beside them. The writer appends an item to its list and puts the index into the payload; the
 * reader reads that index back and moves the item out. Reads check the remaining length before
 * they advance, so input that is cut short gives a decode error.
 */
#include "platform/ipc/message.hpp"

#include <fmt/core.h>

namespace zelvik::ipc {
namespace {

IpcError truncated() {
  return IpcError::decode("message ended early");
}

}  // namespace

void MessageWriter::write_varint(std::uint64_t value) {
  while (value >= 0x80) {
    // The low seven bits go first, with the top bit marking that more follow. For example, 300
    // becomes 0xAC 0x02.
    bytes_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes_.push_back(static_cast<std::uint8_t>(value));
}

void MessageWriter::write_channel_fd(UniqueFd fd) {
  // The index must be written before the push, while the size still equals the new item's
  // position.
  write_varint(channels_.size());
  channels_.push_back(std::move(fd));
}

void MessageWriter::write_region(SharedMemory region) {
  write_varint(regions_.size());
  regions_.push_back(std::move(region));
}

std::expected<void, IpcError> MessageReader::skip(std::size_t count) {
  // Comparing with what remains, rather than adding count to position_, cannot overflow for a huge
  // count.
  if (count > remaining()) return std::unexpected(truncated());
  position_ += count;
  return {};
}

std::expected<std::uint8_t, IpcError> MessageReader::read_u8() {
  if (at_end()) return std::unexpected(truncated());
  return bytes_[position_++];
}

std::expected<std::span<const std::uint8_t>, IpcError> MessageReader::read_bytes(
    std::size_t count) {
  if (count > remaining()) return std::unexpected(truncated());
  // The span points into the message body without copying, so it must not outlive the message.
  auto out = bytes_.subspan(position_, count);
  position_ += count;
  return out;
}

std::expected<std::uint64_t, IpcError> MessageReader::read_varint(unsigned bits) {
  // Rounds up to whole groups of seven bits: 5 bytes for 32 bits, 10 for 64.
  const unsigned max_bytes = (bits + 6) / 7;
  // Bits the last allowed byte may carry: 4 for u32 (28 + 4), 1 for u64 (63 + 1).
  const unsigned last_bits = bits - 7 * (max_bytes - 1);
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (at_end()) return std::unexpected(truncated());
    std::uint8_t byte = bytes_[position_++];
    // For u32 the fifth byte must be below 16. This also rejects a set continuation bit, so no
    // sixth byte is ever read.
    if (i + 1 == max_bytes && byte >= (1u << last_bits)) {
      return std::unexpected(IpcError::decode(fmt::format("varint overflows u{}", bits)));
    }
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::unexpected(IpcError::decode(fmt::format("varint overflows u{}", bits)));
}

std::expected<std::uint64_t, IpcError> MessageReader::read_varint_u64() {
  return read_varint(64);
}

std::expected<std::uint32_t, IpcError> MessageReader::read_varint_u32() {
  auto value = read_varint(32);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

namespace {

// Moves the item named by the varint index at the reader's position out of `items`.
template <class Item>
std::expected<Item, IpcError> take_item(MessageReader& reader, std::vector<Item>& items,
                                        const char* what) {
  auto index = reader.read_varint_u64();
  if (!index) return std::unexpected(index.error());
  // The index comes from the payload, so it is checked before use; with two items, index 2 is
  // refused.
  if (*index >= items.size()) {
    return std::unexpected(IpcError::decode(
        fmt::format("{} index {} outside the {} of the message", what, *index, items.size())));
  }
  Item& item = items[*index];
  // An item moved out earlier leaves an invalid slot behind, which is how a repeated index is
  // noticed.
  if (!item.valid()) {
    return std::unexpected(
        IpcError::decode(fmt::format("{} {} is named twice in the message", what, *index)));
  }
  return std::move(item);
}

}  // namespace

std::expected<UniqueFd, IpcError> MessageReader::take_channel_fd() {
  return take_item(*this, message_->channels(), "channel end");
}

std::expected<SharedMemory, IpcError> MessageReader::take_region() {
  return take_item(*this, message_->regions(), "shared-memory region");
}

}  // namespace zelvik::ipc

#pragma once
// Glue between the model's compact reader and writer and the channel library's messages.

#include <expected>
#include <string_view>
#include <utility>

#include "core/model/compact.hpp"
#include "platform/ipc/error.hpp"
#include "platform/ipc/message.hpp"

namespace zelvik::worker::protocol::detail {

inline ipc::IpcError decode_error(std::string_view what, core::CompactError error) {
  std::string detail(what);
  detail += ": ";
  detail += core::compact_error_text(error.kind);
  return ipc::IpcError::decode(std::move(detail));
}

// Runs `read` over the unread rest of the message and moves the message reader past what it
// consumed. `read` returns std::expected<T, core::CompactError>.
template <class Read>
auto read_compact(ipc::MessageReader& reader, std::string_view what, Read&& read)
    -> std::expected<typename decltype(read(std::declval<core::CompactReader&>()))::value_type,
                     ipc::IpcError> {
  core::CompactReader compact(reader.rest());
  auto value = read(compact);
  if (!value) return std::unexpected(decode_error(what, value.error()));
  if (auto skipped = reader.skip(compact.position()); !skipped) {
    return std::unexpected(skipped.error());
  }
  return std::move(*value);
}

// Moves a value that was read into its field; an error passes through.
template <class T, class U>
std::expected<void, core::CompactError> store(std::expected<U, core::CompactError> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = static_cast<T>(std::move(*value));
  return {};
}

template <class T>
std::expected<void, core::CompactError> read_into(core::CompactReader& r, T& out) {
  return store(core::read_compact_value<T>(r), out);
}

}  // namespace zelvik::worker::protocol::detail

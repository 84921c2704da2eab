#pragma once

// Wire form of one message on a sequenced-packet socket. Shared by channels and the rendezvous;
// not meant for users of the library.

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/ipc/error.hpp"
#include "platform/ipc/message.hpp"

namespace zelvik::ipc::detail {

// Sends the whole message as one packet, never raising SIGPIPE. A peer that has gone gives
// ErrorKind::Disconnected.
std::expected<void, IpcError> send_message(int socket, Message message);

// Receives one message. Without `wait` an empty queue gives std::nullopt. A closed peer gives
// ErrorKind::Closed; an empty packet, which our sender never makes, is a Decode error. Every size
// in the packet is checked before anything is allocated or mapped, and all received descriptors
// are closed again when the packet is refused.
std::expected<std::optional<Message>, IpcError> receive_message(int socket, bool wait,
                                                                std::uint64_t max_size);

// Checks that a descriptor is one end of a sequenced-packet Unix socket.
std::expected<void, IpcError> check_channel_end(int fd);

}  // namespace zelvik::ipc::detail

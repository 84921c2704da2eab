#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvik::ipc {

// Largest message body a receiver accepts unless told otherwise. Six full-resolution float
// clips inline in one request stay below it.
inline constexpr std::uint64_t default_max_message_size = std::uint64_t{2} << 30;

// Channel ends plus shared-memory regions in one message (the kernel allows 253 descriptors).
inline constexpr std::size_t max_out_of_band_items = 64;

// Bodies up to this size travel inside the packet; larger ones in a sealed memfd that goes
// along with it, so every message is exactly one packet however large it is.
inline constexpr std::size_t max_inline_body = 60 * 1024;

}  // namespace zelvik::ipc

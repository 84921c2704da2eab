#pragma once
// Reading a whole small file that may have been planted: never through a link, never waiting on
// a FIFO, and never more than a cap, whatever size the file claims.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zelvik::core {

// The content of the regular file at `path` if it holds at most `cap` bytes (and, with
// `own_only`, belongs to this user); the system's error otherwise (`file_too_large` past the
// cap, `invalid_argument` for anything but a regular file, `permission_denied` for another
// user's file).
std::expected<std::vector<std::uint8_t>, std::error_code> read_regular_file(
    const std::filesystem::path& path, std::uint64_t cap, bool own_only);

}  // namespace zelvik::core

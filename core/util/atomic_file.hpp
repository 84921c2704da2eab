#pragma once
// Whole-file writes that never leave a half-written file behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace zelvik::core {

// Writes `bytes` to a new temporary file beside `path`, flushes it to disk and renames it over
// `path`. The new file gets 0666 less the umask, as an ordinary create would. On failure the
// temporary file is removed, `path` keeps its old content, and the error names the step.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes);

}  // namespace zelvik::core

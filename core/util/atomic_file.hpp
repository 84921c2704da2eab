#pragma once
// Whole-file writes that never leave a half-written file behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace zelvik::core {

// Writes `bytes` to a new temporary file beside `path`, flushes it to disk and renames it over
// `path`. A file that `path` names already keeps its permission bits; a new one gets 0666 less
// the umask, as an ordinary create would. On failure (a full disk among them) the temporary file
// is removed, `path` keeps its old content byte for byte, and the error names the step.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes);

}  // namespace zelvik::core

#pragma once
// The work of zelvik-preset, kept apart from its command line so that tests can drive it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/preset.hpp"
#include "core/util/atomic_file.hpp"

namespace zelvik::tools {

// Files larger than this are refused before they are read.
inline constexpr std::uintmax_t kMaxPresetFileBytes = 64u << 20;

std::expected<std::vector<std::uint8_t>, std::string> read_file_capped(
    const std::filesystem::path& path, std::uintmax_t max_bytes = kMaxPresetFileBytes);

// Writes through a temporary file in the same folder and renames it into place, so a failed
// write never leaves a damaged file behind.
using core::write_file_atomically;

// UTC calendar form of a Unix time.
core::OffsetDateTime offset_date_time_from_unix(std::int64_t seconds, std::uint32_t nanoseconds);

// A container for the render preset in `json`, with the given metadata, save time and thumbnail.
std::expected<std::vector<std::uint8_t>, std::string> seal_render_preset_json(
    std::string_view json, const core::PresetMetadata& metadata, const core::OffsetDateTime& when,
    const std::optional<core::Thumbnail>& thumbnail = std::nullopt);

// C++ source defining zelvik::assets::builtin_preset_container() over these bytes.
std::string embedded_container_source(std::span<const std::uint8_t> bytes);

// The header and body of a preset file as indented JSON, after checking that the whole file
// reads. Legacy files show what they hold with "layout": "legacy".
std::expected<std::string, std::string> describe_preset_file(std::span<const std::uint8_t> bytes);

}  // namespace zelvik::tools

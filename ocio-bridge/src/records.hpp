// The data a bridge handle holds: everything the C getters hand out, read once at create time so
// that no getter can fail or throw afterwards. Shared by the OpenColorIO bridge and the stub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvik::ocio_bridge {

// A string a getter returns; nullopt is handed out as NULL.
using CText = std::optional<std::string>;

struct DisplayData {
  bool ok = true;  // false: the display getter fails
  CText name;
  CText default_view;
  std::size_t view_count = 0;
  std::vector<CText> views;  // a view index past the end gives NULL
};

struct ConfigData {
  bool info_ok = true;
  CText default_source_color_space;
  CText default_display;
  std::size_t source_color_space_count = 0;
  std::size_t display_count = 0;
  std::vector<CText> source_color_spaces;
  std::vector<DisplayData> displays;  // a display index past the end fails
};

struct TextureData {
  bool ok = true;
  CText name;
  CText sampler_name;
  std::uint32_t binding = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channel = 0;
  std::uint32_t dimensions = 0;
  std::uint32_t interpolation = 0;
  std::vector<float> values;
  bool null_values = false;  // hand out NULL for values whatever value_count says
  std::size_t value_count = 0;
};

struct Texture3dData {
  bool ok = true;
  CText name;
  CText sampler_name;
  std::uint32_t binding = 0;
  std::uint32_t edge_length = 0;
  std::uint32_t interpolation = 0;
  std::vector<float> values;
  bool null_values = false;
  std::size_t value_count = 0;
};

struct UniformData {
  bool ok = true;
  CText name;
  std::uint32_t type = 0;
  std::uint64_t buffer_offset = 0;
  std::vector<float> float_values;
  bool null_float_values = false;
  std::size_t float_count = 0;
  std::vector<std::int32_t> int_values;
  bool null_int_values = false;
  std::size_t int_count = 0;
};

struct ProgramData {
  bool info_ok = true;
  CText processor_cache_id;
  CText gpu_processor_cache_id;
  CText shader_cache_id;
  CText shader_source;
  CText function_name;
  CText pixel_name;
  CText resource_prefix;
  std::uint32_t shader_language = 0;
  std::uint32_t descriptor_set = 0;
  std::uint32_t extra_index = 0;
  std::size_t uniform_buffer_size = 0;
  std::size_t texture_count = 0;
  std::size_t texture_3d_count = 0;
  std::size_t uniform_count = 0;
  std::vector<TextureData> textures;
  std::vector<Texture3dData> textures_3d;
  std::vector<UniformData> uniforms;
};

// A failed create: the code returned to the caller and the message of its out-error string.
struct BridgeFailure {
  int code = 0;
  std::string message;
};

// What a handle points at. The tag lets a getter refuse a handle of the other kind.
struct ConfigHandle {
  static constexpr std::uint32_t kTag = 0x7a6f6366;  // "zocf"
  std::uint32_t tag = kTag;
  ConfigData data;
};

struct ProgramHandle {
  static constexpr std::uint32_t kTag = 0x7a6f6770;  // "zogp"
  std::uint32_t tag = kTag;
  ProgramData data;
};

// A copy of message in memory that zelvik_ocio_free_string releases (malloc), or NULL when even
// that allocation fails.
char* duplicate_error(std::string_view message) noexcept;
// The same for first followed by second, built without anything that could throw.
char* join_error(std::string_view first, std::string_view second) noexcept;

// Calls counted for the stub's tests (the caller's releases); the real bridge never reads them.
struct ReleaseCounts {
  std::size_t configs_destroyed = 0;
  std::size_t programs_destroyed = 0;
  std::size_t strings_freed = 0;
};
ReleaseCounts release_counts() noexcept;
void reset_release_counts() noexcept;

}  // namespace zelvik::ocio_bridge

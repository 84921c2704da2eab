#pragma once
// The editor's side of libzelvik_ocio_bridge.so: every call the editor makes into the bridge,
// and the owned records it copies out of the bridge's borrowed C data. No handle outlives one
// operation, and every field the bridge returns is checked before it is used.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvik::gui::colour {

// OpenColorIO's interpolation codes, as the bridge passes them on.
enum class OcioInterpolation : std::uint32_t {
  Unknown = 0,
  Nearest = 1,
  Linear = 2,
  Tetrahedral = 3,
  Cubic = 4,
  Default = 254,
  Best = 255,
};

enum class OcioShaderLanguage : std::uint32_t { Glsl400 = 0, GlslVulkan460 = 1 };
// "Glsl400" or "GlslVulkan460".
std::string_view ocio_shader_language_name(OcioShaderLanguage language);

struct OcioDisplay {
  std::string name;
  std::vector<std::string> views;
  std::optional<std::string> default_view;
  bool operator==(const OcioDisplay&) const = default;
};

struct OcioConfigInfo {
  std::string config_path;
  std::vector<std::string> source_color_spaces;
  std::vector<OcioDisplay> displays;
  std::optional<std::string> default_source_color_space;
  std::optional<std::string> default_display;
  bool operator==(const OcioConfigInfo&) const = default;
};

struct OcioTexture {
  std::string name;
  std::string sampler_name;
  std::vector<float> values;
  std::uint32_t binding = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool rgb = false;
  bool two_d = false;
  OcioInterpolation interpolation = OcioInterpolation::Unknown;
};

struct OcioTexture3d {
  std::string name;
  std::string sampler_name;
  std::vector<float> values;
  std::uint32_t binding = 0;
  std::uint32_t edge_length = 0;
  OcioInterpolation interpolation = OcioInterpolation::Unknown;
};

struct OcioUniformDouble {
  float value = 0.0f;
};
struct OcioUniformBool {
  bool value = false;
};
struct OcioUniformFloat3 {
  std::array<float, 3> value{};
};
struct OcioUniformFloatVector {
  std::vector<float> values;
};
struct OcioUniformIntVector {
  std::vector<std::int32_t> values;
};
using OcioUniformValue = std::variant<OcioUniformDouble, OcioUniformBool, OcioUniformFloat3,
                                      OcioUniformFloatVector, OcioUniformIntVector>;

struct OcioUniform {
  std::string name;
  OcioUniformValue value;
  std::uint64_t buffer_offset = 0;
};

struct OcioGpuProgram {
  std::string processor_cache_id;
  std::string gpu_processor_cache_id;
  std::string shader_cache_id;
  std::string shader_source;
  std::string function_name;
  std::string pixel_name;
  std::string resource_prefix;
  std::vector<OcioTexture> textures;
  std::vector<OcioTexture3d> textures_3d;
  std::vector<OcioUniform> uniforms;
  std::uint64_t uniform_buffer_size = 0;
  std::uint32_t descriptor_set = 0;
  std::uint32_t extra_index = 0;
  OcioShaderLanguage shader_language = OcioShaderLanguage::GlslVulkan460;
};

struct OcioError {
  enum class Kind { ConfigPathNotUtf8, EnvVarNotSet, InteriorNul, Bridge, InvalidNativeData };
  Kind kind = Kind::Bridge;
  std::string field;      // InteriorNul, InvalidNativeData
  std::int32_t code = 0;  // Bridge
  std::string message;    // Bridge

  static OcioError interior_nul(std::string field) {
    return {Kind::InteriorNul, std::move(field), 0, {}};
  }
  static OcioError invalid(std::string field) {
    return {Kind::InvalidNativeData, std::move(field), 0, {}};
  }
  static OcioError bridge(std::int32_t code, std::string message) {
    return {Kind::Bridge, {}, code, std::move(message)};
  }
  bool operator==(const OcioError&) const = default;
};

// The error's text as the viewer shows it.
std::string ocio_error_display(const OcioError& error);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8_text(std::string_view bytes);

// The text as a C string, refused when it holds a NUL byte.
std::expected<std::string, OcioError> ocio_field_cstring(std::string_view text,
                                                         std::string_view field);
// Copies and releases an out-error string of a create call (exactly once); NULL gives none.
std::optional<std::string> take_bridge_error(char* error);
// NULL and "" give none; other text must be UTF-8 ("optional_string").
std::expected<std::optional<std::string>, OcioError> ocio_optional_string(const char* text);
// NULL or text that is not UTF-8 fails with `field`; "" is accepted.
std::expected<std::string, OcioError> ocio_program_string(const char* text, std::string_view field);

// Opens a configuration, reads its colour spaces, displays and views, and closes it.
std::expected<OcioConfigInfo, OcioError> open_ocio_config_summary(
    const std::filesystem::path& path);
std::expected<OcioConfigInfo, OcioError> read_ocio_config_info(void* config, std::string path_text);

// The GPU program of one display transform.
std::expected<OcioGpuProgram, OcioError> create_ocio_gpu_program(
    const std::filesystem::path& config_path, std::string_view source_color_space,
    std::string_view display, std::string_view view);
std::expected<OcioGpuProgram, OcioError> read_ocio_gpu_program(void* program);

}  // namespace zelvik::gui::colour

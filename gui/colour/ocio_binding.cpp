/*
 * Copies OpenColorIO configurations and GPU programs out of a C bridge into owned C++ values.
 * Texts going in are checked first, then the bridge creates a handle, a read function validates
 * and copies its content, and a closer destroys the handle on return. The results hold no pointers
 * into the bridge, so they outlive the handle. The first bad field ends a read with an OcioError
 * that names it, and what was read until then is dropped.
 */
#include "gui/colour/ocio_binding.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "zelvik_ocio_bridge.h"

namespace zelvik::gui::colour {

namespace {

// Stands in when the bridge reports a failure but leaves the error pointer null.
constexpr const char* kNoBridgeMessage = "native bridge returned no error message";

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `bad` set to the length of the
// maximal invalid prefix to replace by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  // char may be signed, and then bytes from 0x80 up would compare as negative numbers.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  // Limits for the second byte only; some lead bytes narrow them below, and later bytes take the
  // full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
    // encode a surrogate (U+D800 to U+DFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or an impossible lead byte is replaced by itself, with bad still
    // 1.
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) {
      // The text ends inside the sequence. E2 82 at the end stops at k = 2, so both bytes become
      // one replacement.
      bad = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      // The offending byte is not part of the bad prefix, as it may start a sequence of its own:
      // in E2 41, bad is 1 and the 'A' is kept.
      bad = k;
      return 0;
    }
  }
  return length;
}

template <typename T>
using Result = std::expected<T, OcioError>;

// Destroys a handle when the read is over, whatever it returned.
struct ConfigCloser {
  void operator()(void* config) const { zelvik_ocio_config_destroy(config); }
};
struct ProgramCloser {
  void operator()(void* program) const { zelvik_ocio_gpu_program_destroy(program); }
};

// Null and malformed UTF-8 give the same error for the field, while an empty string passes. The
// text is copied, so the bridge's pointer is not kept.
Result<std::string> required_text(const char* text, std::string_view field) {
  if (text == nullptr) return std::unexpected(OcioError::invalid(std::string(field)));
  std::string_view view(text);
  if (!is_utf8(view)) return std::unexpected(OcioError::invalid(std::string(field)));
  return std::string(view);
}

// Must hold for a code before it is cast to OcioInterpolation.
bool known_interpolation(std::uint32_t code) {
  return code <= 4 || code == 254 || code == 255;
}

// a * b * c without wrapping; none when the product does not fit in 64 bits.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // The builtins return true on overflow. For 2^32 * 2^32 * 1 the first one already does, and the
  // result is none.
  std::uint64_t ab = 0, abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return std::nullopt;
  return abc;
}

Result<std::string> path_cstring(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // Checked here so that a bad path gets its own error kind. A NUL byte is valid UTF-8, so the
  // check for it in ocio_field_cstring is still needed.
  if (!is_utf8(bytes))
    return std::unexpected(OcioError{OcioError::Kind::ConfigPathNotUtf8, {}, 0, {}});
  return ocio_field_cstring(bytes, "config_path");
}

// Takes over the error string and frees it, so the pointer must not be used afterwards.
std::string bridge_message(char* error) {
  return take_bridge_error(error).value_or(kNoBridgeMessage);
}

Result<OcioTexture> read_texture(void* program, std::size_t index) {
  zelvik_ocio_texture_info info{};
  // The getters return 0 for failure, the reverse of the create functions, where 0 is success.
  if (zelvik_ocio_gpu_program_get_texture(program, index, &info) == 0) {
    return std::unexpected(OcioError::invalid("texture"));
  }
  if (info.channel > 1) return std::unexpected(OcioError::invalid("texture_channels"));
  if (info.dimensions != 1 && info.dimensions != 2) {
    return std::unexpected(OcioError::invalid("texture_dimensions"));
  }
  // Floats per texel: an RGB texture of 256 x 1 must bring 256 * 1 * 3 = 768 values.
  const std::uint64_t channels = info.channel == ZELVIK_OCIO_CHANNEL_RGB ? 3 : 1;
  const auto expected_count = product(info.width, info.height, channels);
  // The count must agree with the size before it is used as the length of the copy below. An
  // overflowing product is refused in the same way.
  if (!expected_count || *expected_count != info.value_count) {
    return std::unexpected(OcioError::invalid("texture_value_count"));
  }
  OcioTexture texture;
  auto name = required_text(info.name, "texture_name");
  if (!name) return std::unexpected(name.error());
  auto sampler = required_text(info.sampler_name, "sampler_name");
  if (!sampler) return std::unexpected(sampler.error());
  if (!known_interpolation(info.interpolation))
    return std::unexpected(OcioError::invalid("interpolation"));
  // A null pointer is accepted only together with a count of zero.
  if (info.value_count > 0 && info.values == nullptr) {
    return std::unexpected(OcioError::invalid("texture_values"));
  }
  texture.name = std::move(*name);
  texture.sampler_name = std::move(*sampler);
  if (info.value_count > 0) texture.values.assign(info.values, info.values + info.value_count);
  texture.binding = info.binding;
  texture.width = info.width;
  texture.height = info.height;
  texture.rgb = info.channel == ZELVIK_OCIO_CHANNEL_RGB;
  texture.two_d = info.dimensions == 2;
  // The code passed known_interpolation above, so the cast gives one of the accepted values.
  texture.interpolation = static_cast<OcioInterpolation>(info.interpolation);
  return texture;
}

Result<OcioTexture3d> read_texture_3d(void* program, std::size_t index) {
  zelvik_ocio_texture_3d_info info{};
  if (zelvik_ocio_gpu_program_get_texture_3d(program, index, &info) == 0) {
    return std::unexpected(OcioError::invalid("texture_3d"));
  }
  // Widened to 64 bits so that the cube is computed without wrapping at the width of the field.
  const std::uint64_t edge = info.edge_length;
  const auto cube = product(edge, edge, edge);
  // Three floats for each point of the cube: an edge of 33 needs 33 * 33 * 33 * 3 = 107811 values.
  const auto expected_count = cube ? product(*cube, 3, 1) : std::nullopt;
  if (!expected_count || *expected_count != info.value_count) {
    return std::unexpected(OcioError::invalid("texture_3d_value_count"));
  }
  auto name = required_text(info.name, "texture_3d_name");
  if (!name) return std::unexpected(name.error());
  auto sampler = required_text(info.sampler_name, "texture_3d_sampler");
  if (!sampler) return std::unexpected(sampler.error());
  if (!known_interpolation(info.interpolation))
    return std::unexpected(OcioError::invalid("interpolation"));
  if (info.value_count > 0 && info.values == nullptr) {
    return std::unexpected(OcioError::invalid("texture_3d_values"));
  }
  OcioTexture3d texture;
  texture.name = std::move(*name);
  texture.sampler_name = std::move(*sampler);
  if (info.value_count > 0) texture.values.assign(info.values, info.values + info.value_count);
  texture.binding = info.binding;
  texture.edge_length = info.edge_length;
  texture.interpolation = static_cast<OcioInterpolation>(info.interpolation);
  return texture;
}

// Both value arrays are copied first, then the type decides which of them must be filled and which
// must be empty. A uniform that carries values of the wrong sort is refused, not partly used.
Result<OcioUniform> read_uniform(void* program, std::size_t index) {
  zelvik_ocio_uniform_info info{};
  if (zelvik_ocio_gpu_program_get_uniform(program, index, &info) == 0) {
    return std::unexpected(OcioError::invalid("uniform"));
  }
  if (info.float_count > 0 && info.float_values == nullptr) {
    return std::unexpected(OcioError::invalid("uniform_float_values"));
  }
  std::vector<float> floats;
  if (info.float_count > 0) floats.assign(info.float_values, info.float_values + info.float_count);
  if (info.int_count > 0 && info.int_values == nullptr) {
    return std::unexpected(OcioError::invalid("uniform_int_values"));
  }
  std::vector<std::int32_t> ints;
  if (info.int_count > 0) ints.assign(info.int_values, info.int_values + info.int_count);

  OcioUniform uniform;
  const auto mismatch = [] { return std::unexpected(OcioError::invalid("uniform_value")); };
  switch (info.type) {
    case ZELVIK_OCIO_UNIFORM_DOUBLE:
      // A double uniform arrives as a single float, so it has no more than float precision.
      if (floats.size() != 1 || !ints.empty()) return mismatch();
      uniform.value = OcioUniformDouble{floats[0]};
      break;
    case ZELVIK_OCIO_UNIFORM_BOOL:
      if (!floats.empty() || ints.size() != 1) return mismatch();
      // The flag arrives as one integer, and any value other than zero counts as true.
      uniform.value = OcioUniformBool{ints[0] != 0};
      break;
    case ZELVIK_OCIO_UNIFORM_FLOAT3:
      if (floats.size() != 3 || !ints.empty()) return mismatch();
      uniform.value = OcioUniformFloat3{{floats[0], floats[1], floats[2]}};
      break;
    case ZELVIK_OCIO_UNIFORM_FLOAT_VECTOR:
      // The vector types take any length, zero included; only values of the other sort are
      // refused.
      if (!ints.empty()) return mismatch();
      uniform.value = OcioUniformFloatVector{std::move(floats)};
      break;
    case ZELVIK_OCIO_UNIFORM_INT_VECTOR:
      if (!floats.empty()) return mismatch();
      uniform.value = OcioUniformIntVector{std::move(ints)};
      break;
    default:
      // An unknown type code is reported as a bad value, since there is no layout to check it
      // against.
      return mismatch();
  }
  auto name = required_text(info.name, "uniform_name");
  if (!name) return std::unexpected(name.error());
  uniform.name = std::move(*name);
  uniform.buffer_offset = info.buffer_offset;
  return uniform;
}

}  // namespace

std::string_view ocio_shader_language_name(OcioShaderLanguage language) {
  // Every value other than Glsl400 gets the second name. read_ocio_gpu_program admits only the
  // codes 0 and 1.
  return language == OcioShaderLanguage::Glsl400 ? "Glsl400" : "GlslVulkan460";
}

std::string ocio_error_display(const OcioError& error) {
  switch (error.kind) {
    case OcioError::Kind::ConfigPathNotUtf8:
      return "OCIO config path is not valid UTF-8";
    case OcioError::Kind::EnvVarNotSet:
      return "OCIO environment variable is not set";
    case OcioError::Kind::InteriorNul:
      return fmt::format("{} contains an interior null byte", error.field);
    case OcioError::Kind::Bridge:
      return fmt::format("OCIO bridge failed with code {}: {}", error.code, error.message);
    case OcioError::Kind::InvalidNativeData:
      return fmt::format("OCIO returned invalid native data for {}", error.field);
  }
  // Reached only for a kind outside the cases above.
  return {};
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad);
    // Zero means malformed, so the loop cannot stall on it. An empty text never enters the loop
    // and is valid.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      // The UTF-8 bytes of U+FFFD. One bad byte can become three, so the result may grow past the
      // reserved size.
      out += "\xEF\xBF\xBD";
      // bad is at least 1, so the loop moves on after each replacement.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::expected<std::string, OcioError> ocio_field_cstring(std::string_view text,
                                                         std::string_view field) {
  // C code reads up to the first NUL, so a name with one inside would be silently cut and might
  // select something else.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(OcioError::interior_nul(std::string(field)));
  }
  return std::string(text);
}

// Takes ownership: the text is copied, then the bridge's string is released through the bridge's
// own function. The caller must not touch the pointer again. Null means there was no message.
std::optional<std::string> take_bridge_error(char* error) {
  if (error == nullptr) return std::nullopt;
  std::string text = lossy_utf8_text(std::string_view(error, std::strlen(error)));
  zelvik_ocio_free_string(error);
  return text;
}

std::expected<std::optional<std::string>, OcioError> ocio_optional_string(const char* text) {
  // Null and empty both mean "not set" and are no error, unlike in required_text, which refuses
  // null and keeps an empty text.
  if (text == nullptr || *text == '\0') return std::optional<std::string>{};
  std::string_view view(text);
  if (!is_utf8(view)) return std::unexpected(OcioError::invalid("optional_string"));
  return std::optional<std::string>(std::string(view));
}

std::expected<std::string, OcioError> ocio_program_string(const char* text,
                                                          std::string_view field) {
  return required_text(text, field);
}

std::expected<OcioConfigInfo, OcioError> open_ocio_config_summary(
    const std::filesystem::path& path) {
  auto c_path = path_cstring(path);
  if (!c_path) return std::unexpected(c_path.error());
  void* config = nullptr;
  char* error = nullptr;
  const int status = zelvik_ocio_config_create(c_path->c_str(), &config, &error);
  if (status != 0) {
    std::string message = bridge_message(error);
    // A failed create may still have set the handle, and no closer owns it at this point.
    if (config != nullptr) zelvik_ocio_config_destroy(config);
    return std::unexpected(OcioError::bridge(status, std::move(message)));
  }
  // A message may come with a success too; it is dropped, but its memory must be released.
  if (error != nullptr) zelvik_ocio_free_string(error);
  if (config == nullptr) return std::unexpected(OcioError::invalid("config"));
  // From here on each return destroys the handle, after the read has copied what it needs.
  std::unique_ptr<void, ConfigCloser> handle(config);
  return read_ocio_config_info(handle.get(), *c_path);
}

// Borrows the handle and leaves its destruction to the caller. path_text is only stored in the
// result and is not opened here.
std::expected<OcioConfigInfo, OcioError> read_ocio_config_info(void* config,
                                                               std::string path_text) {
  zelvik_ocio_config_info info{};
  if (zelvik_ocio_config_get_info(config, &info) == 0)
    return std::unexpected(OcioError::invalid("config_info"));
  OcioConfigInfo out;
  for (std::size_t i = 0; i < info.source_color_space_count; ++i) {
    auto name =
        required_text(zelvik_ocio_config_get_source_color_space(config, i), "source_color_space");
    if (!name) return std::unexpected(name.error());
    out.source_color_spaces.push_back(std::move(*name));
  }
  for (std::size_t d = 0; d < info.display_count; ++d) {
    zelvik_ocio_display_info display_info{};
    if (zelvik_ocio_config_get_display(config, d, &display_info) == 0) {
      return std::unexpected(OcioError::invalid("display"));
    }
    OcioDisplay display;
    // Views are addressed by the pair of display and view index, so the count must come from the
    // info of this same display.
    for (std::size_t v = 0; v < display_info.view_count; ++v) {
      auto view = required_text(zelvik_ocio_config_get_view(config, d, v), "view");
      if (!view) return std::unexpected(view.error());
      display.views.push_back(std::move(*view));
    }
    auto name = required_text(display_info.name, "display_name");
    if (!name) return std::unexpected(name.error());
    display.name = std::move(*name);
    // A display without a default view is valid and keeps an empty optional.
    auto default_view = ocio_optional_string(display_info.default_view);
    if (!default_view) return std::unexpected(default_view.error());
    display.default_view = std::move(*default_view);
    out.displays.push_back(std::move(display));
  }
  auto default_source = ocio_optional_string(info.default_source_color_space);
  if (!default_source) return std::unexpected(default_source.error());
  auto default_display = ocio_optional_string(info.default_display);
  if (!default_display) return std::unexpected(default_display.error());
  out.default_source_color_space = std::move(*default_source);
  out.default_display = std::move(*default_display);
  out.config_path = std::move(path_text);
  return out;
}

std::expected<OcioGpuProgram, OcioError> create_ocio_gpu_program(
    const std::filesystem::path& config_path, std::string_view source_color_space,
    std::string_view display, std::string_view view) {
  // All four texts are checked before the bridge is called, so a bad argument returns before there
  // is a handle to release.
  auto c_path = path_cstring(config_path);
  if (!c_path) return std::unexpected(c_path.error());
  auto c_source = ocio_field_cstring(source_color_space, "source_color_space");
  if (!c_source) return std::unexpected(c_source.error());
  auto c_display = ocio_field_cstring(display, "display");
  if (!c_display) return std::unexpected(c_display.error());
  auto c_view = ocio_field_cstring(view, "view");
  if (!c_view) return std::unexpected(c_view.error());

  void* program = nullptr;
  char* error = nullptr;
  const int status =
      zelvik_ocio_gpu_program_create(c_path->c_str(), c_source->c_str(), c_display->c_str(),
                                     c_view->c_str(), 1, 1, 1, &program, &error);
  if (status != 0) {
    // bridge_message also frees the error string, so this path releases both things the bridge may
    // have handed out.
    std::string message = bridge_message(error);
    if (program != nullptr) zelvik_ocio_gpu_program_destroy(program);
    return std::unexpected(OcioError::bridge(status, std::move(message)));
  }
  if (error != nullptr) zelvik_ocio_free_string(error);
  if (program == nullptr) return std::unexpected(OcioError::invalid("gpu_program"));
  std::unique_ptr<void, ProgramCloser> handle(program);
  return read_ocio_gpu_program(handle.get());
}

// Borrows the program, as read_ocio_config_info does with its config. Textures, 3D textures and
// uniforms keep the bridge's order.
std::expected<OcioGpuProgram, OcioError> read_ocio_gpu_program(void* program) {
  zelvik_ocio_gpu_program_info info{};
  if (zelvik_ocio_gpu_program_get_info(program, &info) == 0) {
    return std::unexpected(OcioError::invalid("gpu_program_info"));
  }
  OcioGpuProgram out;
  for (std::size_t i = 0; i < info.texture_count; ++i) {
    auto texture = read_texture(program, i);
    if (!texture) return std::unexpected(texture.error());
    out.textures.push_back(std::move(*texture));
  }
  for (std::size_t i = 0; i < info.texture_3d_count; ++i) {
    auto texture = read_texture_3d(program, i);
    if (!texture) return std::unexpected(texture.error());
    out.textures_3d.push_back(std::move(*texture));
  }
  for (std::size_t i = 0; i < info.uniform_count; ++i) {
    auto uniform = read_uniform(program, i);
    if (!uniform) return std::unexpected(uniform.error());
    out.uniforms.push_back(std::move(*uniform));
  }
  // Each text is paired with the member it fills. The array of names below runs in parallel, so an
  // entry added to one must be added to the other at the same place, or an error would name the
  // wrong field.
  const std::pair<const char*, std::string*> texts[] = {
      {info.processor_cache_id, &out.processor_cache_id},
      {info.gpu_processor_cache_id, &out.gpu_processor_cache_id},
      {info.shader_cache_id, &out.shader_cache_id},
      {info.shader_source, &out.shader_source},
      {info.function_name, &out.function_name},
      {info.pixel_name, &out.pixel_name},
      {info.resource_prefix, &out.resource_prefix},
  };
  const char* const names[] = {"processor_cache_id", "gpu_processor_cache_id", "shader_cache_id",
                               "shader_source",      "function_name",          "pixel_name",
                               "resource_prefix"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto text = ocio_program_string(texts[i].first, names[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i].second = std::move(*text);
  }
  // Checked before the cast, so an unknown code cannot become an OcioShaderLanguage.
  if (info.shader_language > 1) return std::unexpected(OcioError::invalid("shader_language"));
  out.shader_language = static_cast<OcioShaderLanguage>(info.shader_language);
  out.uniform_buffer_size = info.uniform_buffer_size;
  out.descriptor_set = info.descriptor_set;
  out.extra_index = info.extra_index;
  return out;
}

}  // namespace zelvik::gui::colour

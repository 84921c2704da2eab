/*
 * Moves a render preset between its in-memory form and the text of one host parameter. Loading
 * reads the text, takes blank text as a request for the built-in preset and decodes anything else;
 * text that fails to decode gives an error, not the built-in preset. One load overload keeps the
 * outcome in InstanceData, keyed by the exact text, while the other decodes on each call. Storing
 * encodes and checks the text before it asks the host for the parameter.
 */
#include "ofx-plugin/plugins/zelvik/actions/baked_preset.hpp"

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "ofx-plugin/plugins/zelvik/params.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace zelvik::ofx_plugin {
namespace {

constexpr std::string_view kBakedPresetTarget =
    "zelvik_ofx::plugins::zelvik::actions::baked_preset";

// Decodes one UTF-8 code point at i; an invalid sequence reads as one replacement character.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // char may be signed; without the cast, bytes from 0x80 up could turn negative and fail the
  // range and mask tests. The index i must be below text.size() on entry, and each path moves it
  // forward by at least one, which lets the loop in is_blank() end.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  // The lead byte's high bits give the length and its low bits start the value. For C2 A0, the
  // lead leaves 2 and the next byte adds six bits: (2 << 6) | 0x20 = 0xA0, a no-break space.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The sequence would run past the end. Only the lead byte is skipped, so the bytes after it are
  // read afresh.
  if (i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += length;
  return cp;
}

// These are the code points with the Unicode White_Space property. No-break spaces count, the
// zero-width space 0x200B does not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // The replacement character is not white space, so malformed UTF-8 makes the text non-blank
    // and sends it to the decoder.
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  // Empty text gets here without entering the loop and counts as blank.
  return true;
}

}  // namespace

ofx::Result<core::RenderPreset> decode_parameter_preset(std::string_view text) {
  auto preset = core::decode_sealed_render_preset_text(text);
  if (!preset) {
    return ofx::failed_error(fmt::format("failed to decode baked render preset: {}",
                                         core::payload_error_display(preset.error())));
  }
  return std::move(*preset);
}

ofx::Result<std::string> encode_parameter_preset(const core::RenderPreset& preset) {
  auto text = core::encode_sealed_render_preset_text(preset);
  if (!text) {
    return ofx::failed_error(fmt::format("failed to encode baked render preset: {}",
                                         core::payload_error_display(text.error())));
  }
  return std::move(*text);
}

ofx::Result<core::RenderPreset> load_fallback_preset() {
  const auto bytes = assets::builtin_preset_container();
  auto preset = core::read_preset_container(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!preset) {
    return ofx::failed_error(fmt::format("failed to load embedded fallback preset: {}",
                                         core::preset_error_display(preset.error())));
  }
  // Only these three parts of the container are taken over, moved rather than copied because the
  // container is dropped on return.
  return core::RenderPreset{std::move(preset->lens_system), std::move(preset->render_settings),
                            std::move(preset->ghost_setups)};
}

ofx::Result<core::RenderPreset> render_preset_from_parameter_text(std::string_view text) {
  if (is_blank(text)) return load_fallback_preset();
  return decode_parameter_preset(text);
}

namespace {

// The parameter's text as the host holds it; the view lives until the host's next call.
ofx::Result<std::string_view> baked_parameter_text(const ofx::CallContext& ctx,
                                                   const void* instance) {
  auto params = ofx::effect_param_set(ctx, instance);
  if (!params) return std::unexpected(std::move(params.error()));
  auto handle = param_handle(ctx, *params, ParamId::BakedLensSystemJson);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto suite = ofx::parameter_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if ((*suite)->paramGetValue == nullptr) return ofx::missing_suite_error("parameter");
  const char* value = nullptr;
  // For a string parameter the host writes a pointer to its own text, so the variadic call needs
  // the address of a char pointer.
  ZELVIK_TRY(ofx::check((*suite)->paramGetValue(*handle, &value)));
  // A null pointer becomes empty text, which the callers then treat as blank and answer with the
  // built-in preset.
  return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

ofx::Result<core::RenderPreset> load_baked_render_preset(const ofx::CallContext& ctx,
                                                         const void* instance) {
  auto text = baked_parameter_text(ctx, instance);
  if (!text) return std::unexpected(std::move(text.error()));
  // The view is decoded right away, before another host call can invalidate it.
  return render_preset_from_parameter_text(*text);
}

ofx::Result<core::RenderPreset> load_baked_render_preset(const ofx::CallContext& ctx,
                                                         const void* instance, InstanceData& data) {
  auto text = baked_parameter_text(ctx, instance);
  if (!text) return std::unexpected(std::move(text.error()));
  // The whole text is compared, so any change causes a new decode. A failed decode is cached as
  // well: the same broken text returns its stored error instead of being decoded again.
  if (!data.baked_preset || data.baked_preset->text != *text) {
    data.baked_preset.reset();  // the old text and preset go before the new ones are made
    // If this throws, the cache stays empty, and the next call starts over rather than finding a
    // preset that belongs to other text.
    auto preset = render_preset_from_parameter_text(*text);
    log(LogLevel::Info, kBakedPresetTarget, "baked render preset of {} bytes decoded{}",
        text->size(), preset ? "" : " with an error");
    data.baked_preset = BakedPresetCache{std::string(*text), std::move(preset)};
  }
  // Callers get a copy of the cached result, error included, so the cache keeps its own.
  return data.baked_preset->preset;
}

ofx::Result<> store_baked_render_preset(const ofx::CallContext& ctx, const void* instance,
                                        const core::RenderPreset& preset) {
  // Encoding comes first, so a preset that cannot be encoded leaves the parameter as it was.
  auto text = encode_parameter_preset(preset);
  if (!text) return std::unexpected(std::move(text.error()));
  // The host takes a C string: an inner NUL would silently cut the stored text short.
  if (const auto nul = text->find('\0'); nul != std::string::npos) {
    // The position is a byte offset counted from zero: a NUL after two bytes is reported at 2.
    return ofx::failed_error(fmt::format(
        "baked render preset contains NUL byte: nul byte found in provided data at position: {}",
        nul));
  }
  auto params = ofx::effect_param_set(ctx, instance);
  if (!params) return std::unexpected(std::move(params.error()));
  auto handle = param_handle(ctx, *params, ParamId::BakedLensSystemJson);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto suite = ofx::parameter_suite(ctx);
  if (!suite) return std::unexpected(std::move(suite.error()));
  if ((*suite)->paramSetValue == nullptr) return ofx::missing_suite_error("parameter");
  // The cache in InstanceData is not updated here. The next cached load sees different text and
  // decodes it.
  return ofx::check((*suite)->paramSetValue(*handle, text->c_str()));
}

}  // namespace zelvik::ofx_plugin

#pragma once
// How the editor uses the clips the plug-in sent: the plate's size and display, and which
// textures take part in previews. Reset by every open-session request; the "OpenFX" window
// edits it in place.

#include <cstdint>
#include <optional>
#include <utility>

namespace zelvik::gui {

using PixelSize = std::pair<std::uint32_t, std::uint32_t>;

// The values are the flare view's blend codes.
enum class FormatBlendMode : std::uint8_t { Format = 1, Mix = 2, Add = 3 };

struct OpenFxViewSettings {
  bool inherit_format_resolution = false;
  std::optional<PixelSize> saved_format_size;  // the format size before inheriting was switched on
  bool display_format_texture = false;
  FormatBlendMode format_blend_mode = FormatBlendMode::Format;
  float format_mix_factor = 0.5f;
  bool use_iris_texture = false;
  bool use_dirtmap_texture = false;
  bool use_barrel_texture = false;
  bool operator==(const OpenFxViewSettings&) const = default;
};

}  // namespace zelvik::gui

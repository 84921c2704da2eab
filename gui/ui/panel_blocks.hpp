#pragma once
// Small pieces shared by the panels besides the number controls: the embedded icons, section
// headers and titles, icon and glyph buttons, panel titles, the alert colour of the ghost filter
// switches, the captured-clip row, the easing curve and the ghost-view repair.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <imgui.h>

#include "core/model/ghost_setups.hpp"
#include "gui/ui/controls.hpp"

namespace zelvik::gui::ui {

enum class PanelIcon : std::uint8_t {
  Aperture,
  Coating,
  Ghost,
  Geometry,
  Glow,
  Image,
  LensElements,
  Light,
  Material,
  Medium,
  Sensor,
  Simulation,
  Starburst,
  StarburstAperture,
  StarburstBlur,
  StarburstImperfections,
  StarburstPlacement,
  StarburstTone,
};
inline constexpr std::size_t panel_icon_count = 18;

struct IconEntry {
  std::string_view uri;  // the name under which the picture is loaded and cached
  std::string_view svg;  // the SVG document compiled into the program
};
const IconEntry& icon_entry(PanelIcon icon);

// Where icons come from as textures: the window shell installs one over its renderer; without it
// (frames without a window) an icon takes its place and draws nothing.
using IconTextureSource = std::function<ImTextureID(PanelIcon icon, std::uint32_t pixels)>;
void set_icon_texture_source(IconTextureSource source);
// The icon at `size` points, tinted (white keeps the picture's own colours).
void draw_icon(PanelIcon icon, float size = 18.0f, ImVec4 tint = ImVec4(1, 1, 1, 1));

// Where icons are rasterised ahead of their first use (the shell's source keeps the pictures for
// the textures it makes of them later).
using IconRasterSource = std::function<void(PanelIcon icon, std::uint32_t pixels)>;
void set_icon_raster_source(IconRasterSource source);
// Rasterises up to `count` of the icons draw_icon would draw at `size` points now and has not
// rasterised yet: a screen about to show them does it ahead, a few a frame, so that its first
// frame only uploads them. True once every icon at that size is done; without a raster source
// there is nothing to do.
bool prepare_icons(std::size_t count, float size = 18.0f);

// The icon at 18 x 18, then the text as a plain label.
void section_header(std::string_view text, PanelIcon icon);
// The same row in the heading style, strong, with a separator under it.
void section_title(std::string_view text, PanelIcon icon);
// An icon button in a 28 x 28 cell, tinted with the text colour, selected look when `selected`.
Response section_icon(std::string_view id_label, PanelIcon icon, bool selected);

enum class ButtonGlyph : std::uint8_t { Add, Remove, Duplicate, MoveUp, MoveDown };
// The glyph's text ("+", "−", "⧉", "↑", "↓").
std::string_view glyph_text(ButtonGlyph glyph);
// A 28 x 28 button painting one glyph, with the tooltip as hover text. Notes itself under the
// tooltip text. Draw it inside ImGui::BeginDisabled for the disabled look.
Response glyph_button(ButtonGlyph glyph, std::string_view tooltip);

// "Lens System", "Render Settings": 20 points, strong.
void panel_title(std::string_view text);

// The colour of an alert label: light red (255, 150, 150) when `flag`, else the text colour.
ImVec4 alert_text_color(bool flag);
// A check box whose label is drawn in the alert colour while `alert`.
Response alert_check_box(std::string_view label, bool& value, bool alert);

// "Format  1920 x 1080" or "Not captured" when there is no image or a side is 0.
void texture_input_row(std::string_view name,
                       std::optional<std::pair<std::uint32_t, std::uint32_t>> size);

// (t - 1)^3 + 1.
float ease_out_cubic(float t);

// The ghost-view state the Lens System window keeps: which ghost of each list is selected and
// under which filter.
struct GhostViewSelection {
  core::GhostVisibilityFilter filter = core::GhostVisibilityFilter::None;
  core::GhostKind active_kind = core::GhostKind::Lens;
  std::optional<std::size_t> selected_lens_ghost;
  std::optional<std::size_t> selected_lens_body_ghost;
};
// Keeps the selection and filter consistent with the lists; true when it changed anything.
bool sanitize_ghost_view(GhostViewSelection& view, const core::GhostSetups& setups);

// A label in the heading text style, noted under its text.
void heading_label(std::string_view text);

// A busy indicator `size` points square: an arc turning with `time` (seconds), in the text
// colour. Noted under `id`.
void spinner(std::string_view id, float size, double time);

// Plain text, wrapped at the layout's width, that notes itself (for tests that look for it).
void probed_text(std::string_view text);
void probed_weak_text(std::string_view text);

}  // namespace zelvik::gui::ui

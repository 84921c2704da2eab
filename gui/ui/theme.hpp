#pragma once
// The program's two visual themes, built from a ten-colour palette, and the fonts.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/ui/svg.hpp"

namespace zelvik::gui::ui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Palette {
  Rgb base, surface, hover_tint, press_tint, border, text, muted_text, accent, selection_fill,
      selection_stroke;
};

const Palette& dark_palette();
const Palette& light_palette();

// Per channel a + (b - a) * t in single precision, rounded half away from zero, clamped.
Rgb mix(Rgb a, Rgb b, float t);

struct DerivedColours {
  Rgb static_border, idle_border, window_border, hovered_fill, hovered_border, open_fill,
      pressed_fill, faint_background;
};
DerivedColours derive(const Palette& p);

inline constexpr Rgb warning_text{230, 168, 68};
inline constexpr Rgb error_text{220, 92, 92};

// Body text size in pixels at zoom 1; rows of interactive widgets are 24 high with it.
inline constexpr float body_font_size = 16.0f;
// The heading stands 15 : 12.5 above body text.
inline constexpr float heading_font_size = body_font_size * 15.0f / 12.5f;

// The theme's style at zoom 1.
ImGuiStyle build_style(const Palette& palette);

// The faces installed in the toolkit's atlas.
struct Fonts {
  ImFont* regular = nullptr;   // the proportional family
  ImFont* bold = nullptr;      // family "inter_bold"
  ImFont* semibold = nullptr;  // family "inter_semibold"
  ImFont* heading = nullptr;   // the heading style: semibold at heading size
  ImFont* monospace = nullptr;
};

// The heading face of the current context's atlas (the faces are added in the order of
// `Fonts`); null before the fonts are installed.
ImFont* heading_font();

// The GUI zoom a user can reach; requests outside are clamped.
inline constexpr float min_gui_zoom = 0.5f;
inline constexpr float max_gui_zoom = 3.0f;
float clamp_gui_zoom(float zoom);

// The toolkit's state of fonts and themes for one context. Install builds the fonts (at the
// current zoom) and both styles, then shows the chosen theme; repeated calls rebuild the same
// fonts and styles, so only the theme choice lasts.
class ThemeState {
 public:
  ThemeState();
  ~ThemeState();
  ThemeState(const ThemeState&) = delete;
  ThemeState& operator=(const ThemeState&) = delete;
  void install_loaders_and_fonts(bool dark);
  // The atlas holds Latin-1 and the program's own symbols; text that carries more (labels,
  // authors, descriptions, paths) is noted here, and the next install adds its characters,
  // drawn from Inter or the fall-back faces. True when the text had characters not yet covered.
  bool cover(std::string_view utf8);
  bool covers(char32_t codepoint) const;
  // Characters were noted since the last install: the window installs again between frames.
  bool coverage_pending() const { return coverage_pending_; }
  // The theme that `cover_text` notes into on this thread: the one of the frame being drawn.
  void make_current();
  bool dark() const { return dark_; }
  float zoom() const { return zoom_; }
  // Takes effect at the next install (between frames).
  void set_zoom(float zoom) { zoom_ = clamp_gui_zoom(zoom); }
  const Fonts& fonts() const { return fonts_; }
  // The context's one SVG loader, registered by the first install.
  SvgLoader* svg_loader() const { return svg_.get(); }
  // Whether the font atlas changed since the renderer last took it.
  bool take_atlas_changed() {
    const bool changed = atlas_changed_;
    atlas_changed_ = false;
    return changed;
  }

 private:
  bool dark_ = true;
  float zoom_ = 1.0f;
  bool atlas_changed_ = false;
  bool coverage_pending_ = false;
  std::vector<bool> covered_;    // by code point of the Basic Multilingual Plane
  std::vector<ImWchar> ranges_;  // the atlas's glyph ranges, alive while the atlas builds
  Fonts fonts_;
  std::unique_ptr<SvgLoader> svg_;
};

// Notes text for the atlas of the current frame's theme (nothing without one).
void cover_text(std::string_view utf8);

}  // namespace zelvik::gui::ui

/*
 * Builds the fixed inputs that the JSON round-trip tests write, read back and compare. One loop
 * index feeds the settings and ghost builders, which turn it into enum values, flags and counts,
 * while the lens stays the same. Headers are varied the same way. Nothing is random or shared, so
 * two calls give equal values. Tests pick entries by position, so inserting a sample before an
 * existing one changes what they check.
 */
#pragma once
// Presets built in code that together use every variant of every model enum, for round trips.

#include <vector>

#include "core/model/preset.hpp"

namespace zelvik::core::testing {

// Coatings, labels and the barrel's bump and texture mapping appear both set and unset. The quotes
// and newline in the label need escaping in JSON, and 1e-9 beside 1e30 stretches number formatting
// at both ends.
inline LensSystem every_element_lens() {
  LensSystem ls;
  ls.label = "Every kind \"quoted\"\n";
  ls.elements = {
      Element{5.0, 0.0, 0.0, LensSurface{FlatLens{12.5}}, Material{Air{}}, std::nullopt,
              std::nullopt},
      Element{3.25, 0.1, -0.2, LensSurface{SphericalLens{-48.125, 20.0}},
              Material{SimpleGlass{1.5168, 64.17}}, Coating{137.5, 1.38}, "front"},
      Element{1.0, 0.0, 0.0, LensSurface{CylindricalLens{80.0, 15.0, 33.3}},
              Material{RefractiveIndex{1.6}}, std::nullopt, "cyl"},
      Element{2.0, 0.0, 0.0, LensSurface{SphericalLens{1e-9, 1e30}},
              Material{SellmeierCoefficients{1.03961212, 0.231792344, 1.01046945, 0.00600069867,
                                             0.0200179144, 103.560653}},
              std::nullopt, std::nullopt},
      Element{0.0, 0.0, 0.0,
              BodyBarrel{22.0, 0.5, 3.0, 4.0, Bump{1.0, 2.0, 3, 0.004}, TextureMapping{2.0, 0.5},
                         0.75, 0.2, 0.04, 1.5, 0.3},
              Material{Air{}}, std::nullopt, std::nullopt},
      Element{10.0, 0.0, 0.0,
              BodyBarrel{22.0, 0.0, 3.0, 4.0, std::nullopt, std::nullopt, 1.0, 0.1, 0.05, 1.0, 0.1},
              Material{Air{}}, std::nullopt, "barrel"},
      Element{15.0, 0.0, 0.0, Iris{9, 4.5, 12.0, 0.25, 0.75}, Material{Air{}}, std::nullopt,
              std::nullopt},
      Element{0.0, 0.0, 0.0, SensorElement{36.0, 24.0}, Material{Air{}}, std::nullopt, "sensor"},
  };
  return ls;
}

// Remainders pick the enum values: i = 3 gives colour space 3, engine 1 and light type 1.
inline RenderSettings settings_variant(int i) {
  RenderSettings s;
  s.working_color_space = static_cast<WorkingColorSpace>(i % 4);
  s.rendering.engine = static_cast<RenderEngine>(i % 2);
  s.light_type = static_cast<LightType>(i % 2);
  s.sensor_window.format_width_px = 640 + static_cast<std::uint32_t>(i);
  s.image.exposure = 0.1f * static_cast<float>(i + 1);
  s.starburst.enabled = i % 2 == 1;
  // Too large for a signed 32-bit integer, so a reader that narrows to one loses it.
  s.starburst.imperfections.seed = 4000000000u;
  s.simulation.wavelength_count = 3 + static_cast<std::uint64_t>(i);
  // The largest unsigned 64-bit value; a trip through double would round it up to 2^64.
  s.rendering.legacy.quality.refinement_steps = 18446744073709551615ull;
  s.light.color = {0.5f, 0.25f, 1e-20f};
  if (i % 2 == 0) s.light.blur = LightBlur{{0.0f, 1.0f}, 3.5f, 1.25f, 0.125f};
  s.screen_light = ScreenSpaceLight{-0.5f, 1.5f, 250.0f};
  return s;
}

inline GhostSetups setups_variant(int i) {
  GhostSetups g;
  g.lens_ghost_render_count = 3;
  g.body_ghost_render_count = static_cast<std::uint64_t>(i);
  g.lens_ghosts = {
      GhostSetup{0, GhostKind::Lens, std::nullopt},
      GhostSetup{17, GhostKind::Lens, GhostTweaks{false, 2.0f, 0.5f, 0.25f, 0.125f, 1, 2}}};
  g.lens_body_ghosts = {GhostSetup{100, GhostKind::LensBody, GhostTweaks{}}};
  // Index 1 covers an empty list; the render count stays 3 regardless.
  if (i == 1) g.lens_ghosts.clear();
  return g;
}

inline std::vector<RenderPreset> sample_render_presets() {
  std::vector<RenderPreset> out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(RenderPreset{every_element_lens(), settings_variant(i), setups_variant(i)});
  }
  // Entry 4 is all defaults, and the thumbnail round trip picks it by that index.
  out.push_back(RenderPreset{LensSystem{}, RenderSettings{}, GhostSetups{}});
  return out;
}

// Optional fields fill up with the index: header 0 has no author or selection, header 1 adds an
// author and a lens ghost, header 2 also a body ghost.
inline std::vector<PresetContainerHeader> sample_headers() {
  std::vector<PresetContainerHeader> out;
  for (int i = 0; i < 3; ++i) {
    PresetContainerHeader h;
    h.metadata.author_name = i == 0 ? std::nullopt : std::optional<std::string>("Ana Ñ");
    h.metadata.description = "Tabs\tand \\ slashes";
    h.preview.label = "Double Gauss";
    h.preview.element_count = 16;
    h.preview.lens_ghost_count = 200;
    h.preview.body_ghost_count = 16;
    h.preview.last_edited_utc = OffsetDateTime{2026, 349, 3, 15, 26, 123456789, 0, 0, 0};
    h.gui_state.ghost_visibility_filter = static_cast<GhostVisibilityFilter>(i);
    h.gui_state.active_ghost_kind = static_cast<GhostKind>(i % 2);
    h.gui_state.highlight_selected_ghost = i != 1;
    if (i > 0) h.gui_state.selected_lens_ghost = GhostIdentity{5, GhostKind::Lens};
    if (i > 1) h.gui_state.selected_lens_body_ghost = GhostIdentity{101, GhostKind::LensBody};
    h.gui_state.cursor = PresetCursorSettings{{1.0f, 0.5f, 0.0f}, 1.5f, i != 2};
    out.push_back(h);
  }
  return out;
}

}  // namespace zelvik::core::testing

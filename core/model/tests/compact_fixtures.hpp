/*
 * Builds model values for tests and compares thumbnails. Each builder returns a fresh value, so a
 * test can change its copy freely. The larger values are put together from the smaller: lens
 * system, render settings and ghost setups make the render preset, and that seeds the full preset.
 * The legacy preset has its own elements and ghosts but shares the render settings.
 */
#pragma once
// Small model values that exercise every field kind, shared by the compact, container and
// mutation tests.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/model/compact_legacy.hpp"
#include "core/model/host_texture.hpp"
#include "core/model/preset.hpp"

namespace zelvik::core::testing {

// The six elements cover three lens surfaces, a barrel, an iris and a sensor, with four forms of
// material between them. The round-trip test loops over this list, so a new alternative is reached
// there once an element here uses it.
inline LensSystem sample_lens_system() {
  LensSystem lens;
  lens.label = "Doublet \xC3\xA9tude";  // non-ASCII text survives
  Element front;
  front.default_separation_mm = 4.5;
  front.offset_x_mm = -0.25;
  front.kind = LensSurface{SphericalLens{52.3, 12.0}};
  front.material_after = SellmeierCoefficients{1.03961212,    0.231792344,  1.01046945,
                                               0.00600069867, 0.0200179144, 103.560653};
  front.coating = Coating{137.5, 1.38};
  front.label = "front";
  Element cyl;
  cyl.default_separation_mm = 1.0;
  cyl.offset_y_mm = 0.5;
  cyl.kind = LensSurface{CylindricalLens{-80.0, 11.0, 30.0}};
  cyl.material_after = SimpleGlass{1.62, 0.01};
  Element flat;
  flat.default_separation_mm = 2.0;
  flat.kind = LensSurface{FlatLens{10.5}};
  flat.material_after = RefractiveIndex{1.5};
  Element barrel;
  barrel.default_separation_mm = 0.0;
  BodyBarrel b;
  b.radius_mm = 14.0;
  b.offset_z_mm = 1.0;
  b.forward_ext_mm = 2.0;
  b.backward_ext_mm = 3.0;
  b.bump = Bump{};
  b.texture_mapping = TextureMapping{2.0, 0.5};
  barrel.kind = b;
  barrel.material_after = Air{};
  Element iris;
  iris.default_separation_mm = 5.0;
  iris.kind = Iris{7, 6.5, 12.0, 0.75, 0.9};
  iris.material_after = Air{};
  Element sensor;
  sensor.kind = SensorElement{36.0, 24.0};
  sensor.material_after = Air{};
  lens.elements = {front, cyl, flat, barrel, iris, sensor};
  return lens;
}

inline RenderSettings sample_render_settings() {
  RenderSettings s;
  s.working_color_space = WorkingColorSpace::LinearP3D65;
  s.sensor_window.format_width_px = 1920;
  s.sensor_window.crop_x = 0.125f;
  s.projection.auto_find_pinhole_parameters = false;
  s.projection.pinhole_model = PinHoleModel{1.5f, 1.25f, -0.5f, 0.25f};
  s.image.median_filter = true;
  s.image.exposure = 2.5f;
  s.simulation.wavelength_count = 9;
  // 2^40 needs 41 bits, so the value is lost if any step narrows it to 32.
  s.simulation.instance_count = std::uint64_t{1} << 40;
  s.rendering.engine = RenderEngine::Legacy;
  s.rendering.standard.additional_refinement = true;
  s.rendering.legacy.quality.refinement_steps = 4;
  s.starburst.enabled = true;
  // 2^32 - 1, the largest 32-bit value, which fills all five bytes of a varint.
  s.starburst.imperfections.seed = 4294967295u;
  s.glow.enabled = false;
  s.light_type = LightType::Light3D;
  s.light.color = {1.0f, 0.5f, 0.25f};
  s.light.blur = LightBlur{{0.0f, 1.0f}, 3.0f, 2.0f, 1.0f};
  return s;
}

inline GhostSetups sample_ghost_setups() {
  GhostSetups g;
  g.lens_ghost_render_count = 3;
  g.body_ghost_render_count = 1;
  // No tweaks, full tweaks, and an index with only the top bit of 64 set, which a signed or
  // narrower type would not keep.
  g.lens_ghosts = {{0, GhostKind::Lens, std::nullopt},
                   {1, GhostKind::Lens, GhostTweaks{false, 2.0f, 1.0f, 0.5f, 0.25f, 3, 7}},
                   {std::uint64_t{1} << 63, GhostKind::Lens, std::nullopt}};
  // Tweaks that are present but default must stay distinct from no tweaks at all.
  g.lens_body_ghosts = {{0, GhostKind::LensBody, GhostTweaks{}}};
  return g;
}

inline RenderPreset sample_render_preset() {
  return RenderPreset{sample_lens_system(), sample_render_settings(), sample_ghost_setups()};
}

// A preset without thumbnail, so that it round-trips exactly.
inline Preset sample_preset() {
  // Starting from the same render preset matters: a test expects its encoding to be the leading
  // bytes of this preset's encoding.
  Preset p = preset_from(sample_render_preset());
  p.metadata.author_name = "A. Lens";
  p.metadata.description = "two lines\nof text";
  p.gui_state.ghost_visibility_filter = GhostVisibilityFilter::IsolateSelected;
  p.gui_state.highlight_selected_ghost = false;
  p.gui_state.active_ghost_kind = GhostKind::LensBody;
  // Index 5 is not among the sample lens ghosts (0, 1 and 2^63). The selection is stored as it is,
  // without being looked up in the list.
  p.gui_state.selected_lens_ghost = GhostIdentity{5, GhostKind::Lens};
  p.gui_state.selected_lens_body_ghost = GhostIdentity{0, GhostKind::LensBody};
  p.gui_state.cursor.scale = 2.0f;
  p.gui_state.cursor.render = false;
  return p;
}

// A flat-coloured image, which JPEG keeps almost exactly.
inline Thumbnail flat_thumbnail(std::uint32_t w, std::uint32_t h) {
  Thumbnail t;
  t.width = w;
  t.height = h;
  // Widening w first keeps the product out of 32-bit arithmetic, where 65536 x 65536 would wrap to
  // 0.
  t.rgba.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < t.rgba.size(); i += 4) {
    t.rgba[i] = 200;
    t.rgba[i + 1] = 100;
    t.rgba[i + 2] = 50;
    // JPEG has no alpha channel, so only an opaque image can come back nearly equal.
    t.rgba[i + 3] = 255;
  }
  return t;
}

inline bool thumbnails_close(const Thumbnail& a, const Thumbnail& b, int tolerance = 4) {
  // Equal buffer sizes are required before the loop, which indexes both buffers by the length of
  // a.
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return false;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) {
    // The tolerance is inclusive and applies per channel: with 4, a 200 may come back as 196 but
    // not as 195.
    if (std::abs(int(a.rgba[i]) - int(b.rgba[i])) > tolerance) return false;
  }
  return true;
}

inline LegacyCompactPreset sample_legacy_preset() {
  LegacyCompactPreset p;
  LegacyElementRecord face;
  face.default_separation_mm = 3.0;
  face.kind = LensSurface{SphericalLens{40.0, 10.0}};
  face.material_after = SimpleGlass{1.5, 0.02};
  face.coating = Coating{100.0, 1.38};
  LegacyElementRecord iris;
  iris.default_separation_mm = 4.0;
  // Three values where the current iris takes five; the conversion has to supply the other two.
  iris.kind = LegacyIris{6, 4.0, 0.3};
  iris.material_after = Air{};
  iris.label = "stop";
  LegacyElementRecord sensor;
  sensor.kind = SensorElement{36.0, 24.0};
  sensor.material_after = Air{};
  p.lens_system.elements = {face, iris, sensor};
  p.lens_system.label = "old lens";
  p.render_settings = sample_render_settings();
  p.ghost_setups.lens_ghost_render_count = 2;
  // Zero although the list below holds one ghost: the count is stored by itself and not derived
  // from the list.
  p.ghost_setups.body_ghost_render_count = 0;
  p.ghost_setups.lens_ghosts = {
      {0, GhostKind::Lens, std::nullopt},
      {1, GhostKind::Lens, LegacyGhostTweaks{false, 2.0f, 1.0f, 0.5f, 0.25f}}};
  p.ghost_setups.lens_body_ghosts = {{0, GhostKind::LensBody, std::nullopt}};
  return p;
}

}  // namespace zelvik::core::testing

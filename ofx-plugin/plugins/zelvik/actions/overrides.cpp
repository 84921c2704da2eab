/*
 * Reads the override parameters for one point in time and applies them to a decoded preset in
 * place. read_preset_overrides collects plain values into a PresetOverrides, and
 * apply_preset_overrides then changes the iris, ghost counts, quality, starburst, glow, sensor
 * window and exposure, and last a single lens element. Several overrides multiply or add to what
 * the preset holds, so applying them twice to the same preset compounds them. The sensor elements
 * hold copies of the sensor window, so rederive_sensor_elements has to run after a change to it.
 * output_color_transform stands apart and picks the matrix for the output.
 */
#include "ofx-plugin/plugins/zelvik/actions/overrides.hpp"

#include "core/render/color_space.hpp"
#include "ofx-plugin/plugins/zelvik/params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zelvik::ofx_plugin {
namespace {

// Clamps with NaN going to the lower bound, so a bad host value never reaches the lens.
double clamp_finite(double value, double lo, double hi) {
  // std::fmax returns its other operand when one is NaN, so NaN becomes lo here; std::clamp would
  // pass NaN through.
  return std::fmin(std::fmax(value, lo), hi);
}

// Points into the variant, so the caller edits the surface in place. Surfaces that are neither
// spherical nor cylindrical give null and keep their shape.
double* curvature_radius(core::LensSurface& surface) {
  if (auto* s = std::get_if<core::SphericalLens>(&surface)) return &s->curvature_radius_mm;
  if (auto* c = std::get_if<core::CylindricalLens>(&surface)) return &c->curvature_radius_mm;
  return nullptr;
}

// The visitor covers each kind of surface, so a new kind without aperture_radius_mm fails to
// compile.
double& aperture_radius(core::LensSurface& surface) {
  return std::visit([](auto& s) -> double& { return s.aperture_radius_mm; }, surface);
}

}  // namespace

void apply_lens_animation(core::LensSystem& lens, const LensAnimation& a) {
  if (a.surface < 0 || static_cast<std::size_t>(a.surface) >= lens.elements.size()) return;
  if (a.target < 0 || a.target > 5) return;
  core::Element& element = lens.elements[static_cast<std::size_t>(a.surface)];
  // Null for elements that are not lens surfaces. Targets 1, 2 and 5 then do nothing, while 0, 3
  // and 4 work on the element itself or the material after it.
  auto* face = std::get_if<core::LensSurface>(&element.kind);
  switch (a.target) {
    case 0:
      // A separation of 2 with -5 added stops at 0 rather than moving elements past each other.
      element.default_separation_mm = std::fmax(element.default_separation_mm + a.value, 0.0);
      break;
    case 1:
      if (face != nullptr) {
        if (double* radius = curvature_radius(*face)) {
          *radius = clamp_finite(*radius + a.value, -10000.0, 10000.0);
        }
      }
      break;
    case 2:
      if (face != nullptr) {
        double& radius = aperture_radius(*face);
        radius = std::fmax(radius + a.value, 0.0);
      }
      break;
    case 3:
      // The index can sit in either of two material kinds; other kinds are left unchanged. An
      // index of 1.9 with 0.3 added stops at 2.
      if (auto* glass = std::get_if<core::SimpleGlass>(&element.material_after)) {
        glass->ior = clamp_finite(glass->ior + a.value, 1.0, 2.0);
      } else if (auto* index = std::get_if<core::RefractiveIndex>(&element.material_after)) {
        index->value = clamp_finite(index->value + a.value, 1.0, 2.0);
      }
      break;
    case 4:
      // Only SimpleGlass carries a dispersion here, so a plain refractive index ignores this
      // target.
      if (auto* glass = std::get_if<core::SimpleGlass>(&element.material_after)) {
        glass->dispersion = clamp_finite(glass->dispersion + a.value, 0.0, 1.0);
      }
      break;
    case 5:
      if (face != nullptr) {
        // An existing coating is shifted by the value. An uncoated surface gets a new coating that
        // starts from 250, so -50 gives 200, and even a value of 0 adds the coating.
        if (element.coating) {
          element.coating->thickness_nm = std::fmax(element.coating->thickness_nm + a.value, 0.0);
        } else {
          element.coating = core::Coating{std::fmax(250.0 + a.value, 0.0), 1.38};
        }
      }
      break;
  }
}

ofx::Result<std::optional<std::array<float, 9>>> output_color_transform(
    int choice, core::WorkingColorSpace working) {
  // Choice 0 keeps the working space; the others name a target, in option order.
  constexpr std::array<core::WorkingColorSpace, 4> targets{
      core::WorkingColorSpace::AcesCg, core::WorkingColorSpace::LinearRec709,
      core::WorkingColorSpace::LinearRec2020, core::WorkingColorSpace::LinearP3D65};
  // Choices 0 to 4 are valid, one more than there are targets, because 0 is not in the table.
  if (choice < 0 || choice > static_cast<int>(targets.size())) {
    return ofx::failed_error(fmt::format("invalid output color space choice {}", choice));
  }
  if (choice == 0) return std::nullopt;
  const core::WorkingColorSpace target = targets[static_cast<std::size_t>(choice - 1)];
  // With no matrix the output rows are copied unchanged. Choice 2 on a LinearRec709 preset ends
  // here, for example.
  if (target == working) return std::nullopt;
  return core::working_space_color_transform(working, target);
}

void rederive_sensor_elements(core::RenderPreset& preset) {
  const auto& window = preset.render_settings.sensor_window;
  // The height follows the format's aspect: 36 mm wide with height scale 1 at 1920 by 1080 gives
  // 20.25 mm. The lower bound on the divisor keeps a format width of 0 from dividing by zero.
  const float height_mm = window.width_mm * window.height_scale *
                          static_cast<float>(window.format_height_px) /
                          std::fmax(static_cast<float>(window.format_width_px), 0.01f);
  for (auto& element : preset.lens_system.elements) {
    if (auto* sensor = std::get_if<core::SensorElement>(&element.kind)) {
      sensor->effective_width_mm = window.width_mm;
      sensor->effective_height_mm = height_mm;
      // The window's offset goes to the element that holds the sensor, not to the sensor itself,
      // and replaces the offset that was there.
      element.offset_x_mm = window.offset_x_mm;
      element.offset_y_mm = window.offset_y_mm;
    }
  }
}

// The missing iris is the one failure, and it is found before anything is changed, so a failed
// call leaves the preset as it was.
ofx::Result<> apply_preset_overrides(core::RenderPreset& preset, const PresetOverrides& v) {
  auto& settings = preset.render_settings;
  if (v.aperture) {
    core::Iris* iris = nullptr;
    // Stops at the first iris, so a later one keeps its baked shape. If none matches, the pointer
    // ends up null.
    for (auto& element : preset.lens_system.elements) {
      if ((iris = std::get_if<core::Iris>(&element.kind)) != nullptr) break;
    }
    if (iris == nullptr) {
      return ofx::failed_error(
          "aperture override is enabled, but the baked render preset has no iris element");
    }
    // Keeps the radius above zero for a zero, negative or NaN opening size.
    iris->default_opening_radius_mm = std::fmax(v.aperture->opening_size, 2.220446049250313e-16);
    iris->roundness = std::clamp(v.aperture->roundness, 0.0, 1.0);
    // Anything below 4, negative numbers included, becomes 3 blades, so the cast only sees
    // positive values.
    iris->blade_count =
        v.aperture->blades >= 4 ? static_cast<std::uint32_t>(v.aperture->blades) : 3;
    iris->rotation = v.aperture->rotation;
  }
  if (v.ghost_count) {
    // The count can only lower what was baked: with 40 baked ghosts, 100 keeps 40 and 10 gives 10.
    // Lens and body ghosts are each limited to n, not their sum, and a negative count means none.
    const auto n = static_cast<std::uint64_t>(std::max(*v.ghost_count, 0));
    auto& ghosts = preset.ghost_setups;
    ghosts.lens_ghost_render_count = std::min(ghosts.lens_ghost_render_count, n);
    ghosts.body_ghost_render_count = std::min(ghosts.body_ghost_render_count, n);
  }
  if (v.render_quality) {
    auto& legacy = settings.rendering.legacy.quality;
    auto& standard = settings.rendering.standard;
    // Choice 0 leaves the baked ghost batch size alone, while the other two set it. Any value
    // other than 0 and 2 takes the middle setting.
    if (*v.render_quality == 0) {
      legacy = {25.0f, 1, 8};
      standard.quality = 20;
    } else if (*v.render_quality == 2) {
      legacy = {1.0f, 2, 15};
      standard.quality = 80;
      standard.ghost_batch_size = 1;
    } else {
      legacy = {10.0f, 2, 10};
      standard.quality = 50;
      standard.ghost_batch_size = 16;
    }
  }
  // These factors scale the baked values, so 1 keeps the preset's look.
  settings.starburst.gamma *= static_cast<float>(v.starburst_gamma);
  settings.starburst.brightness *= static_cast<float>(v.starburst_brightness);
  settings.glow.gamma *= static_cast<float>(v.glow_gamma);
  settings.glow.brightness *= static_cast<float>(v.glow_brightness);
  // The lower bound keeps the division by sx below from dividing by zero.
  const auto sx = static_cast<float>(std::fmax(v.sensor_scale_x, 1e-6));
  const auto sy = static_cast<float>(std::fmax(v.sensor_scale_y, 1e-6));
  auto& window = settings.sensor_window;
  window.width_mm *= sx;
  // The sensor height is width times height scale, so sx has to be divided out again. Scales of 2
  // and 1 double the width and halve the height scale, which leaves the height unchanged.
  window.height_scale *= sy / sx;
  window.offset_x_mm += static_cast<float>(v.sensor_offset_x);
  window.offset_y_mm += static_cast<float>(v.sensor_offset_y);
  rederive_sensor_elements(preset);
  settings.image.exposure *= static_cast<float>(v.exposure_multiplier);
  if (v.animation) apply_lens_animation(preset.lens_system, *v.animation);
  return {};
}

// The value parameters behind a switch are read only while it is on; otherwise their optional
// stays empty and the preset keeps its own values. The variable `on` is reused, so each switch
// must be tested before the next one is read.
ofx::Result<PresetOverrides> read_preset_overrides(const ofx::CallContext& ctx,
                                                   OfxParamSetHandle params, OfxTime time) {
  PresetOverrides v;
  int on = 0;
  ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::OverwriteAperture, 0, time, &on));
  if (on != 0) {
    ApertureOverride a;
    ZELVIK_TRY(
        get_param_at_time(ctx, params, ParamId::ApertureOpeningSize, 0, time, &a.opening_size));
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::ApertureRoundness, 0, time, &a.roundness));
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::ApertureBlades, 0, time, &a.blades));
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::ApertureRotation, 0, time, &a.rotation));
    v.aperture = a;
  }
  ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::OverwriteGhostCount, 0, time, &on));
  if (on != 0) {
    int count = 0;
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::GhostCount, 0, time, &count));
    v.ghost_count = count;
  }
  ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::OverwriteRenderQuality, 0, time, &on));
  if (on != 0) {
    int quality = 0;
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::RenderQuality, 0, time, &quality));
    v.render_quality = quality;
  }
  // The values from here to the exposure have no switch: a factor of 1 or an offset of 0 is what
  // leaves the preset unchanged.
  ZELVIK_TRY(
      get_param_at_time(ctx, params, ParamId::GlobalStarburstGamma, 0, time, &v.starburst_gamma));
  ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::GlobalStarburstBrightness, 0, time,
                               &v.starburst_brightness));
  ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::GlobalGlowGamma, 0, time, &v.glow_gamma));
  ZELVIK_TRY(
      get_param_at_time(ctx, params, ParamId::GlobalGlowBrightness, 0, time, &v.glow_brightness));
  ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::SensorScale, 0, time, &v.sensor_scale_x,
                               &v.sensor_scale_y));
  ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::SensorOffset, 0, time, &v.sensor_offset_x,
                               &v.sensor_offset_y));
  ZELVIK_TRY(
      get_param_at_time(ctx, params, ParamId::ExposureMultiplier, 0, time, &v.exposure_multiplier));
  ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::AnimationEnabled, 0, time, &on));
  if (on != 0) {
    LensAnimation a;
    // Taken as they come; apply_lens_animation does the range checks, because only there is the
    // number of elements known.
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::SurfaceSelect, 0, time, &a.surface));
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::AnimationTarget, 0, time, &a.target));
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::AnimationSetParameter, 0, time, &a.value));
    v.animation = a;
  }
  return v;
}

}  // namespace zelvik::ofx_plugin

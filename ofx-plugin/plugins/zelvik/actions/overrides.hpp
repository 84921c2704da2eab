#pragma once
// Parameter overrides of the decoded preset, applied in a fixed order.

#include "core/model/preset.hpp"
#include "ofx-plugin/ofx/host.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace zelvik::ofx_plugin {

struct ApertureOverride {
  double opening_size = 0, roundness = 0, rotation = 0;
  int blades = 0;
};

// Changes one element of the lens: `surface` is the 0-based element index, `target` the
// animated property (separation, curvature radius, semi-aperture radius, refractive index,
// dispersion, film thickness), `value` the amount added.
struct LensAnimation {
  int surface = 0;
  int target = 0;
  double value = 0;
};

struct PresetOverrides {
  std::optional<ApertureOverride> aperture;
  std::optional<int> ghost_count;
  std::optional<int> render_quality;
  double starburst_gamma = 1, starburst_brightness = 1;
  double glow_gamma = 1, glow_brightness = 1;
  double sensor_scale_x = 1, sensor_scale_y = 1;
  double sensor_offset_x = 0, sensor_offset_y = 0;
  double exposure_multiplier = 1;
  std::optional<LensAnimation> animation;
};

// Every sensor element follows the sensor window and the format size.
void rederive_sensor_elements(core::RenderPreset& preset);

ofx::Result<> apply_preset_overrides(core::RenderPreset& preset, const PresetOverrides& values);

// An element index or target out of range changes nothing.
void apply_lens_animation(core::LensSystem& lens, const LensAnimation& animation);

// The matrix from the preset's working space to the `outputColorSpace` choice; none when the
// choice matches the working space.
ofx::Result<std::optional<std::array<float, 9>>> output_color_transform(
    int choice, core::WorkingColorSpace working);

ofx::Result<PresetOverrides> read_preset_overrides(const ofx::CallContext& ctx,
                                                   OfxParamSetHandle params, OfxTime time);

}  // namespace zelvik::ofx_plugin

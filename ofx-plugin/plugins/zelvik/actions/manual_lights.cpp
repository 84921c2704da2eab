/*
 * Reads the manual lights at one point in time and converts the enabled ones to frame lights.
 * gather_manual_lights does all the host access and passes plain values to manual_frame_light,
 * which only calculates. Disabled lights are skipped, so an index in the result is not the light's
 * number on the node.
 */
#include "ofx-plugin/plugins/zelvik/actions/manual_lights.hpp"

#include "ofx-plugin/plugins/zelvik/params.hpp"

#include <algorithm>
#include <cmath>

namespace zelvik::ofx_plugin {
namespace {}  // namespace

FrameLight manual_frame_light(const ManualLightValues& values, const RenderGeometry& g) {
  // Zero, negative, infinite and NaN factors all become 1, which keeps the divisions below finite
  // and the signs unchanged.
  const auto usable = [](double v) { return v > 0.0 && std::isfinite(v) ? v : 1.0; };
  const double sx = usable(g.scale_x), sy = usable(g.scale_y), aspect = usable(g.pixel_aspect);
  // An empty region counts as one pixel wide and high, which avoids dividing by zero.
  const double w = static_cast<double>(std::max<std::int64_t>(g.rod_width, 1));
  const double h = static_cast<double>(std::max<std::int64_t>(g.rod_height, 1));
  float x = static_cast<float>(values.x), y = static_cast<float>(values.y);
  // Units 1 is scaled to a fraction of the frame: x 960 at scale 0.5, width 960 and aspect 1 gives
  // 0.5. An aspect of 2 halves that to 0.25; y ignores the aspect. Other units pass through
  // unchanged.
  if (values.units == 1) {
    x = static_cast<float>(values.x * sx / (w * aspect));
    y = static_cast<float>(values.y * sy / h);
  }
  FrameLight light;
  light.position = ScreenPosition{x, y, static_cast<float>(values.z)};
  light.color = {static_cast<float>(values.color[0]), static_cast<float>(values.color[1]),
                 static_cast<float>(values.color[2])};
  light.strength = static_cast<float>(values.strength);
  // The lookup point uses the converted x and y, so it matches the light's position.
  if (values.use_occlusion) {
    light.occlusion_clamp = false;
    light.occlusion_point = {x, y};
  }
  return light;
}

ofx::Result<std::vector<FrameLight>> gather_manual_lights(const ofx::CallContext& ctx,
                                                          OfxParamSetHandle params, OfxTime time,
                                                          const RenderGeometry& geometry) {
  std::vector<FrameLight> lights;
  for (int i = 0; i < kManualLightCount; ++i) {
    int enabled = 0;
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::LightEnabled, i, time, &enabled));
    // Skipping here saves the remaining host reads for a light that is off at this time.
    if (enabled == 0) continue;
    ManualLightValues v;
    int use_occlusion = 0;
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::LightColor, i, time, &v.color[0],
                                 &v.color[1], &v.color[2]));
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::LightStrength, i, time, &v.strength));
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::LightUseOcclusion, i, time, &use_occlusion));
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::LightCursorXY, i, time, &v.x, &v.y));
    ZELVIK_TRY(
        get_param_at_time(ctx, params, ParamId::LightScreenPositionUnits, i, time, &v.units));
    ZELVIK_TRY(get_param_at_time(ctx, params, ParamId::LightCursorZ, i, time, &v.z));
    v.use_occlusion = use_occlusion != 0;
    lights.push_back(manual_frame_light(v, geometry));
  }
  return lights;
}

}  // namespace zelvik::ofx_plugin

#pragma once
// The ten manual 2-D lights of a frame.

#include "ofx-plugin/ofx/host.hpp"
#include "ofx-plugin/plugins/zelvik/actions/render_manager.hpp"

#include <array>
#include <vector>

namespace zelvik::ofx_plugin {

// One enabled slot as read from its parameters.
struct ManualLightValues {
  std::array<double, 3> color{1.0, 1.0, 1.0};
  double strength = 1.0;
  bool use_occlusion = false;
  double x = 0.5, y = 0.5;
  int units = 0;  // 0 normalised, 1 pixels
  double z = 100.0;
};

// How the region of definition of this render relates to the project: its size in pixels of
// this render, the render scale and the pixel aspect.
struct RenderGeometry {
  std::int64_t rod_width = 0;
  std::int64_t rod_height = 0;
  double scale_x = 1.0;
  double scale_y = 1.0;
  double pixel_aspect = 1.0;
};

// A position in pixels is taken in the host's canonical coordinates, where the overlay draws
// it: full-scale pixels widened by the pixel aspect. It is normalised to the full-scale
// region, so it lands on the same image point at every render scale and pixel aspect.
FrameLight manual_frame_light(const ManualLightValues& values, const RenderGeometry& geometry);

ofx::Result<std::vector<FrameLight>> gather_manual_lights(const ofx::CallContext& ctx,
                                                          OfxParamSetHandle params, OfxTime time,
                                                          const RenderGeometry& geometry);

}  // namespace zelvik::ofx_plugin

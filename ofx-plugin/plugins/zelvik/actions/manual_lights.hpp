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

// rod_width and rod_height are the region of definition's size in pixels of this render; a
// position in pixels is measured at full scale, so it is divided by the full-scale size and
// lands on the same image point at every render scale.
FrameLight manual_frame_light(const ManualLightValues& values, std::int64_t rod_width,
                              std::int64_t rod_height, double scale_x = 1.0, double scale_y = 1.0);

ofx::Result<std::vector<FrameLight>> gather_manual_lights(const ofx::CallContext& ctx,
                                                          OfxParamSetHandle params, OfxTime time,
                                                          std::int64_t rod_width,
                                                          std::int64_t rod_height, double scale_x,
                                                          double scale_y);

}  // namespace zelvik::ofx_plugin

#pragma once
// The lights of a USD scene for one host frame: read at the mapped time code, checked, coloured
// into the preset's working space, occluded by the scene's meshes and placed in lens space or
// on the plate.

#include "core/model/render_settings.hpp"
#include "ofx-plugin/ofx/error.hpp"
#include "ofx-plugin/ofx/host.hpp"
#include "ofx-plugin/plugins/zelvik/actions/render_manager.hpp"
#include "ofx-plugin/plugins/zelvik/data.hpp"
#include "ofx-plugin/plugins/zelvik/usd_lights/projection.hpp"
#include "ofx-plugin/plugins/zelvik/usd_lights/time_mapping.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvik::ofx_plugin {

enum class GeometricOcclusionMode { Off, Hard, Smooth };

// The USD parameters of one render call, checked.
struct UsdLightSettings {
  std::optional<core::WorkingColorSpace> source_color_space;  // none: each light's metadata
  double host_fps_override = 0.0;
  int max_lights = 10;
  UsdTimeMode time_mode = UsdTimeMode::DirectTimeCode;
  bool camera_projection = true;  // else "3D Lens Projection"
  bool use_occlusion = false;
  GeometricOcclusionMode geometric_occlusion = GeometricOcclusionMode::Off;
  int occlusion_samples = 128;
  double occlusion_radius_multiplier = 1.0;
  double occlusion_default_radius = 0.01;
  bool untagged_occluders = false;
  std::optional<ProjectionSetup> projection;  // with Camera projection or the occlusion lookup
  std::optional<bool> occlusion_clamp;        // present with the occlusion lookup
  std::string scene_path;
  std::string root_prim;
  std::string camera_path;
  double gain = 1.0;  // checked after sampling
  double ofx_origin = 0.0;
  double time_code_origin = 0.0;
  double fps = 0.0;  // the override when positive, else the host's (0 when it has none)
};

// Choice index of the source colour space: 0 is the lights' own metadata.
std::expected<std::optional<core::WorkingColorSpace>, std::string> usd_source_color_space(
    int index);
// The space an exported colour-space name stands for; case-sensitive.
std::optional<core::WorkingColorSpace> color_space_from_usd_name(std::string_view name);
// Empty when valid, else the decoding error's text.
std::optional<std::string> utf8_error(std::string_view text);

// Reads and checks the parameters in their fixed order.
ofx::Result<UsdLightSettings> read_usd_light_settings(const ofx::CallContext& ctx,
                                                      const void* instance,
                                                      const ProjectionFrame& frame, double time);

// Everything after the parameter snapshot; failures are the message the render shows.
std::expected<std::vector<FrameLight>, std::string> import_usd_lights_with(
    const UsdLightSettings& settings, UsdImportState& state, core::WorkingColorSpace working,
    const ProjectionFrame& frame, double time);

ofx::Result<std::vector<FrameLight>> import_usd_lights(const ofx::CallContext& ctx,
                                                       const void* instance, UsdImportState& state,
                                                       core::WorkingColorSpace working,
                                                       const ProjectionFrame& frame, double time);

}  // namespace zelvik::ofx_plugin

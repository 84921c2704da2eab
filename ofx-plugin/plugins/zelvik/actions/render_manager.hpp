#pragma once
// One host render call becomes one exchange with the worker: one preset per visible light, a
// fresh generation number, one request and exactly one checked reply.

#include "core/model/host_texture.hpp"
#include "core/model/preset.hpp"
#include "ofx-plugin/ofx/error.hpp"
#include "ofx-plugin/plugins/zelvik/actions/worker_reply.hpp"
#include "ofx-plugin/plugins/zelvik/data.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelvik::ofx_plugin {

struct ScreenPosition {
  float x = 0, y = 0, d = 0;  // x, y normalised to the region of definition, y up
};
struct WorldPosition {
  float x = 0, y = 0, z = 0;  // millimetres in the camera's frame
};
using LightPosition = std::variant<ScreenPosition, WorldPosition>;

struct FrameLight {
  LightPosition position;
  std::optional<core::LightBlur> blur;
  std::array<float, 2> occlusion_point{0.0f, 0.0f};
  std::optional<bool> occlusion_clamp;  // absent: no occlusion lookup
  std::array<float, 3> color{1.0f, 1.0f, 1.0f};
  float strength = 1.0f;
};

struct HostRenderArguments {
  double time = 0.0;
  std::string field;
  core::IntRect render_window;
  double render_scale_x = 1.0;
  double render_scale_y = 1.0;
  bool draft = false;
};

struct Tile {
  std::vector<float> pixels;  // rows bottom-up
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The light's visibility through the occlusion clip; 1 whenever no lookup applies.
float occlusion_visibility(const FrameLight& light, const std::optional<core::HostTexture>& clip);

// The per-light presets, fully occluded lights left out.
std::vector<core::RenderPreset> presets_for_lights(
    const core::RenderPreset& base, const std::vector<FrameLight>& lights,
    const std::optional<core::HostTexture>& occlusion);

// Checks a reply against the request it answers.
ofx::Result<Tile> check_worker_reply(worker::protocol::WorkerResponse response,
                                     std::uint64_t generation, std::uint32_t tile_width,
                                     std::uint32_t tile_height);

// Without `wait` the reply is awaited as reply_wait_for gives for the region of definition and
// the lights that reach the worker.
ofx::Result<Tile> request_worker_render(
    InstanceData& data, const HostRenderArguments& args, const core::RenderPreset& preset,
    const std::vector<FrameLight>& lights, const core::HostTextureSet& textures,
    std::int32_t tile_x, std::int32_t tile_y, std::uint32_t tile_width, std::uint32_t tile_height,
    const core::IntRect& region_of_definition, const std::optional<ReplyWait>& wait = {});

}  // namespace zelvik::ofx_plugin

/*
 * Turns the lights of one host render into per-light presets, sends them to the worker as one
 * request and accepts the reply only when it matches. request_worker_render drives this:
 * presets_for_lights reads each light's visibility from the occlusion clip and drops lights with
 * none. If no preset is left, the result is an all-zero tile and the worker isn't contacted.
 * Otherwise the generation counter in the instance data ties request to reply, and
 * check_worker_reply compares that number and the tile's size before passing the pixels on.
 */
#include "ofx-plugin/plugins/zelvik/actions/render_manager.hpp"

#include "ofx-plugin/plugins/zelvik/actions/worker_reply.hpp"
#include "ofx-plugin/plugins/zelvik/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zelvik::ofx_plugin {
namespace {

constexpr std::string_view kManagerTarget = "zelvik_ofx::plugins::zelvik::actions::render_manager";
constexpr std::string_view kRenderTarget = "zelvik_ofx::plugins::zelvik::actions::render";
// Four values per pixel stay countable in 64 bits up to here: (2^62 - 1) * 4 is just below 2^64.
constexpr std::uint64_t kMaxPixelCount = (std::uint64_t{1} << 62) - 1;

bool in_unit(float v) {
  return std::isfinite(v) && v >= 0.0f && v <= 1.0f;
}

// The renderer measures screen positions from the top, the plug-in from the bottom.
void flip_screen_light(core::RenderPreset& preset) {
  // 1 - y is its own inverse, so a preset must be flipped just once: 0.25 becomes 0.75, and a
  // second call would turn it back.
  auto& settings = preset.render_settings;
  if (settings.light_type == core::LightType::ScreenSpaceLight) {
    settings.screen_light.y = 1.0f - settings.screen_light.y;
  }
}

}  // namespace

float occlusion_visibility(const FrameLight& light, const std::optional<core::HostTexture>& clip) {
  // The presence of occlusion_clamp is what counts here; a stored false still does the lookup, and
  // presets_for_lights reads the value later to decide on the cap at 1.
  if (!clip || !light.occlusion_clamp) return 1.0f;
  const auto [px, py] = light.occlusion_point;
  if (!std::isfinite(px) || !std::isfinite(py) || clip->width == 0 || clip->height == 0) {
    return 1.0f;
  }
  if (!in_unit(px) || !in_unit(py)) return 1.0f;
  float s = px, t = py;
  // The point is normalised to the project frame, while the clip may cover a different area; the
  // mapping turns it into a position within the clip's own image.
  if (clip->mapping) {
    s = px * clip->mapping->scale_x + clip->mapping->offset_x;
    t = py * clip->mapping->scale_y + clip->mapping->offset_y;
  }
  if (!in_unit(s) || !in_unit(t)) {
    log(LogLevel::Debug, kManagerTarget,
        "Occlusion lookup: position=({:.6}, {:.6}) is outside fetched image bounds; visibility=1",
        px, py);
    return 1.0f;
  }
  const std::uint64_t w = clip->width, h = clip->height;
  if (w * h > kMaxPixelCount || clip->pixels.size() / 4 < w * h) return 1.0f;
  // Both ends of the range are valid, so the far edge needs clamping: with w = 1920, s = 1.0
  // floors to 1920 and is pulled back to column 1919.
  auto column = static_cast<std::int64_t>(std::floor(static_cast<double>(s) * w));
  column = std::clamp<std::int64_t>(column, 0, static_cast<std::int64_t>(w) - 1);
  // Texture rows are stored top first while t runs upward: with h = 1080, t = 0 gives row 1079,
  // and t = 1 gives -1, raised to 0 below.
  auto row = static_cast<std::int64_t>(h - 1) -
             static_cast<std::int64_t>(std::floor(static_cast<double>(t) * h));
  row = std::max<std::int64_t>(row, 0);
  const float* p = clip->pixels.data() +
                   (static_cast<std::uint64_t>(row) * w + static_cast<std::uint64_t>(column)) * 4;
  // reduce_rows writes NaN for blocks without data; such a pixel leaves the light fully visible.
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return 1.0f;
  const double sum = double{p[0]} + double{p[1]} + double{p[2]};
  const float vis = std::fmax(static_cast<float>(sum / 3.0), 0.0f);
  log(LogLevel::Debug, kManagerTarget,
      "Occlusion lookup: position=({:.6}, {:.6}), texture={}x{}, pixel=({}, {}) top-origin, "
      "RGBA=[{}, {}, {}, {}], RGB visibility={}",
      px, py, w, h, column, row, p[0], p[1], p[2], p[3], vis);
  return vis;
}

std::vector<core::RenderPreset> presets_for_lights(
    const core::RenderPreset& base, const std::vector<FrameLight>& lights,
    const std::optional<core::HostTexture>& occlusion) {
  std::vector<core::RenderPreset> presets;
  presets.reserve(lights.size());
  for (const FrameLight& light : lights) {
    float vis = occlusion_visibility(light, occlusion);
    // Without the cap, a clip pixel brighter than 1 makes the light brighter: a visibility of 1.5
    // scales its colour by 1.5.
    if (light.occlusion_clamp.value_or(false)) vis = std::fmin(vis, 1.0f);
    if (vis == 0.0f) continue;
    core::RenderPreset preset = base;
    auto& settings = preset.render_settings;
    if (const auto* world = std::get_if<WorldPosition>(&light.position)) {
      settings.light_type = core::LightType::Light3D;
      settings.light_3d = {world->x, world->y, world->z};
    } else {
      const auto& screen = std::get<ScreenPosition>(light.position);
      settings.light_type = core::LightType::ScreenSpaceLight;
      settings.screen_light = {screen.x, screen.y, screen.d};
    }
    settings.light.blur = light.blur;
    // Visibility dims the colour and leaves strength alone: at 0.25 a colour of (1, 0.8, 0.4) is
    // sent as (0.25, 0.2, 0.1).
    settings.light.color = {light.color[0] * vis, light.color[1] * vis, light.color[2] * vis};
    settings.light.strength = light.strength;
    flip_screen_light(preset);
    presets.push_back(std::move(preset));
  }
  return presets;
}

ofx::Result<Tile> check_worker_reply(worker::protocol::WorkerResponse response,
                                     std::uint64_t generation, std::uint32_t tile_width,
                                     std::uint32_t tile_height) {
  auto* result = std::get_if<worker::protocol::RenderResult>(&response);
  if (result == nullptr) {
    return ofx::failed_error("worker sent unexpected Ready response during trace");
  }
  // Checked before the worker's own error, so a failure from an earlier request isn't reported as
  // this one's.
  if (result->generation != generation) {
    return ofx::failed_error(fmt::format("worker returned stale generation {}, expected {}",
                                         result->generation, generation));
  }
  if (result->error) {
    log(LogLevel::Error, kRenderTarget, "worker render failed: {}", *result->error);
    return ofx::failed_error(fmt::format("worker render failed: {}", *result->error));
  }
  if (!result->image) return ofx::failed_error("worker trace response did not include image data");
  auto& image = *result->image;
  if (image.width != tile_width) {
    return ofx::failed_error(
        fmt::format("worker returned width {}, expected {}", image.width, tile_width));
  }
  if (image.height != tile_height) {
    return ofx::failed_error(
        fmt::format("worker returned height {}, expected {}", image.height, tile_height));
  }
  const std::uint64_t count = std::uint64_t{image.width} * image.height;
  // Must come before the size comparison below, where count * 4 could otherwise wrap and match a
  // short buffer.
  if (count > kMaxPixelCount) return ofx::failed_error("worker image dimensions overflow");
  if (image.pixels.size() != count * 4) {
    return ofx::failed_error(
        fmt::format("worker returned {} pixels, expected {}", image.pixels.size(), count * 4));
  }
  return Tile{std::move(image.pixels), image.width, image.height};
}

ofx::Result<Tile> request_worker_render(
    InstanceData& data, const HostRenderArguments& args, const core::RenderPreset& preset,
    const std::vector<FrameLight>& lights, const core::HostTextureSet& textures,
    std::int32_t tile_x, std::int32_t tile_y, std::uint32_t tile_width, std::uint32_t tile_height,
    const core::IntRect& region_of_definition, const std::optional<ReplyWait>& wait) {
  auto presets = presets_for_lights(preset, lights, textures.occlusion_texture);
  if (presets.empty()) {
    const std::uint64_t count = std::uint64_t{tile_width} * tile_height;
    if (count > kMaxPixelCount / 4) return ofx::failed_error("tile dimensions overflow");
    return Tile{std::vector<float>(count * 4, 0.0f), tile_width, tile_height};
  }
  // The number is used up even if the send or the wait fails, so a late reply to this request
  // can't match the next one.
  const std::uint64_t generation = ++data.worker_generation;
  // Counted now because presets is moved into the request below.
  const std::size_t light_count = presets.size();

  worker::protocol::RenderRequest request;
  request.generation = generation;
  request.lights = std::move(presets);
  request.reserved_kind = 0;
  request.time = args.time;
  request.render_window = args.render_window;
  request.render_scale_x = args.render_scale_x;
  request.render_scale_y = args.render_scale_y;
  request.full_quality = !args.draft;
  request.field = worker::protocol::render_field_from_host(args.field);
  request.tile_x = tile_x;
  request.tile_y = tile_y;
  request.tile_width = tile_width;
  request.tile_height = tile_height;
  request.tile_format = core::PixelFormat::RgbaF32;
  request.region_of_definition = region_of_definition;
  request.format_texture = textures.format_texture;
  request.drive_texture = textures.drive_texture;
  request.iris_texture = textures.iris_texture;
  request.dirtmap_texture = textures.dirtmap_texture;
  request.barrel_texture = textures.barrel_texture;
  request.occlusion_texture = textures.occlusion_texture;
  request.preset = preset;
  // The entries in lights were already flipped by presets_for_lights; this copy of the caller's
  // preset wasn't, and both must use the renderer's top-down y.
  flip_screen_light(request.preset);

  if (!data.worker_requests) return ofx::failed_error("worker request channel missing");
  if (!data.worker_responses) return ofx::failed_error("worker response channel missing");
  if (auto sent = data.worker_requests->send(worker::protocol::WorkerRequest{std::move(request)});
      !sent) {
    return ofx::failed_error(worker_exchange_failure(data, sent.error()));
  }
  const auto frame_width =
      std::max<std::int64_t>(std::int64_t{region_of_definition.x2} - region_of_definition.x1, 0);
  const auto frame_height =
      std::max<std::int64_t>(std::int64_t{region_of_definition.y2} - region_of_definition.y1, 0);
  const auto frame_pixels = static_cast<std::uint64_t>(frame_width * frame_height);
  // The default wait is based on the whole region, not the tile: 1920 by 1080 passes 2073600
  // pixels, along with the number of lights left after occlusion.
  auto reply = await_worker_reply(data, wait ? *wait : reply_wait_for(frame_pixels, light_count));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return check_worker_reply(std::move(*reply), generation, tile_width, tile_height);
}

}  // namespace zelvik::ofx_plugin

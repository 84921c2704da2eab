#include "worker/session.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "core/model/ghost_setups.hpp"
#include "core/render/composite.hpp"
#include "core/render/dark_pixel_filter.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/post_process.hpp"
#include "core/render/readback.hpp"
#include "core/render/starburst/starburst.hpp"
#include "core/sim/lens/validation.hpp"
#include "core/sim/tracer/gpu_trace_scene.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/trace/runner.hpp"
#include "core/util/log.hpp"
#include "worker/pixels.hpp"

namespace zelvik::worker {
namespace {

using Clock = std::chrono::steady_clock;
using core::LogLevel;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool info_enabled(std::string_view target) { return core::log_enabled(target, LogLevel::Info); }

const char* engine_name(core::RenderEngine engine) {
  return engine == core::RenderEngine::Legacy ? "Legacy" : "Standard";
}

// Validates the preset's inputs into the tracer and checks its ghost setups against the paths
// found; the expanded ghost list on success.
std::expected<core::GhostSetups, std::string> prepare_tracer(core::GhostTracer& tracer,
                                                             const core::RenderPreset& preset) {
  if (auto ok = core::set_trace_inputs(tracer, preset.lens_system.elements,
                                       preset.render_settings);
      !ok) {
    return std::unexpected("invalid trace inputs: " + core::debug_string(ok.error()));
  }
  // Fresh defaults in place of the baked setups would render ghosts the user never chose.
  if (core::resolve_ghost_setups(tracer, preset.ghost_setups)) {
    return std::unexpected(std::string("baked ghost setups are invalid for the current lens system"));
  }
  // The ghost list a worker render draws: no visibility filter, nothing selected.
  auto ghosts = core::render_ghost_setups(tracer, preset.ghost_setups, std::nullopt,
                                          core::GhostVisibilityFilter::None);
  if (!ghosts) return std::unexpected("invalid ghost setups: " + core::error_message(ghosts.error()));
  return std::move(*ghosts);
}

std::expected<protocol::RenderedImage, std::string> crop_payload(
    const std::vector<std::uint16_t>& halves, std::uint32_t width, std::uint32_t height,
    const protocol::RenderRequest& request) {
  const ReadbackPayload payload{
      std::span(reinterpret_cast<const std::uint8_t*>(halves.data()), halves.size() * 2), width,
      height};
  auto full = decode_rgb_f16_payload(payload);
  if (!full) return std::unexpected(full.error());
  auto tile = crop_full_frame_pixels(*full, width, height, request);
  if (!tile) return std::unexpected(tile.error());
  return protocol::RenderedImage{tile->width, tile->height, protocol::PixelFormat::RgbaF32,
                                 std::move(tile->pixels)};
}

}  // namespace

bool force_cpu_requested(const core::EnvLookup& env) {
  const auto value = env(force_cpu_variable);
  if (!value) return false;
  // A value that is not text counts as unset.
  auto valid_utf8 = [](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += n;
    }
    return true;
  };
  return valid_utf8(*value);
}

std::optional<std::size_t> choose_worker_adapter(std::span<const gpu::AdapterInfo> adapters,
                                                 bool force_cpu) {
  auto find = [&](gpu::DeviceType type) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      if (adapters[i].device_type == type) return i;
    }
    return std::nullopt;
  };
  if (force_cpu) return find(gpu::DeviceType::Cpu);
  for (gpu::DeviceType type : {gpu::DeviceType::DiscreteGpu, gpu::DeviceType::IntegratedGpu}) {
    if (auto found = find(type)) {
      core::log_info(worker_gpu_log_target, "Found adapter for {}", gpu::device_type_name(type));
      return found;
    }
    core::log_info(worker_gpu_log_target, "Did not find an adapter for {}",
                   gpu::device_type_name(type));
  }
  if (adapters.empty()) return std::nullopt;
  return 0;
}

std::expected<std::unique_ptr<WorkerSession>, WorkerError> create_worker_session(
    const core::EnvLookup& env, RenderTimings* timings) {
  const auto start = Clock::now();
  WorkerSessionParts parts;
  {
    auto instance = gpu::Instance::create();
    if (!instance) {
      core::log_warn(worker_gpu_log_target, "Creating the GPU instance returned: {}",
                     instance.error().message);
      return std::unexpected(WorkerError::no_suitable_device());
    }
    const std::vector<gpu::Adapter> adapters = instance->enumerate_adapters();
    std::vector<gpu::AdapterInfo> infos;
    for (const gpu::Adapter& a : adapters) infos.push_back(a.info());
    const auto chosen = choose_worker_adapter(infos, force_cpu_requested(env));
    if (!chosen) return std::unexpected(WorkerError::no_suitable_device());
    const gpu::Adapter& adapter = adapters[*chosen];
    const gpu::AdapterInfo& info = adapter.info();
    const gpu::Limits& offered = adapter.limits();
    const gpu::Limits wanted = core::render_device_limits(offered);
    core::log_info(worker_gpu_log_target,
                   "Using adapter '{}' backend={} device_type={}, adapter max_buffer_size={} MiB "
                   "max_storage_buffer_binding_size={} MiB, requested max_buffer_size={} MiB "
                   "max_storage_buffer_binding_size={} MiB max_texture_dimension_2d={}",
                   info.name, gpu::backend_name(info.backend),
                   gpu::device_type_name(info.device_type), offered.max_buffer_size >> 20,
                   offered.max_storage_buffer_binding_size >> 20, wanted.max_buffer_size >> 20,
                   wanted.max_storage_buffer_binding_size >> 20, wanted.max_texture_dimension_2d);
    core::log_info(worker_gpu_log_target, "Adapter details: {}", adapter.describe());
    auto device = adapter.request_device({"zelvik_worker_device", wanted});
    if (!device) {
      core::log_warn(worker_gpu_log_target, "Requesting device returned: {}",
                     device.error().message);
      return std::unexpected(WorkerError::no_suitable_device());
    }
    const gpu::Limits& granted = device->limits();
    core::log_info(worker_gpu_log_target,
                   "Created device max_buffer_size={} MiB max_storage_buffer_binding_size={} MiB "
                   "max_texture_dimension_2d={}",
                   granted.max_buffer_size >> 20, granted.max_storage_buffer_binding_size >> 20,
                   granted.max_texture_dimension_2d);
    parts.device = std::move(*device);
    parts.queue = parts.device.queue();
  }  // The adapters and the instance are released here; the device lives on.
  const auto pipelines_start = Clock::now();
  parts.renderer = core::render_pipelines_new(parts.device, parts.queue);
  if (info_enabled(worker_session_log_target)) {
    core::log_info(worker_session_log_target, "Created Zelvik render pipeline in {:.3f}s",
                   seconds_since(pipelines_start));
  }
  auto session = std::make_unique<WorkerSession>(std::move(parts));
  if (timings) {
    timings->set_up += seconds_since(start);
    session->measure_stages(timings);
  }
  return session;
}

std::expected<std::unique_ptr<RenderSession>, WorkerError> create_worker_gpu() {
  auto session = create_worker_session();
  if (!session) return std::unexpected(session.error());
  return std::unique_ptr<RenderSession>(std::move(*session));
}

WorkerSession::WorkerSession(WorkerSessionParts parts)
    : device_(std::move(parts.device)),
      queue_(std::move(parts.queue)),
      renderer_(std::move(parts.renderer)) {
  // The tracer's quality before the first preset sets it.
  tracer_.quality = {2, 5, 0.1f, true};
}

WorkerSession::~WorkerSession() = default;

void WorkerSession::measure_stages(RenderTimings* timings) {
  timings_ = timings;
  if (!timings_) return;
  if (auto on = core::gpu_preview_profile_on(renderer_.gpu_preview, device_); !on) {
    core::log_warn(worker_session_log_target, "GPU pass times are not measured: {}", on.error());
  }
}

void WorkerSession::stage_done(double RenderTimings::*stage, Clock::time_point& since,
                               bool wait_for_gpu) {
  if (!timings_) return;
  if (wait_for_gpu) device_.poll(gpu::PollType::Wait);
  const auto now = Clock::now();
  timings_->*stage += std::chrono::duration<double>(now - since).count();
  since = now;
}

protocol::RenderResult WorkerSession::render_generation(protocol::RenderRequest request) {
  protocol::RenderResult result;
  result.generation = request.generation;
  auto image = request.lights ? render_lights(request) : render_preset(request);
  if (image) {
    result.image = std::move(*image);
  } else {
    result.error = std::move(image.error());
  }
  return result;
}

std::expected<void, std::string> WorkerSession::upload_input_textures(
    const protocol::RenderRequest& request) {
  if (auto ok = core::create_iris_texture(renderer_, device_, queue_, request.iris_texture); !ok) {
    return ok;
  }
  if (auto ok = core::create_dirtmap_texture(renderer_, device_, queue_, request.dirtmap_texture);
      !ok) {
    return ok;
  }
  const core::HostTexture* barrel = request.barrel_texture ? &*request.barrel_texture : nullptr;
  return core::create_barrel_texture(renderer_, device_, queue_, barrel == nullptr, barrel);
}

std::expected<protocol::RenderedImage, std::string> WorkerSession::render_preset(
    const protocol::RenderRequest& request) {
  auto size = check_region_of_definition("region of definition", request.region_of_definition);
  if (!size) return std::unexpected(size.error());
  const auto w = static_cast<std::uint32_t>(size->width);
  const auto h = static_cast<std::uint32_t>(size->height);
  core::log_info(worker_session_log_target,
                 "Rendering generation {} as full frame {}x{} and cropping {}x{} at ({}, {})",
                 request.generation, w, h, request.tile_width, request.tile_height, request.tile_x,
                 request.tile_y);
  const core::RenderPreset& preset = request.preset;
  const core::RenderSettings& settings = preset.render_settings;
  auto since = Clock::now();
  auto prepared = prepare_tracer(tracer_, preset);
  if (!prepared) return std::unexpected(prepared.error());
  tracer_.iris_texture_given = request.iris_texture.has_value();
  const core::GhostSetups& ghosts = *prepared;
  if (auto ok = upload_input_textures(request); !ok) return std::unexpected(ok.error());

  core::FrameDrawInputs inputs;
  inputs.render_settings = &settings;
  inputs.ghost_setups = &ghosts;
  inputs.lens_system = &preset.lens_system;
  const auto position = core::light_screen_position(tracer_);
  inputs.light_x = position[0];
  inputs.light_y = position[1];
  inputs.light_in_front = core::light_in_front(tracer_);
  stage_done(&RenderTimings::set_up, since, false);

  std::expected<core::RgbHalfImage, std::string> frame;
  if (settings.rendering.engine == core::RenderEngine::Legacy) {
    auto traced = core::run_ghost_traces(tracer_, ghosts, traced_);
    if (!traced) return std::unexpected("worker render failed: " + traced.error());
    const core::GhostMeshBatch copy = traced_;
    stage_done(&RenderTimings::trace, since, false);
    core::geometry_buffer_upload(renderer_, device_, queue_, copy);
    frame = core::read_back_render(renderer_, device_, queue_, inputs, w, h);
    stage_done(&RenderTimings::readback, since, false);
  } else {
    auto scene = core::prepare_gpu_trace_scene(tracer_);
    if (!scene) return std::unexpected(scene.error());
    stage_done(&RenderTimings::trace, since, false);
    frame = core::read_back_render_variant(renderer_, device_, queue_, inputs, *scene,
                                           core::gpu_preview_settings(settings.rendering.standard),
                                           w, h);
    stage_done(&RenderTimings::readback, since, false);
  }
  if (!frame) return std::unexpected("worker render failed: " + frame.error());
  return crop_payload(frame->pixels, frame->width, frame->height, request);
}

std::expected<protocol::RenderedImage, std::string> WorkerSession::render_lights(
    const protocol::RenderRequest& request) {
  auto size = check_region_of_definition("region of definition", request.region_of_definition);
  if (!size) return std::unexpected(size.error());
  const auto w = static_cast<std::uint32_t>(size->width);
  const auto h = static_cast<std::uint32_t>(size->height);
  const auto& lights = *request.lights;
  if (lights.empty()) {
    const std::uint64_t floats = std::uint64_t{w} * h * 4;
    // Far beyond any frame a host renders; refused rather than allocated.
    if (floats > (std::uint64_t{1} << 32)) {
      return std::unexpected(fmt::format("region of definition {}x{} is too large", w, h));
    }
    const std::vector<float> zeros(floats, 0.0f);
    auto tile = crop_full_frame_pixels(zeros, w, h, request);
    if (!tile) return std::unexpected(tile.error());
    return protocol::RenderedImage{tile->width, tile->height, protocol::PixelFormat::RgbaF32,
                                   std::move(tile->pixels)};
  }
  const std::uint64_t generation = request.generation;
  core::log_info(worker_session_log_target, "Rendering generation {}: {}, {} light(s), {}x{}",
                 generation, engine_name(request.preset.render_settings.rendering.engine),
                 lights.size(), w, h);
  auto since = Clock::now();
  auto start = Clock::now();
  if (auto ok = upload_input_textures(request); !ok) return std::unexpected(ok.error());
  if (info_enabled(worker_session_log_target)) {
    core::log_info(worker_session_log_target, "Generation {} input texture sync completed in {:.3f}s",
                   generation, seconds_since(start));
  }
  tracer_.iris_texture_given = request.iris_texture.has_value();
  start = Clock::now();
  if (auto ok = core::resize_frame_targets(renderer_, device_, w, h); !ok) {
    return std::unexpected("worker batch render failed: " + ok.error());
  }
  if (info_enabled(engine_log_target)) {
    core::log_info(engine_log_target, "Final render target resize completed in {:.3f}s",
                   seconds_since(start));
  }
  stage_done(&RenderTimings::set_up, since, false);
  for (std::size_t i = 0; i < lights.size(); ++i) {
    if (auto ok = encode_light(lights[i], generation, i, lights.size()); !ok) {
      return std::unexpected("worker batch render failed: " + ok.error());
    }
  }
  since = Clock::now();
  auto frame = read_back_final(w, h);
  if (!frame) return std::unexpected("worker batch render failed: " + frame.error());
  stage_done(&RenderTimings::readback, since, false);
  return crop_payload(frame->pixels, w, h, request);
}

std::expected<void, std::string> WorkerSession::encode_light(const core::RenderPreset& preset,
                                                             std::uint64_t generation,
                                                             std::size_t index, std::size_t count) {
  const std::size_t number = index + 1;
  core::log_info(worker_session_log_target, "Generation {} light {}/{}: encoding started",
                 generation, number, count);
  core::RenderPipelines& r = renderer_;
  const core::RenderSettings& settings = preset.render_settings;
  const auto color = core::frame_light_color(settings.light);
  const core::WorkingColorSpace space = settings.working_color_space;

  gpu::CommandEncoder encoder = device_.create_command_encoder({"zelvik_ofx_light_encoder"});
  if (index == 0) core::record_final_clear(r, encoder);
  auto light_start = Clock::now();
  auto since = light_start;
  auto ghosts = prepare_tracer(tracer_, preset);
  if (!ghosts) return std::unexpected(ghosts.error());

  if (settings.rendering.engine == core::RenderEngine::Legacy) {
    auto traced = core::run_ghost_traces(tracer_, *ghosts, traced_);
    if (!traced) return std::unexpected(traced.error());
    const core::GhostMeshBatch copy = traced_;
    core::log_info(worker_session_log_target,
                   "Legacy trace produced {} vertices, {} triangles, and {} ghost ranges",
                   copy.vertices.size(), copy.indices.size() / 3, copy.draw_ranges.size());
    stage_done(&RenderTimings::trace, since, false);
    core::geometry_buffer_upload(r, device_, queue_, copy);
    core::update_ghost_draw_uniforms(r, queue_, settings, preset.lens_system.elements);
    core::record_ghost_draw_pass(r, queue_, encoder, *ghosts, 0, core::kNoSelection, color, space);
  } else {
    auto scene = core::prepare_gpu_trace_scene(tracer_);
    if (!scene) return std::unexpected(scene.error());
    stage_done(&RenderTimings::trace, since, false);
    // The GPU tracer reads the sensor extents these uniforms set, so they go first.
    core::update_ghost_draw_uniforms(r, queue_, settings, preset.lens_system.elements);
    const core::GpuPreviewFrame frame{
        {r.sensor_offset_x_mm, r.sensor_offset_y_mm, r.sensor_width_mm, r.sensor_height_mm},
        r.frame.padded_width,
        r.frame.padded_height};
    if (auto ok = core::record_gpu_preview(
            r.gpu_preview, device_, queue_, encoder, r.scene_target.view, *scene, *ghosts, {}, frame,
            core::gpu_preview_settings(settings.rendering.standard),
            core::iris_settings_record(preset.lens_system.elements), r, color, space);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (info_enabled(worker_session_log_target)) {
    core::log_info(worker_session_log_target,
                   "Generation {} light {}/{}: trace and scene draw encoded in {:.3f}s", generation,
                   number, count, seconds_since(light_start));
  }
  if (timings_) {
    // Measured apart: the scene draw runs on its own before the post-processing is recorded.
    auto commands = encoder.finish();
    if (!commands) return std::unexpected(commands.error().message);
    queue_.submit(*commands);
    stage_done(&RenderTimings::draw, since, true);
    auto passes = core::gpu_preview_read_profile(r.gpu_preview, device_);
    if (!passes) return std::unexpected(passes.error());
    if (*passes) {
      if (!timings_->gpu_passes) timings_->gpu_passes.emplace();
      *timings_->gpu_passes += **passes;
    }
    since = Clock::now();  // the read-back of the pass times belongs to no stage
    encoder = device_.create_command_encoder({"zelvik_ofx_light_encoder"});
  }

  const auto post_start = Clock::now();
  // Queue writes land before the next submission, which is this light's own: each light is
  // submitted before the next one writes its uniforms.
  core::write_post_process_image_settings(r, queue_, settings.image, space);
  // A light behind the lens gets neither starburst nor glow.
  const core::FrameEffects effects = core::prepare_frame_effects(
      settings, preset.lens_system.elements, core::light_in_front(tracer_));
  const auto position = core::light_screen_position(tracer_);
  const core::StarburstGlowInputs glow_inputs{effects.starburst, effects.glow, color,
                                              settings.light.blur, position[0], position[1]};
  if (auto ok = core::run_post_process_chain(r, device_, encoder, settings.image, glow_inputs);
      !ok) {
    return std::unexpected(ok.error());
  }
  core::record_rgb_composite_pass(r, device_, encoder);
  if (info_enabled(worker_session_log_target)) {
    core::log_info(worker_session_log_target,
                   "Generation {} light {}/{}: post-processing and effects encoded in {:.3f}s",
                   generation, number, count, seconds_since(post_start));
  }
  const auto submit_start = Clock::now();
  auto commands = encoder.finish();
  if (!commands) return std::unexpected(commands.error().message);
  queue_.submit(*commands);
  core::commit_starburst_cache(r, encoder);
  if (info_enabled(worker_session_log_target)) {
    core::log_info(worker_session_log_target,
                   "Generation {} light {}/{}: queue submission returned in {:.3f}s", generation,
                   number, count, seconds_since(submit_start));
  }
  stage_done(&RenderTimings::post_process, since, true);
  return {};
}

std::expected<core::RgbHalfImage, std::string> WorkerSession::read_back_final(
    std::uint32_t width, std::uint32_t height) {
  gpu::CommandEncoder encoder =
      device_.create_command_encoder({"zelvik_final_render_readback_encoder"});
  const auto start = Clock::now();
  auto image = core::read_back_texture(device_, queue_, encoder, renderer_.final_target.texture,
                                       width, height, core::ReadbackUse::Final);
  if (!image) return std::unexpected(image.error());
  if (info_enabled(engine_log_target)) {
    core::log_info(engine_log_target, "Final render readback completed in {:.3f}s",
                   seconds_since(start));
  }
  return image;
}

}  // namespace zelvik::worker

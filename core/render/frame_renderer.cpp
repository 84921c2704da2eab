#include "core/render/frame_renderer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "core/render/composite.hpp"
#include "core/render/dark_pixel_filter.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/post_process.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/render/starburst/starburst.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/tracer/gpu_trace_scene.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/util/log.hpp"
#include "core/util/thread_pool.hpp"
#include "platform/gpu/instance.hpp"

namespace zelvik::core {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEngineTarget = "zelvik_core::engine";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a light of a frame of several lights holds for itself: its place, colour, strength and
// light blur (which blurs its finished image). Lights that differ in nothing else share one lens,
// one ghost list and one trace scene.
RenderSettings without_light(RenderSettings s) {
  s.light_type = LightType::ScreenSpaceLight;
  s.screen_light = {};
  s.light_3d = {};
  s.light.color = {};
  s.light.strength = 0.0f;
  s.light.blur.reset();
  return s;
}

bool same_scene(const RenderPreset& a, const RenderPreset& b) {
  return a.lens_system == b.lens_system && a.ghost_setups == b.ghost_setups &&
         without_light(a.render_settings) == without_light(b.render_settings);
}

// Whether every pass from a light's dark-pixel filter to its finished image is linear in the
// scene, so that the filtered scenes of lights of one scene can be summed and these passes run
// once for all of them. The highlight limit is not; the diffraction filter stays per light. The
// dark-pixel filter is not linear either: each light's scene is filtered on its own before the
// sum.
bool summable_image_passes(const ImageSettings& image) {
  return !image.highlight_limit_enabled && !image.diffraction_filter;
}

bool filters_dark_pixels(const ImageSettings& image) {
  return dark_pixel_filter_on(image.dark_pixel_filter_enabled, image.dark_pixel_filter_strength);
}

// A light of no colour or strength adds exactly nothing: its ghosts, starburst and glow are all
// scaled by its colour.
bool adds_light(const LightSettings& light) {
  const auto color = frame_light_color(light);
  return color[0] > 0.0f || color[1] > 0.0f || color[2] > 0.0f;
}

std::size_t slot_index(InputTexture slot) {
  switch (slot) {
    case InputTexture::DirtMap:
      return kDirtMapSlot;
    case InputTexture::Iris:
      return kIrisSlot;
    case InputTexture::Barrel:
      break;
  }
  return kBarrelSlot;
}

}  // namespace

std::expected<RenderDevice, std::string> open_render_device(std::string label) {
  auto instance = gpu::Instance::create();
  if (!instance) return std::unexpected(std::move(instance.error().message));
  const std::vector<gpu::Adapter> adapters = instance->enumerate_adapters();
  if (adapters.empty()) return std::unexpected(std::string("no Vulkan 1.3 adapter"));
  const gpu::Adapter& adapter = adapters.front();
  auto device = adapter.request_device({std::move(label), render_device_limits(adapter.limits())});
  if (!device) return std::unexpected(std::move(device.error().message));
  gpu::Queue queue = device->queue();
  return RenderDevice{std::move(*device), std::move(queue)};
}

struct FrameRenderer::State {
  gpu::Device device;
  gpu::Queue queue;
  RenderPipelines r;
  GhostTracer tracer;
  GhostMeshBatch traced;
  // The scene the Standard previews trace, as prepare_standard_scene left it.
  std::optional<GpuTraceScene> standard_scene;
  FrameTimings* timings = nullptr;

  // Ends a stage of a measured frame: the time since `since` is the stage's.
  void stage_done(double FrameTimings::*stage, Clock::time_point& since, bool wait_for_gpu) {
    if (!timings) return;
    if (wait_for_gpu) device.poll(gpu::PollType::Wait);
    const auto now = Clock::now();
    timings->*stage += std::chrono::duration<double>(now - since).count();
    since = now;
  }

  // What the draws of the scene's light take from the tracer: its settings, place and side.
  FrameDrawInputs draw_inputs(const GhostSetups* ghosts, const LensSystem* lens,
                              SelectedGhost selected) const {
    const auto position = light_screen_position(tracer);
    return {selected.path_id, selected.kind, &tracer_settings(tracer), ghosts, lens,
            position[0],      position[1],   light_in_front(tracer)};
  }

  GpuPreviewFrame preview_frame() const { return gpu_preview_frame(r); }

  // While measured, a preview's scene draw is submitted and waited for on its own (its time the
  // draw stage's, its passes' times read back) and recording goes on into a fresh encoder.
  std::expected<void, std::string> measure_scene_draw(
      gpu::CommandEncoder& encoder, Clock::time_point& since,
      const char* next_encoder = "zelvik_engine_worker") {
    if (!timings) return {};
    auto commands = encoder.finish();
    if (!commands) return std::unexpected(commands.error().message);
    queue.submit(*commands);
    stage_done(&FrameTimings::draw, since, true);
    auto passes = gpu_preview_read_profile(r.gpu_preview, device);
    if (!passes) return std::unexpected(passes.error());
    if (*passes) {
      if (!timings->gpu_passes) timings->gpu_passes.emplace();
      *timings->gpu_passes += **passes;
    }
    since = Clock::now();  // the read-back of the pass times belongs to no stage
    encoder = device.create_command_encoder({next_encoder});
    return {};
  }

  // Submits a preview's encoder; when it traced on the GPU, then checks that the output pages
  // held the frame.
  std::expected<void, PreviewError> submit_preview(gpu::CommandEncoder& encoder,
                                                   bool traced_on_gpu) {
    auto commands = encoder.finish();
    if (!commands)
      return std::unexpected(PreviewError{PreviewError::Kind::Failed, commands.error().message});
    queue.submit(*commands);
    commit_starburst_cache(r, encoder);
    if (!traced_on_gpu) return {};
    auto overflow = read_back_gpu_preview(r.gpu_preview, device);
    if (!overflow)
      return std::unexpected(PreviewError{PreviewError::Kind::Failed, overflow.error()});
    if (*overflow)
      return std::unexpected(PreviewError{PreviewError::Kind::Overflow, "output pages overflowed"});
    return {};
  }

  // What the lights of one frame have prepared so far, for the next light of the same scene.
  struct SharedScene {
    const RenderPreset* preset = nullptr;  // the light that prepared it
    GhostSetups ghosts;
    std::optional<GpuTraceScene> trace_scene;  // Standard only, with the last light's place
  };
  // The lights of one frame whose filtered scenes are summed before their image passes run once:
  // one light, or several of one scene whose passes after the dark-pixel filter are linear.
  struct LightGroup {
    std::span<const RenderPreset> lights;
    std::span<const std::size_t> members;  // indices into `lights`, in order
  };

  std::expected<void, std::string> prepare_light(const RenderPreset& preset, SharedScene& shared);
  // The group's image is added into the final target, or with `light_sum` into the light sum
  // target; `first` clears that target first.
  std::expected<void, std::string> encode_group(const LightGroup& group, std::size_t count,
                                                bool first, bool light_sum, SharedScene& shared,
                                                const LightProgressSink& progress);
};

FrameRenderer::FrameRenderer(gpu::Device device, gpu::Queue queue)
    : state_(std::make_unique<State>()) {
  state_->device = std::move(device);
  state_->queue = std::move(queue);
  state_->r = render_pipelines_new(state_->device, state_->queue);
  // The tracer's quality before the first scene sets it.
  state_->tracer.quality = {2, 5, 0.1f, true};
}

FrameRenderer::~FrameRenderer() = default;
FrameRenderer::FrameRenderer(FrameRenderer&&) noexcept = default;
FrameRenderer& FrameRenderer::operator=(FrameRenderer&&) noexcept = default;

gpu::Device& FrameRenderer::device() {
  return state_->device;
}
gpu::Queue& FrameRenderer::queue() {
  return state_->queue;
}
const GhostTracer& FrameRenderer::tracer() const {
  return state_->tracer;
}

std::expected<void, TraceInputError> FrameRenderer::set_scene(std::span<const Element> elements,
                                                              const RenderSettings& settings,
                                                              ScreenLightOrigin origin,
                                                              bool iris_texture_given) {
  State& s = *state_;
  std::expected<void, TraceInputError> ok;
  if (origin == ScreenLightOrigin::Bottom && settings.light_type == LightType::ScreenSpaceLight) {
    RenderSettings turned = settings;
    turned.screen_light.y = 1.0f - turned.screen_light.y;
    ok = set_trace_inputs(s.tracer, elements, turned);
  } else {
    ok = set_trace_inputs(s.tracer, elements, settings);
  }
  if (!ok) return ok;
  s.tracer.iris_texture_given = iris_texture_given;
  s.standard_scene.reset();
  return {};
}

const RenderSettings& FrameRenderer::scene_settings() const {
  return tracer_settings(state_->tracer);
}

std::optional<GhostSetups> FrameRenderer::resolve_ghost_setups(const GhostSetups& setups) {
  // Finding the paths again replaces the tracer's lists: a prepared scene is made again.
  state_->standard_scene.reset();
  return core::resolve_ghost_setups(state_->tracer, setups);
}

std::expected<GhostSetups, std::string> FrameRenderer::expand_ghost_setups(
    const GhostSetups& setups, const std::optional<GhostIdentity>& selected,
    GhostVisibilityFilter filter) const {
  auto expanded = render_ghost_setups(state_->tracer, setups, selected, filter);
  if (!expanded) return std::unexpected(error_message(expanded.error()));
  return std::move(*expanded);
}

std::expected<GhostSetups, std::string> FrameRenderer::set_preset(const RenderPreset& preset,
                                                                  bool iris_texture_given) {
  if (auto ok = set_scene(preset.lens_system.elements, preset.render_settings,
                          ScreenLightOrigin::Top, iris_texture_given);
      !ok) {
    return std::unexpected("invalid trace inputs: " + debug_string(ok.error()));
  }
  // Fresh defaults in place of the baked setups would render ghosts the user never chose.
  if (resolve_ghost_setups(preset.ghost_setups)) {
    return std::unexpected(
        std::string("baked ghost setups are invalid for the current lens system"));
  }
  auto ghosts = expand_ghost_setups(preset.ghost_setups, std::nullopt, GhostVisibilityFilter::None);
  if (!ghosts) return std::unexpected("invalid ghost setups: " + ghosts.error());
  return ghosts;
}

std::expected<void, std::string> FrameRenderer::set_texture(
    InputTexture slot, const std::optional<HostTexture>& image) {
  State& s = *state_;
  switch (slot) {
    case InputTexture::DirtMap:
      return create_dirtmap_texture(s.r, s.device, s.queue, image);
    case InputTexture::Iris:
      return create_iris_texture(s.r, s.device, s.queue, image);
    case InputTexture::Barrel:
      break;
  }
  return create_barrel_texture(s.r, s.device, s.queue, !image, image ? &*image : nullptr);
}

std::expected<void, std::string> FrameRenderer::set_default_barrel_texture() {
  return create_barrel_texture(state_->r, state_->device, state_->queue, true, nullptr);
}

void FrameRenderer::clear_texture(InputTexture slot) {
  clear_input_texture(state_->r, slot_index(slot), state_->device, state_->queue);
}

std::expected<void, std::string> FrameRenderer::set_textures(
    const std::optional<HostTexture>& iris, const std::optional<HostTexture>& dirt_map,
    const std::optional<HostTexture>& barrel) {
  if (auto ok = set_texture(InputTexture::Iris, iris); !ok) return ok;
  if (auto ok = set_texture(InputTexture::DirtMap, dirt_map); !ok) return ok;
  return set_texture(InputTexture::Barrel, barrel);
}

std::expected<std::reference_wrapper<const GhostMeshBatch>, std::string>
FrameRenderer::trace_ghosts(const GhostSetups& ghosts) {
  auto traced = run_ghost_traces(state_->tracer, ghosts, state_->traced);
  if (!traced) return std::unexpected(traced.error());
  return std::cref(state_->traced);
}

std::expected<void, std::string> FrameRenderer::trace_ghosts(const GhostSetups& ghosts,
                                                             GhostMeshBatch& into) {
  auto traced = run_ghost_traces(state_->tracer, ghosts, into);
  if (!traced) return std::unexpected(traced.error());
  return {};
}

std::expected<bool, std::string> FrameRenderer::trace_ghosts(
    const GhostSetups& ghosts, GhostMeshBatch& into, const std::function<bool()>& give_way) {
  return run_ghost_traces_giving_way(state_->tracer, ghosts, into, data_parallel_pool(), give_way);
}

void FrameRenderer::upload_geometry(const GhostMeshBatch& batch) {
  geometry_buffer_upload(state_->r, state_->device, state_->queue, batch);
}

std::size_t FrameRenderer::ghosts_drawn(const FrameRequest& request) {
  State& s = *state_;
  if (request.engine == RenderEngine::Legacy) return s.traced.draw_ranges.size();
  auto scene = prepare_gpu_trace_scene(s.tracer);
  if (!scene || !request.ghosts) return 0;
  const RenderSettings& settings = tracer_settings(s.tracer);
  return collect_gpu_preview_ghosts(
             *scene, *request.ghosts, request.selected,
             request.standard.value_or(gpu_preview_settings(settings.rendering.standard)),
             frame_light_color(settings.light), settings.working_color_space)
      .size();
}

std::expected<RgbHalfImage, FrameError> FrameRenderer::render_frame(const FrameRequest& request) {
  State& s = *state_;
  const auto render_failed = [](std::string message) {
    return std::unexpected(FrameError{FrameError::Kind::Render, std::move(message)});
  };
  auto since = Clock::now();
  const FrameDrawInputs inputs =
      s.draw_inputs(request.ghosts, request.lens_system, request.selected);
  s.stage_done(&FrameTimings::set_up, since, false);
  std::expected<RgbHalfImage, std::string> frame;
  if (request.engine == RenderEngine::Legacy) {
    auto traced = run_ghost_traces(s.tracer, *request.ghosts, s.traced);
    if (!traced) return render_failed(traced.error());
    const GhostMeshBatch copy = s.traced;
    s.stage_done(&FrameTimings::trace, since, false);
    geometry_buffer_upload(s.r, s.device, s.queue, copy);
    frame = read_back_render(s.r, s.device, s.queue, inputs, request.width, request.height);
  } else {
    auto scene = prepare_gpu_trace_scene(s.tracer);
    if (!scene) return std::unexpected(FrameError{FrameError::Kind::Scene, scene.error()});
    s.stage_done(&FrameTimings::trace, since, false);
    const GpuPreviewSettings standard =
        request.standard.value_or(gpu_preview_settings(inputs.render_settings->rendering.standard));
    frame = read_back_render_variant(s.r, s.device, s.queue, inputs, *scene, standard,
                                     request.width, request.height);
  }
  s.stage_done(&FrameTimings::readback, since, false);
  if (!frame) return render_failed(std::move(frame.error()));
  return std::move(*frame);
}

std::expected<RgbHalfImage, std::string> FrameRenderer::render_lights(
    std::span<const RenderPreset> lights, bool iris_texture_given, std::uint32_t width,
    std::uint32_t height, const LightProgressSink& progress) {
  State& s = *state_;
  const bool info = log_enabled(kEngineTarget, LogLevel::Info);
  auto since = Clock::now();
  auto start = Clock::now();
  if (auto ok = resize_frame_targets(s.r, s.device, width, height); !ok)
    return std::unexpected(ok.error());
  if (info) {
    log_info(kEngineTarget, "Final render target resize completed in {:.3f}s",
             seconds_since(start));
  }
  s.stage_done(&FrameTimings::set_up, since, false);
  // Lights that add nothing are left out; the others go in groups of lights whose filtered
  // scenes can be summed, in the order of each group's first light.
  std::vector<std::vector<std::size_t>> groups;
  std::vector<bool> taken(lights.size(), false);
  for (std::size_t i = 0; i < lights.size(); ++i) {
    if (taken[i] || !adds_light(lights[i].render_settings.light)) continue;
    // The group of the first light left: itself and, when its passes after the dark-pixel
    // filter are linear, every later light of its scene and light blur (the sum's order does
    // not matter).
    std::vector<std::size_t>& members = groups.emplace_back(1, i);
    if (!summable_image_passes(lights[i].render_settings.image)) continue;
    for (std::size_t j = i + 1; j < lights.size(); ++j) {
      if (taken[j] || !same_scene(lights[i], lights[j]) ||
          lights[i].render_settings.light.blur != lights[j].render_settings.light.blur) {
        continue;
      }
      taken[j] = true;
      if (adds_light(lights[j].render_settings.light)) members.push_back(j);
    }
  }
  // The images of several lights are summed in float and the sum added into the final target
  // once.
  std::size_t lit = 0;
  for (const auto& members : groups) lit += members.size();
  const bool light_sum = lit > 1;
  State::SharedScene shared;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Each light sets the scene of its own preset; the image flag is the request's.
    s.tracer.iris_texture_given = iris_texture_given;
    const State::LightGroup group{lights, groups[g]};
    if (auto ok = s.encode_group(group, lights.size(), g == 0, light_sum, shared, progress); !ok) {
      return std::unexpected(ok.error());
    }
  }
  since = Clock::now();
  gpu::CommandEncoder encoder =
      s.device.create_command_encoder({"zelvik_final_render_readback_encoder"});
  if (groups.empty() || light_sum) record_final_clear(s.r, encoder);
  if (light_sum) record_light_sum_to_final(s.r, s.device, encoder);
  start = Clock::now();
  auto image = read_back_texture(s.device, s.queue, encoder, s.r.final_target.texture, width,
                                 height, ReadbackUse::Final);
  if (!image) return std::unexpected(image.error());
  if (info) {
    log_info(kEngineTarget, "Final render readback completed in {:.3f}s", seconds_since(start));
  }
  s.stage_done(&FrameTimings::readback, since, false);
  return image;
}

std::expected<void, std::string> FrameRenderer::State::prepare_light(const RenderPreset& preset,
                                                                     SharedScene& shared) {
  const RenderSettings& settings = preset.render_settings;
  if (shared.preset && same_scene(*shared.preset, preset)) {
    // Only the light moved: the lens, its paths and the ghost list stay as they are.
    if (auto ok = validate_render_settings(settings); !ok) {
      return std::unexpected("invalid trace inputs: " + debug_string(TraceInputError{ok.error()}));
    }
    tracer.render_settings = settings;
  } else {
    shared = {};
    if (auto ok = set_trace_inputs(tracer, preset.lens_system.elements, settings); !ok) {
      return std::unexpected("invalid trace inputs: " + debug_string(ok.error()));
    }
    if (core::resolve_ghost_setups(tracer, preset.ghost_setups)) {
      return std::unexpected(
          std::string("baked ghost setups are invalid for the current lens system"));
    }
    auto ghosts =
        render_ghost_setups(tracer, preset.ghost_setups, std::nullopt, GhostVisibilityFilter::None);
    if (!ghosts) return std::unexpected("invalid ghost setups: " + error_message(ghosts.error()));
    shared.ghosts = std::move(*ghosts);
  }
  shared.preset = &preset;
  standard_scene.reset();
  if (settings.rendering.engine != RenderEngine::Standard) return {};
  if (!shared.trace_scene) {
    auto scene = prepare_gpu_trace_scene(tracer);
    if (!scene) return std::unexpected(scene.error());
    shared.trace_scene = std::move(*scene);
    return {};
  }
  const auto light = light_position(tracer);
  if (!light) return std::unexpected(light.error());
  shared.trace_scene->light_position[0] = light->x;
  shared.trace_scene->light_position[1] = light->y;
  shared.trace_scene->light_position[2] = light->z;
  return {};
}

std::expected<void, std::string> FrameRenderer::State::encode_group(
    const LightGroup& group, std::size_t count, bool first, bool light_sum, SharedScene& shared,
    const LightProgressSink& progress) {
  std::vector<StarburstGlowInputs> effects;
  effects.reserve(group.members.size());
  // With the dark-pixel filter, each light's scene is drawn and filtered on its own and the
  // filtered scenes are summed in the filter's target; without it the lights' ghosts add into
  // one scene.
  const ImageSettings& group_image = group.lights[group.members.front()].render_settings.image;
  const bool filter_each = group.members.size() > 1 && filters_dark_pixels(group_image);
  gpu::CommandEncoder encoder = device.create_command_encoder({"zelvik_ofx_light_encoder"});
  if (first && light_sum) {
    if (auto ok = record_light_sum_clear(r, device, encoder); !ok) return ok;
  } else if (first) {
    record_final_clear(r, encoder);
  }
  // The output's image into the frame.
  const auto add_output = [&]() -> std::expected<void, std::string> {
    if (light_sum) return record_light_sum_composite(r, device, encoder);
    record_rgb_composite_pass(r, device, encoder);
    return {};
  };
  // Without the diffraction filter the passes after the ghost draw read only the output's window
  // of the scene and, for the dark-pixel filter, the ring of pixels round it: the ghosts are
  // drawn there alone, and the padding's pixels beyond (a seventh of the scene) are left out.
  std::optional<PixelWindow> read_window;
  if (!group_image.diffraction_filter) {
    const FrameGeometry& f = r.frame;
    const std::uint32_t x = f.margin_x > 0 ? f.margin_x - 1 : 0;
    const std::uint32_t y = f.margin_y > 0 ? f.margin_y - 1 : 0;
    read_window = PixelWindow{x, y, std::min(f.output_width + 2, f.padded_width - x),
                              std::min(f.output_height + 2, f.padded_height - y)};
  }
  auto since = Clock::now();
  for (std::size_t m = 0; m < group.members.size(); ++m) {
    const std::size_t index = group.members[m];
    const RenderPreset& preset = group.lights[index];
    const auto report = [&](LightStep step, double seconds, const GhostMeshBatch* mesh = nullptr) {
      if (progress) progress({index, count, step, seconds, mesh});
    };
    report(LightStep::Started, 0.0);
    const RenderSettings& settings = preset.render_settings;
    const auto color = frame_light_color(settings.light);
    const WorkingColorSpace space = settings.working_color_space;
    const auto light_start = Clock::now();
    if (auto ok = prepare_light(preset, shared); !ok) return ok;
    const GhostSetups& ghosts = shared.ghosts;

    if (settings.rendering.engine == RenderEngine::Legacy) {
      auto run = run_ghost_traces(tracer, ghosts, traced);
      if (!run) return std::unexpected(run.error());
      report(LightStep::Traced, 0.0, &traced);
      stage_done(&FrameTimings::trace, since, false);
      geometry_buffer_upload(r, device, queue, traced);
      update_ghost_draw_uniforms(r, queue, settings, preset.lens_system.elements);
      // Unfiltered, the group's lights share the reduced targets too: they are cleared for the
      // first light and added onto the scene once, after the last.
      const bool last_light = m + 1 == group.members.size();
      record_ghost_draw_pass(r, queue, encoder, ghosts, 0, kNoSelection, color, space,
                             filter_each || m == 0,
                             {filter_each || m == 0, filter_each || last_light, read_window});
    } else {
      stage_done(&FrameTimings::trace, since, false);
      // The GPU tracer reads the sensor extents these uniforms set, so they go first.
      update_ghost_draw_uniforms(r, queue, settings, preset.lens_system.elements);
      // Unfiltered, the lights after the first of a group add into the scene of those before.
      GpuPreviewGhostRange range;
      range.clear_target = filter_each || m == 0;
      if (auto ok = record_gpu_preview(
              r.gpu_preview, device, queue, encoder, r.scene_target.view, *shared.trace_scene,
              ghosts, {}, preview_frame(), gpu_preview_settings(settings.rendering.standard),
              iris_settings_record(preset.lens_system.elements), r, color, space, range);
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    // A light behind the lens gets neither starburst nor glow.
    const FrameEffects light_effects =
        prepare_frame_effects(settings, preset.lens_system.elements, light_in_front(tracer));
    const auto position = light_screen_position(tracer);
    effects.push_back({light_effects.starburst, light_effects.glow, color, settings.light.blur,
                       position[0], position[1]});
    if (filter_each) {
      if (auto ok = record_dark_pixel_filter_sum(r.image_passes, r.dark_pixel_target, device,
                                                 encoder, r.scene_target,
                                                 group_image.dark_pixel_filter_strength, m == 0);
          !ok) {
        return ok;
      }
    }
    report(LightStep::SceneEncoded, seconds_since(light_start));
    const bool last = m + 1 == group.members.size();
    if (!timings && !last) {
      // Queue writes land before the next submission: each light's scene draw is submitted
      // before the next light writes its uniforms.
      const auto submit_start = Clock::now();
      auto commands = encoder.finish();
      if (!commands) return std::unexpected(commands.error().message);
      queue.submit(*commands);
      report(LightStep::Submitted, seconds_since(submit_start));
      encoder = device.create_command_encoder({"zelvik_ofx_light_encoder"});
    }
    // Measured apart: the scene draw runs on its own before the post-processing is recorded.
    if (auto ok = measure_scene_draw(encoder, since, "zelvik_ofx_light_encoder"); !ok) return ok;
  }

  // The image passes once for the group's summed scene; every light's starburst and glow onto
  // it, then the light blur, which the lights of a group share, over all of it.
  const std::size_t last = group.members.back();
  const RenderPreset& preset = group.lights[last];
  const RenderSettings& settings = preset.render_settings;
  const auto post_start = Clock::now();
  write_post_process_image_settings(r, queue, settings.image, settings.working_color_space);
  ImageSettings filters = settings.image;
  if (filter_each) {
    // The lights' filtered scenes, summed, are the scene the image passes read.
    encoder.copy_texture_to_texture({r.dark_pixel_target.texture}, {r.scene_target.texture},
                                    {r.scene_target.width, r.scene_target.height, 1});
    filters.dark_pixel_filter_enabled = false;
  }
  if (auto ok = record_scene_filters(r, device, encoder, filters); !ok) return ok;
  record_post_process_pass(r, encoder);
  // Unblurred, the first light's starburst and glow go onto the cropped scene and each further
  // light's onto a cleared output of its own, added into the frame apart: every half-float sum
  // then holds as few terms as a frame of lights drawn one by one.
  const std::size_t together = settings.light.blur ? effects.size() : 1;
  for (std::size_t k = 0; k < together; ++k) {
    effects[k].light_blur.reset();
    if (auto ok = record_starburst_and_glow(r, device, encoder, effects[k]); !ok) return ok;
  }
  if (settings.light.blur) {
    StarburstGlowInputs blur = effects.back();
    blur.starburst.enabled = false;
    blur.glow.enabled = false;
    blur.light_blur = settings.light.blur;
    if (auto ok = record_starburst_and_glow(r, device, encoder, blur); !ok) return ok;
  }
  if (auto ok = add_output(); !ok) return ok;
  for (std::size_t k = together; k < effects.size(); ++k) {
    StarburstGlowInputs& light = effects[k];
    if (!light.starburst.enabled && !light.glow.enabled) continue;
    light.light_blur.reset();
    record_output_clear(r, encoder);
    if (auto ok = record_starburst_and_glow(r, device, encoder, light); !ok) return ok;
    if (auto ok = add_output(); !ok) return ok;
  }
  if (progress) progress({last, count, LightStep::PostEncoded, seconds_since(post_start), nullptr});
  const auto submit_start = Clock::now();
  auto commands = encoder.finish();
  if (!commands) return std::unexpected(commands.error().message);
  queue.submit(*commands);
  commit_starburst_cache(r, encoder);
  if (progress) progress({last, count, LightStep::Submitted, seconds_since(submit_start), nullptr});
  stage_done(&FrameTimings::post_process, since, true);
  return {};
}

std::expected<void, std::string> FrameRenderer::resize(std::uint32_t width, std::uint32_t height) {
  return resize_frame_targets(state_->r, state_->device, std::max(width, 1u), std::max(height, 1u));
}

const gpu::Texture& FrameRenderer::output_texture() const {
  return state_->r.output_target.texture;
}
const gpu::TextureView& FrameRenderer::output_view() const {
  return state_->r.output_target.view;
}
std::array<std::uint32_t, 2> FrameRenderer::output_size() const {
  return {state_->r.frame.output_width, state_->r.frame.output_height};
}

std::optional<std::array<std::uint32_t, 2>> FrameRenderer::padded_size(std::uint32_t width,
                                                                       std::uint32_t height) const {
  auto geometry = frame_geometry(std::max(width, 1u), std::max(height, 1u), state_->r.scene_padding,
                                 state_->device.limits().max_texture_dimension_2d);
  if (!geometry) return std::nullopt;
  return std::array{geometry->padded_width, geometry->padded_height};
}

bool FrameRenderer::prepare_standard_scene() {
  if (state_->standard_scene) return true;
  auto scene = prepare_gpu_trace_scene(state_->tracer);
  if (!scene) {
    state_->standard_scene.reset();
    return false;
  }
  state_->standard_scene = std::move(*scene);
  return true;
}

std::expected<void, PreviewError> FrameRenderer::render_progressive_preview(
    const PreviewRequest& request, const std::function<bool(bool last)>& batch_done) {
  State& s = *state_;
  const auto failed = [](PreviewError::Kind kind, std::string message) {
    return std::unexpected(PreviewError{kind, std::move(message)});
  };
  if (!s.standard_scene)
    return failed(PreviewError::Kind::Unavailable, "no Standard scene prepared");
  const GpuTraceScene& scene = *s.standard_scene;
  const RenderSettings& rs = tracer_settings(s.tracer);
  const FrameDrawInputs inputs = s.draw_inputs(request.ghosts, nullptr, {});
  const GpuPreviewSettings& settings = request.standard;
  const auto color = frame_light_color(rs.light);
  const std::size_t ghosts = collect_gpu_preview_ghosts(scene, *request.ghosts, request.selected,
                                                        settings, color, rs.working_color_space)
                                 .size();
  const std::size_t batch = std::min<std::size_t>(
      std::max<std::size_t>(settings.ghost_batch_size, 1), std::max<std::size_t>(ghosts, 1));
  const std::size_t batches = ghosts == 0 ? 1 : (ghosts + batch - 1) / batch;
  const FrameEffects effects = prepare_frame_effects(rs, request.elements, inputs.light_in_front);
  for (std::size_t b = 0; b < batches; ++b) {
    auto since = Clock::now();
    gpu::CommandEncoder encoder =
        s.device.create_command_encoder({"zelvik_engine_worker_progressive"});
    update_ghost_draw_uniforms(s.r, s.queue, rs, request.elements);
    if (auto ok =
            record_gpu_preview(s.r.gpu_preview, s.device, s.queue, encoder, s.r.scene_target.view,
                               scene, *request.ghosts, request.selected, s.preview_frame(),
                               settings, iris_settings_record(request.elements), s.r, color,
                               rs.working_color_space, {b * batch, batch, b == 0});
        !ok) {
      return failed(PreviewError::Kind::Failed, ok.error());
    }
    if (auto ok = s.measure_scene_draw(encoder, since); !ok)
      return failed(PreviewError::Kind::Failed, ok.error());
    write_post_process_image_settings(s.r, s.queue, rs.image, rs.working_color_space);
    if (auto ok = run_post_process_chain(s.r, s.device, encoder, inputs, effects); !ok) {
      return failed(PreviewError::Kind::Failed, ok.error());
    }
    if (auto ok = s.submit_preview(encoder, ghosts > 0); !ok) return ok;
    s.stage_done(&FrameTimings::post_process, since, true);
    const bool last = b + 1 == batches;
    if (!batch_done(last) || last) return {};
  }
  return {};
}

std::expected<void, PreviewError> FrameRenderer::render_settled_preview(
    const PreviewRequest& request, RenderEngine engine, bool post_only) {
  State& s = *state_;
  const auto failed = [](PreviewError::Kind kind, std::string message) {
    return std::unexpected(PreviewError{kind, std::move(message)});
  };
  auto since = Clock::now();
  gpu::CommandEncoder encoder = s.device.create_command_encoder({"zelvik_engine_worker"});
  const RenderSettings& rs = tracer_settings(s.tracer);
  const FrameDrawInputs inputs = s.draw_inputs(request.ghosts, nullptr, {});
  const FrameEffects effects = prepare_frame_effects(rs, request.elements, inputs.light_in_front);
  const auto color = frame_light_color(rs.light);
  write_post_process_image_settings(s.r, s.queue, rs.image, rs.working_color_space);
  bool traced_on_gpu = false;
  if (post_only) {
    // The filtered scene of the last draw is still in place: only the image passes run again.
    record_post_process_pass(s.r, encoder);
    const StarburstGlowInputs light{effects.starburst, effects.glow,   color,
                                    rs.light.blur,     inputs.light_x, inputs.light_y};
    if (auto ok = record_starburst_and_glow(s.r, s.device, encoder, light); !ok) {
      return failed(PreviewError::Kind::Failed, ok.error());
    }
  } else {
    update_ghost_draw_uniforms(s.r, s.queue, rs, request.elements);
    if (engine == RenderEngine::Legacy) {
      record_ghost_draw_pass(s.r, s.queue, encoder, *request.ghosts, request.selected.path_id,
                             request.selected.kind, color, rs.working_color_space);
    } else {
      // A quick preview of the same scene has prepared it already.
      if (!prepare_standard_scene()) {
        return failed(PreviewError::Kind::Unavailable, "the lens cannot be traced on the GPU");
      }
      const GpuTraceScene& scene = *s.standard_scene;
      if (auto ok = record_gpu_preview(
              s.r.gpu_preview, s.device, s.queue, encoder, s.r.scene_target.view, scene,
              *request.ghosts, request.selected, s.preview_frame(), request.standard,
              iris_settings_record(request.elements), s.r, color, rs.working_color_space);
          !ok) {
        return failed(PreviewError::Kind::Failed, ok.error());
      }
      traced_on_gpu = !collect_gpu_preview_ghosts(scene, *request.ghosts, request.selected,
                                                  request.standard, color, rs.working_color_space)
                           .empty();
    }
    if (auto ok = s.measure_scene_draw(encoder, since); !ok)
      return failed(PreviewError::Kind::Failed, ok.error());
    if (auto ok = run_post_process_chain(s.r, s.device, encoder, inputs, effects); !ok) {
      return failed(PreviewError::Kind::Failed, ok.error());
    }
  }
  auto submitted = s.submit_preview(encoder, traced_on_gpu);
  s.stage_done(&FrameTimings::post_process, since, true);
  return submitted;
}

std::expected<bool, std::string> FrameRenderer::prepare_starburst(
    std::span<const Element> elements) {
  State& s = *state_;
  const RenderSettings& rs = tracer_settings(s.tracer);
  const FrameEffects effects = prepare_frame_effects(rs, elements, light_in_front(s.tracer));
  if (!effects.starburst.enabled) return false;
  gpu::CommandEncoder encoder = s.device.create_command_encoder({"zelvik_starburst_prepare"});
  // Of black light and no glow: the composite adds nothing to the output.
  StarburstGlowInputs light;
  light.starburst = effects.starburst;
  light.glow.enabled = false;
  if (auto ok = record_starburst_and_glow(s.r, s.device, encoder, light); !ok)
    return std::unexpected(ok.error());
  auto commands = encoder.finish();
  if (!commands) return std::unexpected(commands.error().message);
  s.queue.submit(*commands);
  commit_starburst_cache(s.r, encoder);
  return true;
}

void warm_standard_frame(const RenderPreset& preset, bool iris_texture_given, std::uint32_t width,
                         std::uint32_t height) {
  const RenderSettings& settings = preset.render_settings;
  if (settings.rendering.engine != RenderEngine::Standard) return;
  // As set_preset: the same tracer quality before the scene sets it, the same ghost list.
  GhostTracer tracer;
  tracer.quality = {2, 5, 0.1f, true};
  if (!set_trace_inputs(tracer, preset.lens_system.elements, settings)) return;
  tracer.iris_texture_given = iris_texture_given;
  if (core::resolve_ghost_setups(tracer, preset.ghost_setups)) return;
  auto ghosts =
      render_ghost_setups(tracer, preset.ghost_setups, std::nullopt, GhostVisibilityFilter::None);
  if (!ghosts) return;
  // As render_frame: its trace scene, ghost list and band factors.
  const auto scene = prepare_gpu_trace_scene(tracer);
  if (!scene) return;
  const RenderSettings& traced = tracer_settings(tracer);
  const auto all = collect_gpu_preview_ghosts(
      *scene, *ghosts, {}, gpu_preview_settings(traced.rendering.standard),
      frame_light_color(traced.light), traced.working_color_space);
  // As the frame's trace: its band factors, and which of its ghosts are traced at finer samples,
  // judged at its view (the factors' view does not depend on the frame's pixels).
  const auto frame = gpu_preview_frame_for(traced, width, height);
  if (!frame) return;
  gpu_preview_band_factors(*scene, all, *frame);
  if (width == 0 || height == 0) return;
  gpu_preview_band_splits(*scene, all, *frame);
}

void FrameRenderer::measure_stages(FrameTimings* timings) {
  State& s = *state_;
  const bool was_on = s.timings != nullptr;
  s.timings = timings;
  if (!timings) {
    if (was_on) gpu_preview_profile_off(s.r.gpu_preview);
    return;
  }
  if (auto on = gpu_preview_profile_on(s.r.gpu_preview, s.device); !on) {
    log_warn(kEngineTarget, "GPU pass times are not measured: {}", on.error());
  }
}

}  // namespace zelvik::core

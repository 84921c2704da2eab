// Times a Standard and a Legacy render of the built-in preset at 1280x720 on the first GPU
// adapter and prints both side by side. Each engine renders once to warm up, then `runs` times.
//
//   zelvik_engines_bench [runs] [standard|legacy]   (both engines when none is named)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/readback.hpp"
#include "core/sim/fatal.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "platform/gpu/instance.hpp"

namespace {

using namespace zelvik;
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

// Returns the mean wall time of one call. `runs` must be at least 1 because it divides the total,
// which main ensures. With 3 runs, `render` is called four times, and 60 ms over the last three
// gives 20.
template <typename F>
double milliseconds_per_run(int runs, F&& render) {
  // Outside the clock, so work that only a first render does is not counted.
  render();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) render();
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / runs;
}

// Returns the process exit code. Each failure prints its message and then yields 1 through the
// comma operator.
int run(int runs, std::string_view only) {
  const auto builtin = assets::builtin_preset_container();
  auto preset =
      core::read_preset_container(std::vector<std::uint8_t>(builtin.begin(), builtin.end()));
  if (!preset) return std::fputs("built-in preset unreadable\n", stderr), 1;
  core::RenderSettings settings = preset->render_settings;
  core::GhostTracer tracer;
  if (!core::set_trace_inputs(tracer, preset->lens_system.elements, settings)) {
    return std::fputs("built-in preset rejected\n", stderr), 1;
  }
  core::GhostSetups stored = preset->ghost_setups;
  // When resolving gives nothing, the setups stay as the preset stores them.
  if (auto resolved = core::resolve_ghost_setups(tracer, stored)) stored = *resolved;
  const core::GhostSetups setups =
      core::expand_ghost_setups(stored, std::nullopt, core::GhostVisibilityFilter::None);

  auto instance = gpu::Instance::create();
  if (!instance) return std::fputs("no Vulkan instance\n", stderr), 1;
  auto adapters = instance->enumerate_adapters();
  if (adapters.empty()) return std::fputs("no Vulkan 1.3 adapter\n", stderr), 1;
  gpu::Limits limits = gpu::Limits::defaults();
  // Raised from the default to what the adapter offers, since the largest buffer bounds how many
  // vertices and indices a geometry chunk may hold.
  limits.max_buffer_size = adapters.front().limits().max_buffer_size;
  auto device = adapters.front().request_device({"zelvik_bench_device", limits});
  if (!device) return std::fputs("no device\n", stderr), 1;
  gpu::Queue queue = device->queue();
  core::RenderPipelines renderer = core::render_pipelines_new(*device, queue);
  (void)core::create_iris_texture(renderer, *device, queue, std::nullopt);
  (void)core::create_dirtmap_texture(renderer, *device, queue, std::nullopt);
  (void)core::create_barrel_texture(renderer, *device, queue, true, nullptr);

  const auto light = core::light_screen_position(tracer);
  core::FrameDrawInputs inputs;
  // `inputs` holds pointers to these locals and into `preset`, so they must all outlive both timed
  // renders below.
  inputs.render_settings = &settings;
  inputs.ghost_setups = &setups;
  inputs.lens_system = &preset->lens_system;
  inputs.light_x = light[0];
  inputs.light_y = light[1];
  inputs.light_in_front = core::light_in_front(tracer);

  // Shared by both lambdas and never reset: one failed run, the warm-up included, discards all
  // timings.
  bool failed = false;
  const bool standard_on = only.empty() || only == "standard";
  const bool legacy_on = only.empty() || only == "legacy";
  const double standard = !standard_on ? 0.0 : milliseconds_per_run(runs, [&] {
    // Preparing the scene is inside the timed call, so its cost counts in every Standard run, as
    // does the readback.
    auto scene = core::prepare_gpu_trace_scene(tracer);
    if (!scene) {
      failed = true;
      return;
    }
    // `|=` does not short-circuit, so the render still runs after an earlier failure.
    failed |= !core::read_back_render_variant(
        renderer, *device, queue, inputs, *scene,
        core::gpu_preview_settings(settings.rendering.standard), kWidth, kHeight);
  });
  const double legacy = !legacy_on ? 0.0 : milliseconds_per_run(runs, [&] {
    // A fresh batch each run: tracing the meshes, uploading them, drawing and reading back all
    // count towards the Legacy time.
    core::GhostMeshBatch batch;
    if (!core::run_ghost_traces(tracer, setups, batch)) {
      failed = true;
      return;
    }
    // Must come before the readback, whose Legacy draw takes the ghosts of the last upload.
    core::geometry_buffer_upload(renderer, *device, queue, batch);
    failed |= !core::read_back_render(renderer, *device, queue, inputs, kWidth, kHeight);
  });
  // Checked before anything is printed, because a failed run returns early and would make the mean
  // too short.
  if (failed) return std::fputs("a render failed\n", stderr), 1;
  std::printf("built-in preset, %ux%u, %d runs each\n", kWidth, kHeight, runs);
  std::printf("%-10s %12s\n", "engine", "ms / frame");
  if (standard_on) std::printf("%-10s %12.1f\n", "Standard", standard);
  if (legacy_on) std::printf("%-10s %12.1f\n", "Legacy", legacy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-5" all become 1 run; without
  // an argument it is 3.
  const int runs = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 3;
  try {
    return run(runs, argc > 2 ? std::string_view(argv[2]) : std::string_view());
  } catch (const core::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

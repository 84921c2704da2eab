// Times one Legacy frame of the built-in preset stage by stage on the first GPU adapter (the
// software driver on a machine without a GPU): device, renderer set-up, input textures, CPU
// trace, geometry upload, ghost draw, post-process and readback, each waited for on its own.
// Also prints what the ghost draw has to do: ghosts, draws, triangles and the covered area.
//
//   zelvik_legacy_frame_bench [--size WxH] [--frames N] [--ghost-table]
//
// Run it as the small machine would: LP_NUM_THREADS=2 ZELVIK_POOL_THREADS=2 taskset -c 0,1.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/resource.h>

#include <fmt/format.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/bench/draw_load.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/post_process.hpp"
#include "core/render/readback.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/lens/validation.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/util/heap.hpp"
#include "platform/gpu/instance.hpp"

namespace {

using namespace zelvik;
using Clock = std::chrono::steady_clock;
using bench::draw_load;
using bench::DrawLoad;

// Ends the process with exit code 1, so callers use a result straight after testing it, without an
// else branch.
[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "zelvik_legacy_frame_bench: {}\n", what);
  std::exit(1);
}

// Adds user and system time, whole seconds and microseconds apart: 2 s + 1 s and 300000 us +
// 400000 us give 3.7. With several threads busy this can grow faster than wall time.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Wall time and the process's CPU time (all threads) of one stage; on a busy machine the CPU
// time says more about the work than the wall time does.
struct Lap {
  double wall = 0.0;
  double cpu = 0.0;
};

// Each lap runs from the previous one, or from construction, to now. Laps therefore leave no gaps,
// and whatever happens between two calls is charged to the later one.
class Stopwatch {
 public:
  Lap lap() {
    const auto now = Clock::now();
    const double cpu = cpu_seconds();
    const Lap lap{std::chrono::duration<double>(now - since_).count(), cpu - cpu_since_};
    since_ = now;
    cpu_since_ = cpu;
    return lap;
  }

 private:
  Clock::time_point since_ = Clock::now();
  double cpu_since_ = cpu_seconds();
};

// Finishes, submits and blocks until the device is done, so that the next lap includes the GPU's
// work and not only the cost of handing it over.
void submit_and_wait(gpu::Device& device, gpu::Queue& queue, gpu::CommandEncoder& encoder) {
  auto commands = encoder.finish();
  if (!commands) fail(commands.error().message);
  queue.submit(*commands);
  device.poll(gpu::PollType::Wait);
}

}  // namespace

// Lets a Lap be passed straight to fmt::print: 1.5 s of wall time and 2.25 s of CPU time come out
// as "1.500s (cpu 2.250s)".
template <>
struct fmt::formatter<Lap> : fmt::formatter<std::string_view> {
  auto format(Lap lap, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{:.3f}s (cpu {:.3f}s)", lap.wall, lap.cpu);
  }
};

int main(int argc, char** argv) {
  core::keep_freed_memory_for_reuse();
  std::uint32_t width = 1280, height = 720;
  int frames = 2;
  bool ghost_table = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // An option that takes a value matches only when another argument follows, so a trailing
    // --size or --frames ends up in the unknown-argument branch.
    if (a == "--size" && i + 1 < argc) {
      // Both numbers must be read: "1920" alone converts one value and fails, and "0x720" converts
      // two but is refused for its zero width.
      if (std::sscanf(argv[++i], "%ux%u", &width, &height) != 2 || width == 0 || height == 0) {
        fail("--size needs WxH");
      }
    } else if (a == "--ghost-table") {
      ghost_table = true;
    } else if (a == "--frames" && i + 1 < argc) {
      // Text that is not a number reads as 0 and is raised to 1 frame; 500 is lowered to 100.
      frames = std::clamp(std::atoi(argv[++i]), 1, 100);
    } else {
      fail(fmt::format("unknown argument {}", a));
    }
  }

  // Both watches start here. The first is read only at the very end, so its lap spans everything
  // after the argument parsing, printing included.
  Stopwatch total, watch;
  const auto container = assets::builtin_preset_container();
  auto preset =
      core::read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  if (!preset) fail(core::preset_error_display(preset.error()));
  const core::RenderSettings& settings = preset->render_settings;
  core::GhostTracer tracer;
  // The tracer gets its lens elements and settings before the ghost setups are resolved against
  // it.
  if (auto ok = core::set_trace_inputs(tracer, preset->lens_system.elements, settings); !ok) {
    fail(core::debug_string(ok.error()));
  }
  // The test is the other way round from its neighbours: here a true result is the failure.
  if (core::resolve_ghost_setups(tracer, preset->ghost_setups))
    fail("baked ghost setups are invalid");
  const core::GhostSetups setups = core::expand_ghost_setups(preset->ghost_setups, std::nullopt,
                                                             core::GhostVisibilityFilter::None);
  const Lap preset_s = watch.lap();

  auto instance = gpu::Instance::create();
  if (!instance) fail(instance.error().message);
  auto adapters = instance->enumerate_adapters();
  if (adapters.empty()) fail("no Vulkan 1.3 adapter");
  gpu::Limits limits = gpu::Limits::defaults();
  // The default limits are raised to what the adapter reports, up to a cap: an adapter offering
  // 32768 gets 16384, one offering 8192 keeps 8192. The request thus stays within the adapter's
  // own figures for both limits.
  limits.max_texture_dimension_2d =
      std::min<std::uint32_t>(adapters.front().limits().max_texture_dimension_2d, 16384);
  limits.max_buffer_size =
      std::min<std::uint64_t>(adapters.front().limits().max_buffer_size, 1ull << 30);
  auto device = adapters.front().request_device({"zelvik_legacy_frame_bench", limits});
  if (!device) fail(device.error().message);
  gpu::Queue queue = device->queue();
  const Lap device_s = watch.lap();

  core::RenderPipelines r = core::render_pipelines_new(*device, queue);
  // Waits for work queued during the renderer's set-up, which would otherwise run on into the
  // textures lap.
  device->poll(gpu::PollType::Wait);
  const Lap pipelines_s = watch.lap();

  // The braced list is evaluated in full, left to right, before the loop looks at the first
  // result, so all three textures are attempted even when the first one fails.
  for (auto ok : {core::create_iris_texture(r, *device, queue, std::nullopt),
                  core::create_dirtmap_texture(r, *device, queue, std::nullopt),
                  core::create_barrel_texture(r, *device, queue, true, nullptr)}) {
    if (!ok) fail(ok.error());
  }
  if (auto ok = core::resize_frame_targets(r, *device, width, height); !ok) fail(ok.error());
  device->poll(gpu::PollType::Wait);
  const Lap textures_s = watch.lap();

  fmt::print("adapter {}, {}x{}, padded scene {}x{}\n", adapters.front().info().name, width, height,
             r.scene_target.width, r.scene_target.height);
  fmt::print("set-up: preset {}, device {}, renderer {}, textures and targets {}\n", preset_s,
             device_s, pipelines_s, textures_s);

  const auto color = core::frame_light_color(settings.light);
  core::GhostMeshBatch batch;
  for (int frame = 0; frame < frames; ++frame) {
    // Discards the time since the last lap, which went into printing and, after the first frame,
    // the load statistics, so that the trace lap holds the trace alone.
    watch.lap();
    if (auto ok = core::run_ghost_traces(tracer, setups, batch); !ok) fail(ok.error());
    const Lap trace_s = watch.lap();

    // Needs the batch the trace has just filled. The wait below puts the queued uploads into this
    // lap instead of the ghost draw's.
    core::geometry_buffer_upload(r, *device, queue, batch);
    core::update_ghost_draw_uniforms(r, queue, settings, preset->lens_system.elements);
    core::write_post_process_image_settings(r, queue, settings.image, settings.working_color_space);
    device->poll(gpu::PollType::Wait);
    const Lap upload_s = watch.lap();

    gpu::CommandEncoder draw = device->create_command_encoder({"bench_draw"});
    core::record_ghost_draw_pass(r, queue, draw, setups, 0, core::kNoSelection, color,
                                 settings.working_color_space);
    // Taken before submission, so this lap is the CPU cost of recording. Finishing the encoder
    // happens in submit_and_wait and counts towards the ghost draw.
    const Lap record_s = watch.lap();
    submit_and_wait(*device, queue, draw);
    const Lap draw_s = watch.lap();

    // Unlike the ghost draw, recording and execution share one lap here.
    gpu::CommandEncoder post = device->create_command_encoder({"bench_post"});
    core::record_post_process_pass(r, post);
    submit_and_wait(*device, queue, post);
    const Lap post_s = watch.lap();

    gpu::CommandEncoder read = device->create_command_encoder({"bench_readback"});
    // The readback is handed the queue and the encoder itself, so no submit_and_wait follows. The
    // image is only checked for an error.
    auto image = core::read_back_texture(*device, queue, read, r.output_target.texture, width,
                                         height, core::ReadbackUse::Raw);
    if (!image) fail(image.error());
    const Lap readback_s = watch.lap();

    // Runs once, after all laps of the first frame are taken, so its cost appears in no stage,
    // only in the total.
    if (frame == 0) {
      // Index 0 and the full index count cover the whole batch; the table below repeats the
      // measurement over each ghost's own index range.
      const DrawLoad load = draw_load(batch, r, 0, batch.indices.size());
      if (ghost_table) {
        for (const core::GhostDrawRange& g : batch.draw_ranges) {
          const DrawLoad l = draw_load(batch, r, g.first_index, g.index_count);
          fmt::print(
              "  ghost {:3} kind {} iris {}: {:6} triangles, {:6} off screen, {:6} tiny, {:5} far "
              "({:7.2f} Mpx), {:7.2f} Mpx, spread {:.1f} px\n",
              g.path_id, g.kind, g.iris_crossings, l.triangles, l.outside, l.tiny, l.huge,
              l.huge_pixels * 1e-6, l.pixels * 1e-6, l.max_spread);
        }
      }
      std::size_t draws = 0;
      // A record can hold both kinds of range, and each range counts as a draw: 3 instanced and 2
      // sharp ranges add 5.
      for (const auto& record : r.ghost_draw_records)
        draws += record.instanced_ranges.size() + record.sharp_ranges.size();
      fmt::print(
          "ghost draw: {} ghosts, {} draws, {} vertices, {} triangles ({} off screen, {} under one "
          "pixel, {} reaching beyond ten widths with {:.1f} Mpx), {} instances, {:.1f} Mpx "
          "covered per instance\n",
          batch.draw_ranges.size(), draws, batch.vertices.size(), load.triangles, load.outside,
          load.tiny, load.huge, load.huge_pixels * 1e-6, r.instance_count, load.pixels * 1e-6);
    }
    fmt::print(
        "frame {}: trace {}, upload {}, record {}, ghost draw {}, post-process {}, "
        "readback {}\n",
        frame + 1, trace_s, upload_s, record_s, draw_s, post_s, readback_s);
  }
  fmt::print("total {}\n", total.lap());
  return 0;
}

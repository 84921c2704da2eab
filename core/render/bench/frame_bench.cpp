// Times whole frames of the built-in preset in both renderers, stage by stage, on the first GPU
// adapter (the software driver on a machine without a GPU), and prints what each frame drew:
// triangles, splats and the fragments (the software driver offers no pipeline statistics): for
// the Legacy mesh the covered area of the padded scene times the instances, for the Standard
// records their steps times their area, as its sort pass adds them up. Each stage is
// submitted and waited for on its own, so the stages add up to a little more than a frame
// recorded in one go. The Standard passes' split comes from one more frame that writes GPU
// timestamps, which the software driver pays for by finishing all work at each one: that frame
// is printed apart, as a profiled frame.
//
//   zelvik_frame_bench [--engine legacy|standard|both] [--size WxH]... [--frames N]
//                      [--compare] [--dump DIR] [--gpu-rays] [--reduced-factor N]
//                      [--compute-side PIXELS] [--ghosts] [--edge-refinement]
//
// --compare renders the Legacy frame once more with every ghost at the scene's resolution and the
// frame's instance count, and the Standard frame with every record drawn by the raster pipeline,
// and prints how far the timed frame is from it (energy, peak, PSNR over the lit area); --dump
// keeps the frames in DIR in the tests' reference-frame form. --gpu-rays has the Standard trace
// shader trace its rays itself instead of reading those the CPU traced. --reduced-factor draws the
// Standard frame's large smooth triangles at 1/N of the scene's resolution (1: at the scene's)
// instead of at the reduced target the frame's size gives. --compute-side sets the size of the
// walks the Standard compute draw takes from the mesh draw (by default kComputeSide). --ghosts
// prints the last Legacy frame's draw ghost by ghost: its target, triangles, fragments and how
// often its mesh covers the scene. --edge-refinement turns on the Standard renderer's additional
// refinement round the ghosts' edges (the preset leaves it off).
// Without --size the frame is rendered at 1280x720 and at 1920x1080. Run it as the farm node
// would: LP_NUM_THREADS=4 ZELVIK_POOL_THREADS=4 taskset -c 0-3.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/bench/draw_load.hpp"
#include "core/render/composite.hpp"
#include "core/render/dark_pixel_filter.hpp"
#include "core/render/frame_renderer.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/post_process.hpp"
#include "core/render/readback.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/render/starburst/starburst.hpp"
#include "core/render/tests/image_compare.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/util/heap.hpp"
#include "platform/gpu/instance.hpp"

namespace {

using namespace zelvik;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "zelvik_frame_bench: {}\n", what);
  std::exit(1);
}

// The process's CPU time, all threads: on a busy machine it says more about the work than the
// wall time does.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

class Stopwatch {
 public:
  double lap() {
    const auto now = Clock::now();
    const double s = std::chrono::duration<double>(now - since_).count();
    since_ = now;
    return s;
  }

 private:
  Clock::time_point since_ = Clock::now();
};

void submit_and_wait(gpu::Device& device, gpu::Queue& queue, gpu::CommandEncoder& encoder) {
  auto commands = encoder.finish();
  if (!commands) fail(commands.error().message);
  queue.submit(*commands);
  device.poll(gpu::PollType::Wait);
}

struct Scene {
  core::Preset preset;
  core::GhostTracer tracer;
  core::GhostSetups setups;
  core::FrameDrawInputs inputs;
};

// The post-processing of the frame, stage by stage, as `read_back_frame` records it in one go.
struct PostTimes {
  double filters = 0.0, post = 0.0, effects = 0.0, readback = 0.0;
  core::RgbHalfImage image;
};

PostTimes post_process(core::RenderPipelines& r, gpu::Device& device, gpu::Queue& queue,
                       const Scene& s, const core::FrameEffects& effects, std::uint32_t w,
                       std::uint32_t h) {
  const core::RenderSettings& settings = *s.inputs.render_settings;
  PostTimes t;
  Stopwatch watch;
  gpu::CommandEncoder filters = device.create_command_encoder({"bench_filters"});
  if (auto ok = core::record_scene_filters(r, device, filters, settings.image); !ok)
    fail(ok.error());
  submit_and_wait(device, queue, filters);
  t.filters = watch.lap();
  gpu::CommandEncoder post = device.create_command_encoder({"bench_post"});
  core::record_post_process_pass(r, post);
  submit_and_wait(device, queue, post);
  t.post = watch.lap();
  const core::StarburstGlowInputs light{
      effects.starburst,   effects.glow,     core::frame_light_color(settings.light),
      settings.light.blur, s.inputs.light_x, s.inputs.light_y};
  gpu::CommandEncoder fx = device.create_command_encoder({"bench_effects"});
  if (auto ok = core::record_starburst_and_glow(r, device, fx, light); !ok) fail(ok.error());
  submit_and_wait(device, queue, fx);
  core::commit_starburst_cache(r, fx);
  t.effects = watch.lap();
  gpu::CommandEncoder read = device.create_command_encoder({"bench_readback"});
  auto image = core::read_back_texture(device, queue, read, r.output_target.texture, w, h,
                                       core::ReadbackUse::Raw);
  if (!image) fail(image.error());
  t.readback = watch.lap();
  t.image = std::move(*image);
  return t;
}

// Each effect on its own, on the output target as the frame left it (the starburst's pattern is
// cached by then, as in every frame after a shot's first). An effect the preset leaves off is
// timed with its default settings, so that its cost is known as well.
void effect_breakdown(core::RenderPipelines& r, gpu::Device& device, gpu::Queue& queue,
                      const Scene& s, const core::FrameEffects& effects, double frame_seconds) {
  const core::RenderSettings& settings = *s.inputs.render_settings;
  const auto time = [&](bool starburst, bool glow, bool blur) {
    core::StarburstGlowInputs light{
        effects.starburst, effects.glow,     core::frame_light_color(settings.light),
        std::nullopt,      s.inputs.light_x, s.inputs.light_y};
    light.starburst.enabled = starburst;
    light.glow.enabled = glow;
    if (blur) light.light_blur = settings.light.blur.value_or(core::LightBlur{});
    Stopwatch watch;
    gpu::CommandEncoder fx = device.create_command_encoder({"bench_effect"});
    if (auto ok = core::record_starburst_and_glow(r, device, fx, light); !ok) fail(ok.error());
    submit_and_wait(device, queue, fx);
    core::commit_starburst_cache(r, fx);
    return watch.lap();
  };
  const double starburst = time(true, false, false), glow = time(false, true, false),
               blur = time(false, false, true);
  // The share of the frame counts only the effects the preset has on; an effect that is off
  // gets its own share with its defaults.
  const bool starburst_on = effects.starburst.enabled, glow_on = effects.glow.enabled;
  const bool blur_on = settings.light.blur.has_value();
  const double on =
      (starburst_on ? starburst : 0.0) + (glow_on ? glow : 0.0) + (blur_on ? blur : 0.0);
  const double off =
      (starburst_on ? 0.0 : starburst) + (glow_on ? 0.0 : glow) + (blur_on ? 0.0 : blur);
  fmt::print(
      "    effects alone: starburst {:.3f}s ({}), glow {:.3f}s ({}), light blur {:.3f}s ({}); "
      "{:.1f} % of the frame for those on, {:.1f} % more if those off were on\n",
      starburst, starburst_on ? "on" : "off, defaults", glow, glow_on ? "on" : "off, defaults",
      blur, blur_on ? "on" : "off, defaults", 100.0 * on / frame_seconds,
      100.0 * off / frame_seconds);
}

struct Options {
  int frames = 2;
  bool compare = false;
  bool gpu_rays = false;
  bool per_ghost = false;
  bool edge_refinement = false;
  std::uint32_t reduced_factor = 0;
  float compute_side = core::kComputeSide;
  std::string dump;
};

void keep_frame(const Options& o, const std::string& name, const core::RgbHalfImage& image) {
  if (o.dump.empty()) return;
  if (auto ok = core::test::write_reference_frame(std::filesystem::path(o.dump) / name, image); !ok)
    fail(ok.error());
}

void legacy_frames(core::RenderPipelines& r, gpu::Device& device, gpu::Queue& queue, Scene& s,
                   std::uint32_t w, std::uint32_t h, const Options& o) {
  const int frames = o.frames;
  const core::RenderSettings& settings = *s.inputs.render_settings;
  core::GhostMeshBatch batch;
  for (int frame = 0; frame < frames; ++frame) {
    Stopwatch watch;
    const double cpu_start = cpu_seconds();
    if (auto ok = core::resize_frame_targets(r, device, w, h); !ok) fail(ok.error());
    if (auto ok = core::run_ghost_traces(s.tracer, s.setups, batch); !ok) fail(ok.error());
    const double trace = watch.lap();
    const double trace_cpu = cpu_seconds();
    core::geometry_buffer_upload(r, device, queue, batch);
    core::update_ghost_draw_uniforms(r, queue, settings, s.preset.lens_system.elements);
    const core::FrameEffects effects = core::prepare_frame_effects(
        settings, s.preset.lens_system.elements, s.inputs.light_in_front);
    core::write_post_process_image_settings(r, queue, settings.image, settings.working_color_space);
    device.poll(gpu::PollType::Wait);
    const double upload = watch.lap();
    const double upload_cpu = cpu_seconds();
    gpu::CommandEncoder draw = device.create_command_encoder({"bench_draw"});
    core::record_ghost_draw_pass(r, queue, draw, s.setups, 0, core::kNoSelection,
                                 core::frame_light_color(settings.light),
                                 settings.working_color_space);
    submit_and_wait(device, queue, draw);
    const double ghosts = watch.lap();
    const double draw_cpu = cpu_seconds();
    const PostTimes p = post_process(r, device, queue, s, effects, w, h);
    const double total = trace + upload + ghosts + p.filters + p.post + p.effects + p.readback;
    fmt::print(
        "  Legacy {}x{} frame {}: {:.3f}s (cpu {:.3f}s) = trace {:.3f}s, upload {:.3f}s, ghost "
        "draw {:.3f}s, scene filters "
        "{:.3f}s, post-process {:.3f}s, starburst/glow/blur {:.3f}s, readback {:.3f}s\n",
        w, h, frame + 1, total, cpu_seconds() - cpu_start, trace, upload, ghosts, p.filters, p.post,
        p.effects, p.readback);
    // Busy cores in each stage: its CPU time over its wall time.
    fmt::print(
        "    cpu of the stages: trace {:.3f}s ({:.1f} cores), upload {:.3f}s, ghost draw {:.3f}s "
        "({:.1f} cores)\n",
        trace_cpu - cpu_start, (trace_cpu - cpu_start) / trace, upload_cpu - trace_cpu,
        draw_cpu - upload_cpu, (draw_cpu - upload_cpu) / ghosts);
    if (frame + 1 == frames) {
      // The draws as recorded: every ghost the setups render, each triangle sent once per
      // instance of its run. A ghost drawn at the reduced resolution covers 1/factor² as many
      // pixels; one with no triangle sent (dark, or beside the frame) is not drawn. Fragments are
      // each ghost's covered area times its triangles' mean instance count.
      std::size_t triangles = 0, outside = 0, sent = 0, drawn = 0, reduced = 0, merged = 0, k = 0,
                  sharp = 0, finer = 0, dim = 0, faint = 0, by_area = 0;
      double pixels = 0.0, sharp_pixels = 0.0;
      const double factor = core::reduced_ghost_factor(r);
      for (const core::GhostDrawRange& g : batch.draw_ranges) {
        if (g.index_count == 0) continue;
        const bench::DrawLoad l = bench::draw_load(batch, r, g.first_index, g.index_count);
        triangles += l.triangles;
        outside += l.outside;
        const core::GhostDrawRecord& record = r.ghost_draw_records[k];
        const double ghost_factor = core::ghost_draw_factor(r, k);
        const bool low = core::ghost_draws_reduced(r, k++);
        if (record.triangles == 0) continue;
        ++drawn;
        std::size_t ghost_sent = 0;
        bool fewer = false;
        for (const core::InstancedRange& run : record.instanced_ranges) {
          ghost_sent += std::size_t(run.range.count / 3) * core::sent_instances(run);
          fewer = fewer || run.instances < r.instance_count;
        }
        // A reduced ghost's sharp part, drawn at the scene's resolution: its own area.
        std::size_t sharp_sent = 0;
        for (const core::InstancedRange& run : record.sharp_ranges)
          sharp_sent += std::size_t(run.range.count / 3) * core::sent_instances(run);
        if (!record.sharp_ranges.empty()) {
          sharp_pixels += record.sharp_area_mm2 * double(record.sharp_ranges[0].instances) *
                          double(r.scene_target.width) / r.sensor_width_mm *
                          double(r.scene_target.height) / r.sensor_height_mm;
        }
        // The small triangles drawn by area (at the scene's resolution), each once per instance.
        std::size_t ghost_by_area = 0;
        for (const core::InstancedRange& run : record.area_ranges)
          ghost_by_area += std::size_t(run.range.count / 3) * run.instances;
        by_area += ghost_by_area;
        sent += ghost_sent + sharp_sent;
        sharp += sharp_sent;
        reduced += low ? 1 : 0;
        finer += low && ghost_factor < factor ? 1 : 0;
        dim += low && ghost_factor == core::kDimGhostFactorTimes * factor ? 1 : 0;
        faint += low && ghost_factor == core::kFaintGhostFactorTimes * factor ? 1 : 0;
        merged += fewer ? 1 : 0;
        const double ghost_pixels = double(ghost_sent) / record.triangles *
                                    (low ? l.pixels / (ghost_factor * ghost_factor) : l.pixels);
        pixels += ghost_pixels;
        if (o.per_ghost) {
          fmt::print(
              "    ghost {:3}: 1/{:<2} {:6} triangles, {:6} sent, {:6} of its sharp part, {:5} by "
              "area, {:5.2f} M fragments, {:4.2f} covers of the scene (one instance), colour "
              "scale 2^{}\n",
              record.path_id, ghost_factor, record.triangles, ghost_sent, sharp_sent, ghost_by_area,
              ghost_pixels * 1e-6,
              l.pixels / (double(r.scene_target.width) * double(r.scene_target.height)),
              std::ilogb(record.colour_scale));
        }
      }
      const double n = r.instance_count;
      fmt::print(
          "    drawn: {} of {} ghosts ({} at 1/{} resolution, {} at 1/{}, {} dim ones at 1/{} "
          "and {} faint ones at 1/{}, {} with triangles of fewer than {} "
          "instances), {:.2f} M "
          "triangles ({:.2f} M wholly off the padded scene, {:.2f} M sent counting their "
          "instances, {:.3f} M of them the sharp parts of reduced ghosts at full resolution, and "
          "{:.3f} M more drawn by area), {:.0f} M fragments ({:.1f} M of the sharp parts)\n",
          drawn, batch.draw_ranges.size(), reduced - finer - dim - faint, factor, finer,
          factor >= 4 ? factor / 2 : factor, dim, core::kDimGhostFactorTimes * factor, faint,
          core::kFaintGhostFactorTimes * factor, merged, r.instance_count, n * triangles * 1e-6,
          n * outside * 1e-6, sent * 1e-6, sharp * 1e-6, by_area * 1e-6,
          (pixels + sharp_pixels) * 1e-6, sharp_pixels * 1e-6);
      effect_breakdown(r, device, queue, s, effects, total);
      keep_frame(o, fmt::format("legacy_{}x{}.rgbh", w, h), p.image);
      if (o.compare) {
        const std::uint32_t factor = r.reduced_ghost_factor;
        r.reduced_ghost_factor = 1;
        r.merged_instances_on = false;
        Stopwatch full_watch;
        gpu::CommandEncoder full = device.create_command_encoder({"bench_full_draw"});
        core::record_ghost_draw_pass(r, queue, full, s.setups, 0, core::kNoSelection,
                                     core::frame_light_color(settings.light),
                                     settings.working_color_space);
        submit_and_wait(device, queue, full);
        const double full_draw = full_watch.lap();
        r.reduced_ghost_factor = factor;
        r.merged_instances_on = true;
        const PostTimes q = post_process(r, device, queue, s, effects, w, h);
        keep_frame(o, fmt::format("legacy_{}x{}_full.rgbh", w, h), q.image);
        const core::test::FrameComparison c = core::test::compare_frames(q.image, p.image);
        fmt::print(
            "    against every ghost at full resolution and instance count (ghost draw {:.3f}s): "
            "energy {:+.3f} %, peak {:.4g} vs "
            "{:.4g}, PSNR {:.1f} dB over {} lit pixels\n",
            full_draw, 100.0 * (c.energy / c.reference_energy - 1.0), c.peak, c.reference_peak,
            c.psnr_db, c.lit_pixels);
      }
    }
  }
}

void standard_frames(core::RenderPipelines& r, gpu::Device& device, gpu::Queue& queue, Scene& s,
                     std::uint32_t w, std::uint32_t h, const Options& o) {
  const int frames = o.frames;
  const core::RenderSettings& settings = *s.inputs.render_settings;
  const core::GpuPreviewSettings preview = core::gpu_preview_settings(settings.rendering.standard);
  // The timed frames run as a render does; one more frame after them writes the GPU timestamps
  // for the passes' split, which a software driver pays for by finishing all work at each one.
  double timed_total = 0.0;
  for (int frame = 0; frame <= frames; ++frame) {
    const bool profiled = frame == frames;
    if (profiled) {
      if (auto ok = core::gpu_preview_profile_on(r.gpu_preview, device); !ok) {
        fmt::print("    (no GPU timestamps: {})\n", ok.error());
      }
    }
    Stopwatch watch;
    const double cpu_start = cpu_seconds();
    if (auto ok = core::resize_frame_targets(r, device, w, h); !ok) fail(ok.error());
    auto scene = core::prepare_gpu_trace_scene(s.tracer);
    if (!scene) fail("no GPU trace scene");
    core::update_ghost_draw_uniforms(r, queue, settings, s.preset.lens_system.elements);
    const core::FrameEffects effects = core::prepare_frame_effects(
        settings, s.preset.lens_system.elements, s.inputs.light_in_front);
    core::write_post_process_image_settings(r, queue, settings.image, settings.working_color_space);
    const double prepare = watch.lap();
    const core::GpuPreviewFrame target = core::gpu_preview_frame(r);
    auto view = r.scene_target.texture.create_view();
    if (!view) fail(view.error().message);
    gpu::CommandEncoder draw = device.create_command_encoder({"bench_standard"});
    if (auto ok = core::record_gpu_preview(
            r.gpu_preview, device, queue, draw, *view, *scene, s.setups, {0, core::kNoSelection},
            target, preview, core::iris_settings_record(s.preset.lens_system.elements), r,
            core::frame_light_color(settings.light), settings.working_color_space);
        !ok) {
      fail(ok.error());
    }
    submit_and_wait(device, queue, draw);
    const double ghosts = watch.lap();
    const PostTimes p = post_process(r, device, queue, s, effects, w, h);
    const double total = prepare + ghosts + p.filters + p.post + p.effects + p.readback;
    fmt::print(
        "  Standard {}x{} {}: {:.3f}s (cpu {:.3f}s) = prepare {:.3f}s, trace and draw {:.3f}s, "
        "scene filters {:.3f}s, "
        "post-process {:.3f}s, starburst/glow/blur {:.3f}s, readback {:.3f}s\n",
        w, h, profiled ? std::string("profiled frame") : fmt::format("frame {}", frame + 1), total,
        cpu_seconds() - cpu_start, prepare, ghosts, p.filters, p.post, p.effects, p.readback);
    auto profile = core::gpu_preview_read_profile(r.gpu_preview, device);
    if (profiled && profile && *profile) {
      const core::GpuPreviewProfile& g = **profile;
      std::string passes;
      for (std::size_t i = 0; i < core::kGpuPreviewPassCount; ++i) {
        passes += fmt::format("{}{} {:.3f}s", i ? ", " : "",
                              core::gpu_preview_pass_name(core::GpuPreviewPass(i)), g.seconds[i]);
      }
      fmt::print("    GPU passes: {}{}\n", passes, g.complete ? "" : " (partly measured)");
      fmt::print(
          "    drawn: {} batches, {} rounds, {:.2f} M rays read by the trace ({:.2f} M traced on "
          "the CPU in "
          "{:.3f}s, {:.2f} M of them read, the rest for the tiles the cull cleared), {:.2f} M "
          "triangle records, {:.2f} M "
          "splats; {:.2f} M triangles by the mesh draw, {:.2f} M of them at the reduced "
          "resolution\n",
          g.batches, g.chunks, g.traced_rays * 1e-6, g.cpu_rays * 1e-6, g.cpu_seconds,
          g.cpu_rays_read * 1e-6, g.triangles * 1e-6, g.splats * 1e-6,
          (g.mesh_triangles + g.reduced_triangles) * 1e-6, g.reduced_triangles * 1e-6);
      if (g.fragments_counted) {
        fmt::print(
            "    fragments (the records' steps times their area): {:.1f} M by the mesh draw, "
            "{:.1f} M by the reduced one, {:.1f} M by the accumulation\n",
            g.mesh_fragments * 1e-6, g.reduced_fragments * 1e-6, g.accumulated_fragments * 1e-6);
      } else {
        fmt::print(
            "    fragments: not counted (without the accumulation no sort adds them up; every "
            "record went through the raster pipeline)\n");
      }
    }
    if (!profiled) {
      timed_total = total;
    } else {
      effect_breakdown(r, device, queue, s, effects, timed_total);
      keep_frame(o, fmt::format("standard_{}x{}.rgbh", w, h), p.image);
      if (o.compare) {
        // Every record through the raster pipeline at the scene's resolution, as before the
        // compute draw of the small records.
        core::GpuPreviewResources& g = r.gpu_preview;
        g.accumulate_small_on = false;
        Stopwatch raster_watch;
        gpu::CommandEncoder raster = device.create_command_encoder({"bench_standard_raster"});
        if (auto ok = core::record_gpu_preview(
                g, device, queue, raster, *view, *scene, s.setups, {0, core::kNoSelection}, target,
                preview, core::iris_settings_record(s.preset.lens_system.elements), r,
                core::frame_light_color(settings.light), settings.working_color_space);
            !ok) {
          fail(ok.error());
        }
        submit_and_wait(device, queue, raster);
        const double raster_draw = raster_watch.lap();
        g.accumulate_small_on = true;
        (void)core::gpu_preview_read_profile(g, device);
        const PostTimes q = post_process(r, device, queue, s, effects, w, h);
        keep_frame(o, fmt::format("standard_{}x{}_raster.rgbh", w, h), q.image);
        const core::test::FrameComparison c = core::test::compare_frames(q.image, p.image);
        fmt::print(
            "    against every record drawn by the raster pipeline (trace and draw {:.3f}s): "
            "energy {:+.3f} %, "
            "peak {:.4g} vs {:.4g}, PSNR {:.1f} dB over {} lit pixels\n",
            raster_draw, 100.0 * (c.energy / c.reference_energy - 1.0), c.peak, c.reference_peak,
            c.psnr_db, c.lit_pixels);
      }
    }
  }
  core::gpu_preview_profile_off(r.gpu_preview);
}

}  // namespace

int main(int argc, char** argv) {
  core::keep_freed_memory_for_reuse();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::string_view engine = "both";
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      std::uint32_t w = 0, h = 0;
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w == 0 || h == 0)
        fail("--size needs WxH");
      sizes.emplace_back(w, h);
    } else if (a == "--engine" && i + 1 < argc) {
      engine = argv[++i];
      if (engine != "legacy" && engine != "standard" && engine != "both")
        fail("--engine: legacy, standard or both");
    } else if (a == "--frames" && i + 1 < argc) {
      o.frames = std::clamp(std::atoi(argv[++i]), 1, 100);
    } else if (a == "--compare") {
      o.compare = true;
    } else if (a == "--ghosts") {
      o.per_ghost = true;
    } else if (a == "--gpu-rays") {
      o.gpu_rays = true;
    } else if (a == "--edge-refinement") {
      o.edge_refinement = true;
    } else if (a == "--dump" && i + 1 < argc) {
      o.dump = argv[++i];
    } else if (a == "--reduced-factor" && i + 1 < argc) {
      const int factor = std::atoi(argv[++i]);
      if (factor < 1 || factor > static_cast<int>(core::kMaxReducedFactor))
        fail(fmt::format("--reduced-factor: 1 to {}", core::kMaxReducedFactor));
      o.reduced_factor = static_cast<std::uint32_t>(factor);
    } else if (a == "--compute-side" && i + 1 < argc) {
      const float side = std::strtof(argv[++i], nullptr);
      if (!(side >= 1.0f && side <= 64.0f)) fail("--compute-side: 1 to 64 pixels");
      o.compute_side = side;
    } else {
      fail(fmt::format("unknown argument {}", a));
    }
  }
  if (sizes.empty()) sizes = {{1280, 720}, {1920, 1080}};

  const auto container = assets::builtin_preset_container();
  auto preset =
      core::read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  if (!preset) fail(core::preset_error_display(preset.error()));
  Scene s{std::move(*preset), {}, {}, {}};
  if (o.edge_refinement) s.preset.render_settings.rendering.standard.additional_refinement = true;
  if (auto ok =
          core::set_trace_inputs(s.tracer, s.preset.lens_system.elements, s.preset.render_settings);
      !ok) {
    fail(core::debug_string(ok.error()));
  }
  core::GhostSetups stored = s.preset.ghost_setups;
  if (auto resolved = core::resolve_ghost_setups(s.tracer, stored)) stored = *resolved;
  s.setups = core::expand_ghost_setups(stored, std::nullopt, core::GhostVisibilityFilter::None);
  const auto light = core::light_screen_position(s.tracer);
  s.inputs.render_settings = &s.preset.render_settings;
  s.inputs.ghost_setups = &s.setups;
  s.inputs.lens_system = &s.preset.lens_system;
  s.inputs.light_x = light[0];
  s.inputs.light_y = light[1];
  s.inputs.light_in_front = core::light_in_front(s.tracer);

  auto instance = gpu::Instance::create();
  if (!instance) fail(instance.error().message);
  auto adapters = instance->enumerate_adapters();
  if (adapters.empty()) fail("no Vulkan 1.3 adapter");
  // The limits the render worker asks for, which size the Standard renderer's pages.
  const gpu::Limits limits = core::render_device_limits(adapters.front().limits());
  auto device = adapters.front().request_device({"zelvik_frame_bench", limits});
  if (!device) fail(device.error().message);
  gpu::Queue queue = device->queue();
  core::RenderPipelines r = core::render_pipelines_new(*device, queue);
  r.gpu_preview.cpu_rays_on = !o.gpu_rays;
  r.gpu_preview.reduced_factor = o.reduced_factor;
  r.gpu_preview.compute_side = o.compute_side;
  for (auto ok : {core::create_iris_texture(r, *device, queue, std::nullopt),
                  core::create_dirtmap_texture(r, *device, queue, std::nullopt),
                  core::create_barrel_texture(r, *device, queue, true, nullptr)}) {
    if (!ok) fail(ok.error());
  }
  fmt::print(
      "built-in preset on {}, {} frames per size and engine (the first pays for set-up and "
      "caches)\n",
      adapters.front().info().name, o.frames);
  for (const auto& [w, h] : sizes) {
    if (engine != "standard") legacy_frames(r, *device, queue, s, w, h, o);
    if (engine != "legacy") standard_frames(r, *device, queue, s, w, h, o);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("peak memory {:.0f} MB\n", usage.ru_maxrss / 1024.0);
  return 0;
}

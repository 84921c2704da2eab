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
#include "core/render/ghost_draw.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/post_process.hpp"
#include "core/render/readback.hpp"
#include "core/sim/lens/validation.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/trace/runner.hpp"
#include "platform/gpu/instance.hpp"

namespace {

using namespace zelvik;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "zelvik_legacy_frame_bench: {}\n", what);
  std::exit(1);
}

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

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  if (exp == 0) return (sign ? -1.0f : 1.0f) * std::ldexp(float(mant), -24);
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

struct DrawLoad {
  std::size_t triangles = 0;
  std::size_t tiny = 0;     // under one pixel of area on screen
  std::size_t huge = 0;     // reaching beyond ten target widths
  std::size_t outside = 0;  // wholly off screen
  double pixels = 0.0;      // summed on-screen area of all triangles, one instance
  double huge_pixels = 0.0; // the part of it drawn by the far-reaching triangles
};

using Point = std::pair<double, double>;

// Area of a triangle clipped to the rectangle [0, w] x [0, h].
double clipped_area(std::vector<Point> poly, double w, double h) {
  const auto clip = [&](auto inside, auto cross) {
    std::vector<Point> out;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const Point a = poly[i], b = poly[(i + 1) % poly.size()];
      const bool ia = inside(a), ib = inside(b);
      if (ia) out.push_back(a);
      if (ia != ib) out.push_back(cross(a, b));
    }
    poly = std::move(out);
  };
  const auto at_x = [](double x) {
    return [x](Point a, Point b) { return Point{x, a.second + (b.second - a.second) * (x - a.first) / (b.first - a.first)}; };
  };
  const auto at_y = [](double y) {
    return [y](Point a, Point b) { return Point{a.first + (b.first - a.first) * (y - a.second) / (b.second - a.second), y}; };
  };
  clip([](Point p) { return p.first >= 0; }, at_x(0));
  clip([w](Point p) { return p.first <= w; }, at_x(w));
  clip([](Point p) { return p.second >= 0; }, at_y(0));
  clip([h](Point p) { return p.second <= h; }, at_y(h));
  double area = 0.0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const Point a = poly[i], b = poly[(i + 1) % poly.size()];
    area += a.first * b.second - b.first * a.second;
  }
  return 0.5 * std::fabs(area);
}

// On-screen area of the triangles first .. first + count at the band's upper sample, in
// target pixels.
DrawLoad draw_load(const core::GhostMeshBatch& batch, const core::RenderPipelines& r,
                   std::size_t first, std::size_t count) {
  DrawLoad load;
  const double w = r.scene_target.width, h = r.scene_target.height;
  const double sx = w / double(r.sensor_width_mm), sy = h / double(r.sensor_height_mm);
  const auto at = [&](std::uint32_t i) {
    const std::uint32_t p = batch.vertices[i].position;
    return Point{(half_to_float(std::uint16_t(p)) - r.sensor_offset_x_mm) * sx + 0.5 * w,
                 (half_to_float(std::uint16_t(p >> 16)) - r.sensor_offset_y_mm) * sy + 0.5 * h};
  };
  for (std::size_t t = first; t + 2 < first + count; t += 3) {
    const Point a = at(batch.indices[t]), b = at(batch.indices[t + 1]), c = at(batch.indices[t + 2]);
    ++load.triangles;
    double reach = 0.0;
    for (const Point& p : {a, b, c}) reach = std::max({reach, std::fabs(p.first - 0.5 * w), std::fabs(p.second - 0.5 * h)});
    const double area = clipped_area({a, b, c}, w, h);
    if (!std::isfinite(area)) continue;
    if (area == 0.0) {
      ++load.outside;
    } else if (area < 1.0) {
      ++load.tiny;
    }
    load.pixels += area;
    if (!(reach < 10.0 * w)) {
      ++load.huge;
      load.huge_pixels += area;
    }
  }
  return load;
}

void submit_and_wait(gpu::Device& device, gpu::Queue& queue, gpu::CommandEncoder& encoder) {
  auto commands = encoder.finish();
  if (!commands) fail(commands.error().message);
  queue.submit(*commands);
  device.poll(gpu::PollType::Wait);
}

}  // namespace

template <>
struct fmt::formatter<Lap> : fmt::formatter<std::string_view> {
  auto format(Lap lap, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{:.3f}s (cpu {:.3f}s)", lap.wall, lap.cpu);
  }
};

int main(int argc, char** argv) {
  std::uint32_t width = 1280, height = 720;
  int frames = 2;
  bool ghost_table = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%ux%u", &width, &height) != 2 || width == 0 || height == 0) {
        fail("--size needs WxH");
      }
    } else if (a == "--ghost-table") {
      ghost_table = true;
    } else if (a == "--frames" && i + 1 < argc) {
      frames = std::clamp(std::atoi(argv[++i]), 1, 100);
    } else {
      fail(fmt::format("unknown argument {}", a));
    }
  }

  Stopwatch total, watch;
  const auto container = assets::builtin_preset_container();
  auto preset = core::read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  if (!preset) fail(core::preset_error_display(preset.error()));
  const core::RenderSettings& settings = preset->render_settings;
  core::GhostTracer tracer;
  if (auto ok = core::set_trace_inputs(tracer, preset->lens_system.elements, settings); !ok) {
    fail(core::debug_string(ok.error()));
  }
  if (core::resolve_ghost_setups(tracer, preset->ghost_setups)) fail("baked ghost setups are invalid");
  const core::GhostSetups setups =
      core::expand_ghost_setups(preset->ghost_setups, std::nullopt, core::GhostVisibilityFilter::None);
  const Lap preset_s = watch.lap();

  auto instance = gpu::Instance::create();
  if (!instance) fail(instance.error().message);
  auto adapters = instance->enumerate_adapters();
  if (adapters.empty()) fail("no Vulkan 1.3 adapter");
  gpu::Limits limits = gpu::Limits::defaults();
  limits.max_texture_dimension_2d = std::min<std::uint32_t>(adapters.front().limits().max_texture_dimension_2d, 16384);
  limits.max_buffer_size = std::min<std::uint64_t>(adapters.front().limits().max_buffer_size, 1ull << 30);
  auto device = adapters.front().request_device({"zelvik_legacy_frame_bench", limits});
  if (!device) fail(device.error().message);
  gpu::Queue queue = device->queue();
  const Lap device_s = watch.lap();

  core::RenderPipelines r = core::render_pipelines_new(*device, queue);
  device->poll(gpu::PollType::Wait);
  const Lap pipelines_s = watch.lap();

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
  fmt::print("set-up: preset {}, device {}, renderer {}, textures and targets {}\n",
             preset_s, device_s, pipelines_s, textures_s);

  const auto color = core::frame_light_color(settings.light);
  core::GhostMeshBatch batch;
  for (int frame = 0; frame < frames; ++frame) {
    watch.lap();
    if (auto ok = core::run_ghost_traces(tracer, setups, batch); !ok) fail(ok.error());
    const Lap trace_s = watch.lap();

    core::geometry_buffer_upload(r, *device, queue, batch);
    core::update_ghost_draw_uniforms(r, queue, settings, preset->lens_system.elements);
    core::write_post_process_image_settings(r, queue, settings.image, settings.working_color_space);
    device->poll(gpu::PollType::Wait);
    const Lap upload_s = watch.lap();

    gpu::CommandEncoder draw = device->create_command_encoder({"bench_draw"});
    core::record_ghost_draw_pass(r, queue, draw, setups, 0, core::kNoSelection, color,
                                 settings.working_color_space);
    const Lap record_s = watch.lap();
    submit_and_wait(*device, queue, draw);
    const Lap draw_s = watch.lap();

    gpu::CommandEncoder post = device->create_command_encoder({"bench_post"});
    core::record_post_process_pass(r, post);
    submit_and_wait(*device, queue, post);
    const Lap post_s = watch.lap();

    gpu::CommandEncoder read = device->create_command_encoder({"bench_readback"});
    auto image = core::read_back_texture(*device, queue, read, r.output_target.texture, width, height,
                                         core::ReadbackUse::Raw);
    if (!image) fail(image.error());
    const Lap readback_s = watch.lap();

    if (frame == 0) {
      const DrawLoad load = draw_load(batch, r, 0, batch.indices.size());
      if (ghost_table) {
        for (const core::GhostDrawRange& g : batch.draw_ranges) {
          const DrawLoad l = draw_load(batch, r, g.first_index, g.index_count);
          fmt::print("  ghost {:3} kind {} iris {}: {:6} triangles, {:6} off screen, {:6} tiny, {:5} far "
                     "({:7.2f} Mpx), {:7.2f} Mpx\n",
                     g.path_id, g.kind, g.iris_crossings, l.triangles, l.outside, l.tiny, l.huge,
                     l.huge_pixels * 1e-6, l.pixels * 1e-6);
        }
      }
      std::size_t draws = 0;
      for (const auto& record : r.ghost_draw_records) draws += record.ranges.size();
      fmt::print("ghost draw: {} ghosts, {} draws, {} vertices, {} triangles ({} off screen, {} under one "
                 "pixel, {} reaching beyond ten widths with {:.1f} Mpx), {} instances, {:.1f} Mpx "
                 "covered per instance\n",
                 batch.draw_ranges.size(), draws, batch.vertices.size(), load.triangles, load.outside,
                 load.tiny, load.huge, load.huge_pixels * 1e-6,
                 r.instance_count, load.pixels * 1e-6);
    }
    fmt::print("frame {}: trace {}, upload {}, record {}, ghost draw {}, post-process {}, "
               "readback {}\n",
               frame + 1, trace_s, upload_s, record_s, draw_s, post_s, readback_s);
  }
  fmt::print("total {}\n", total.lap());
  return 0;
}

// Frames of many lights: the time of a frame of 1, 4, 16 and 64 lights of the built-in preset,
// with both renderers, and what each light after the first adds (against a one-light frame).
// The lights come the two ways the plug-in makes many of them: manual 2-D lights spread over the
// frame, and pixel-driven lights found by the plug-in's blob finder in a drive image with that
// many bright discs (each with the light blur its blob's size gives). Their presets are made as
// the plug-in makes them and rendered by the worker's session in this process, as the worker
// renders a request.
//
//   zelvik_lights_bench [--engine legacy|standard|both] [--source manual|pixel|both]
//                       [--size WxH] [--lights N[,N]...]... [--frames N] [--linear] [--stages]
//                       [--check-sum] [--dump DIR]
//
// --linear turns the preset's dark-pixel filter off, so that every pass from the scene to the
// image is linear and the Standard renderer sums the lights' scenes before running them once.
// --stages waits for the GPU after each stage of a frame and prints where the frame's time went
// (set-up, CPU trace, scene draw, image passes, read-back); the frames are then slower, as
// nothing overlaps. --check-sum also renders each light of a frame alone and prints how far the
// frame is from the sum of those (the largest difference relative to the sum's brightest value,
// and the two RGB sums). Each frame line also gives the process's CPU time, which says more about
// the work than the wall time on a busy machine, and what each light after the first adds to it.
// With --stages, a Standard frame also prints the GPU time of each of its tracer's passes.
// --dump writes the first counted frame of each renderer, source and light count into DIR as
// ENGINE-SOURCE-N.f32: its RGBA values as 32-bit floats, row by row, for comparing two builds'
// frames value by value.
// Like the worker, it starts itself again with the heap in huge pages where that is available.
// Run it as the farm node would: LP_NUM_THREADS=4 ZELVIK_POOL_THREADS=4 taskset -c 0-3. Each
// figure is the median of --frames frames (default 2); each renderer first renders one light
// uncounted.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "core/util/heap.hpp"
#include "ofx-plugin/plugins/zelvik/actions/overrides.hpp"
#include "ofx-plugin/plugins/zelvik/actions/render_manager.hpp"
#include "ofx-plugin/plugins/zelvik/pixel_lights/blob_finder.hpp"
#include "ofx-plugin/plugins/zelvik/pixel_lights/pixel_lights.hpp"
#include "worker/self_test.hpp"
#include "worker/session.hpp"

namespace {

using namespace zelvik;
using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<core::RenderEngine> engines{core::RenderEngine::Standard, core::RenderEngine::Legacy};
  bool manual = true;
  bool pixel = true;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::vector<std::size_t> counts;
  int frames = 2;
  bool linear = false;
  bool stages = false;
  bool check_sum = false;
  std::string dump;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--linear") {
      o.linear = true;
      continue;
    }
    if (arg == "--stages") {
      o.stages = true;
      continue;
    }
    if (arg == "--check-sum") {
      o.check_sum = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--engine") {
      if (value == "legacy")
        o.engines = {core::RenderEngine::Legacy};
      else if (value == "standard")
        o.engines = {core::RenderEngine::Standard};
      else if (value != "both")
        return std::nullopt;
    } else if (arg == "--source") {
      o.manual = value != "pixel";
      o.pixel = value != "manual";
      if (value != "manual" && value != "pixel" && value != "both") return std::nullopt;
    } else if (arg == "--size") {
      unsigned w = 0, h = 0;
      if (std::sscanf(value.c_str(), "%ux%u", &w, &h) != 2 || w < 16 || h < 16 || w > 8192 ||
          h > 8192) {
        return std::nullopt;
      }
      o.width = w;
      o.height = h;
    } else if (arg == "--lights") {
      // Several counts: "1,4,16" or the option again.
      std::size_t start = 0;
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::string item = value.substr(start, comma - start);
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n < 1 || n > 200) return std::nullopt;
        o.counts.push_back(static_cast<std::size_t>(n));
        start = comma + 1;
      }
    } else if (arg == "--dump") {
      o.dump = value;
    } else if (arg == "--frames") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 50) return std::nullopt;
      o.frames = static_cast<int>(n);
    } else {
      return std::nullopt;
    }
  }
  if (o.counts.empty()) o.counts = {1, 4, 16, 64};
  return o;
}

// N places spread over the frame on a jittered grid, in the frame's unit square (y up), none
// at the centre where every light's ghosts would pile on one line.
std::vector<std::array<float, 2>> light_places(std::size_t n) {
  std::vector<std::array<float, 2>> places;
  const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(double(n))));
  for (std::size_t i = 0; places.size() < n; ++i) {
    const double u = (double(i % side) + 0.5 + 0.3 * std::sin(double(i) * 1.7)) / double(side);
    const double v = (double(i / side) + 0.5 + 0.3 * std::cos(double(i) * 2.3)) / double(side);
    places.push_back({static_cast<float>(0.1 + 0.8 * u), static_cast<float>(0.1 + 0.8 * v)});
  }
  return places;
}

std::array<float, 3> light_colour(std::size_t i) {
  const float t = float(i % 7) / 6.0f;
  return {1.0f - 0.5f * t, 0.8f + 0.2f * t, 0.5f + 0.5f * t};
}

std::vector<ofx_plugin::FrameLight> manual_lights(std::size_t n) {
  std::vector<ofx_plugin::FrameLight> lights;
  std::size_t i = 0;
  for (const auto& p : light_places(n)) {
    ofx_plugin::FrameLight light;
    light.position = ofx_plugin::ScreenPosition{p[0], p[1], 150.0f};
    light.color = light_colour(i++);
    lights.push_back(light);
  }
  return lights;
}

// A drive image of the frame's size, black but for N discs of a few pixels, of different
// brightness and colour; the blob finder with the plug-in's defaults (threshold 100, area weight
// 0.3, size multiplier 2.5, 0 stops) turns each into a light.
std::vector<ofx_plugin::FrameLight> pixel_lights(std::size_t n, std::uint32_t w, std::uint32_t h) {
  std::vector<float> image(std::size_t{w} * h * 4, 0.0f);
  for (std::size_t i = 3; i < image.size(); i += 4) image[i] = 1.0f;
  std::size_t k = 0;
  for (const auto& p : light_places(n)) {
    const int cx = int(p[0] * float(w)), cy = int((1.0f - p[1]) * float(h));
    const int radius = 2 + int(k % 4);
    const auto colour = light_colour(k);
    const float level = 200.0f + 150.0f * float(k % 5);
    ++k;
    for (int y = std::max(cy - radius, 0); y <= std::min(cy + radius, int(h) - 1); ++y) {
      for (int x = std::max(cx - radius, 0); x <= std::min(cx + radius, int(w) - 1); ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
        float* px = &image[(std::size_t(y) * w + std::size_t(x)) * 4];
        for (int c = 0; c < 3; ++c) px[c] = level * colour[c];
      }
    }
  }
  ofx_plugin::MaskImage mask;
  const auto blobs = ofx_plugin::find_blobs(image, w, h, {n, 100.0f, 0.3f, 150.0f}, mask);
  return ofx_plugin::blobs_to_lights(blobs, {0.0f, 0.0, 2.5});
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The heap as the worker has it (it starts itself again with this setting).
  core::restart_with_heap_huge_pages(argv);
  core::keep_freed_memory_for_reuse();
  const auto options = parse_options(argc, argv);
  if (!options) {
    fmt::print(
        stderr,
        "usage: {} [--engine legacy|standard|both] [--source manual|pixel|both] "
        "[--size WxH] [--lights N[,N]...]... [--frames N] [--linear] [--stages] [--check-sum] "
        "[--dump DIR]\n",
        argv[0]);
    return 2;
  }
  auto builtin = worker::load_builtin_preset();
  if (!builtin) {
    fmt::print(stderr, "{}\n", builtin.error().display());
    return 1;
  }
  worker::RenderTimings timings;
  auto session = worker::create_worker_session(core::process_environment(),
                                               options->stages ? &timings : nullptr);
  if (!session) {
    fmt::print(stderr, "{}\n", session.error().display());
    return 1;
  }
  const std::uint32_t w = options->width, h = options->height;
  fmt::print("frames of many lights, built-in preset{}, {}x{}, median of {} frame(s)\n",
             options->linear ? " without its dark-pixel filter" : "", w, h, options->frames);
  struct Source {
    const char* name;
    bool on;
  };
  for (const core::RenderEngine engine : options->engines) {
    core::RenderPreset base = *builtin;
    base.render_settings.rendering.engine = engine;
    if (options->linear) base.render_settings.image.dark_pixel_filter_enabled = false;
    base.render_settings.sensor_window.format_width_px = w;
    base.render_settings.sensor_window.format_height_px = h;
    ofx_plugin::rederive_sensor_elements(base);
    const char* engine_name = engine == core::RenderEngine::Legacy ? "Legacy" : "Standard";
    for (const Source source :
         {Source{"manual", options->manual}, Source{"pixel", options->pixel}}) {
      if (!source.on) continue;
      double one = 0.0, one_cpu = 0.0;
      for (const std::size_t n : options->counts) {
        const auto lights =
            std::string(source.name) == "manual" ? manual_lights(n) : pixel_lights(n, w, h);
        worker::protocol::RenderRequest request = worker::self_test_request(base, w, h);
        request.lights = ofx_plugin::presets_for_lights(base, lights, std::nullopt);
        const std::size_t count = request.lights->size();
        std::vector<double> times, cpu_times;
        double sum = 0.0;
        // The first frame of a renderer also fills the driver's caches: a one-light frame first.
        if (n == options->counts.front()) {
          worker::protocol::RenderRequest first = request;
          first.lights->resize(1);
          if (!(*session)->render_generation(first).image) return 1;
        }
        worker::RenderTimings stages;
        for (int f = 0; f < options->frames; ++f) {
          timings = {};
          const double cpu_start = cpu_seconds();
          const auto start = Clock::now();
          auto result = (*session)->render_generation(request);
          const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
          cpu_times.push_back(cpu_seconds() - cpu_start);
          if (f == 0) stages = timings;
          if (!result.image) {
            fmt::print(stderr, "{} {} lights: {}\n", engine_name, n,
                       result.error.value_or("no image"));
            return 1;
          }
          sum = 0.0;
          for (std::size_t i = 0; i < result.image->pixels.size(); ++i) {
            if (i % 4 != 3) sum += result.image->pixels[i];
          }
          times.push_back(seconds);
          if (!options->dump.empty() && f == 0) {
            const std::string path =
                fmt::format("{}/{}-{}-{}.f32", options->dump, engine_name, source.name, n);
            std::FILE* out = std::fopen(path.c_str(), "wb");
            const std::vector<float>& pixels = result.image->pixels;
            if (!out ||
                std::fwrite(pixels.data(), sizeof(float), pixels.size(), out) != pixels.size()) {
              fmt::print(stderr, "cannot write {}\n", path);
              if (out) std::fclose(out);
              return 1;
            }
            std::fclose(out);
          }
          if (options->check_sum && f == 0 && count > 1) {
            const std::vector<float>& all = result.image->pixels;
            std::vector<double> alone_sum(all.size(), 0.0);
            for (std::size_t l = 0; l < count; ++l) {
              worker::protocol::RenderRequest one_light = request;
              one_light.lights = std::vector<core::RenderPreset>{(*request.lights)[l]};
              auto alone = (*session)->render_generation(one_light);
              if (!alone.image || alone.image->pixels.size() != all.size()) return 1;
              for (std::size_t i = 0; i < all.size(); ++i) alone_sum[i] += alone.image->pixels[i];
            }
            double peak = 0.0, worst = 0.0, total = 0.0;
            for (std::size_t i = 0; i < all.size(); ++i) {
              if (i % 4 == 3) continue;
              peak = std::max(peak, std::fabs(alone_sum[i]));
              worst = std::max(worst, std::fabs(double(all[i]) - alone_sum[i]));
              total += alone_sum[i];
            }
            fmt::print(
                "    against the sum of each light alone: largest difference {:.3g} of the "
                "brightest value {:.4g}; RGB sums {:.6g} and {:.6g}\n",
                peak > 0.0 ? worst / peak : 0.0, peak, sum, total);
          }
        }
        const double t = median(times);
        const double cpu = median(cpu_times);
        if (count == 1) {
          one = t;
          one_cpu = cpu;
        }
        std::string extra;
        if (count > 1 && one > 0.0) {
          const double per = (t - one) / double(count - 1);
          extra = fmt::format(", per extra light {:.3f}s = {:.2f} of a one-light frame", per,
                              per / one);
          if (one_cpu > 0.0) {
            const double per_cpu = (cpu - one_cpu) / double(count - 1);
            extra += fmt::format(" (cpu {:.2f}s = {:.2f})", per_cpu, per_cpu / one_cpu);
          }
        }
        fmt::print("{:<8} {:<6} {:>2} lights: {:.3f}s a frame (cpu {:.2f}s){} (RGB sum {:.4g})\n",
                   engine_name, source.name, count, t, cpu, extra, sum);
        if (options->stages) {
          fmt::print(
              "    stages of the first frame: set-up {:.3f}s, trace {:.3f}s, draw {:.3f}s, image "
              "passes {:.3f}s, read-back {:.3f}s\n",
              stages.set_up, stages.trace, stages.draw, stages.post_process, stages.readback);
          if (stages.gpu_passes) {
            std::string passes;
            for (std::size_t i = 0; i < core::kGpuPreviewPassCount; ++i) {
              const double s = stages.gpu_passes->seconds[i];
              if (s <= 0.0) continue;
              passes += fmt::format(" {} {:.3f}s",
                                    core::gpu_preview_pass_name(core::GpuPreviewPass(i)), s);
            }
            fmt::print("    the Standard renderer's passes (GPU timestamps):{}\n", passes);
          }
        }
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

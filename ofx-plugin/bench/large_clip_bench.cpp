// A drive clip much larger than the render: the peak memory the plug-in and the worker add for
// a 640x360 pixel-driven frame when the drive clip is 8000x8000 pixels, against one of the
// frame's own size. The host's own copy of the clip is not counted: it is the host's.
//
//   zelvik_large_clip_bench [--frames N] [--engine legacy|standard] [--clip W,H]...

#include "ofx-plugin/bench/bench_support.hpp"
#include "tools/ofx-host/src/host.h"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zelvik::ofx_host;
using namespace zelvik::bench;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// A black picture with three bright discs, placed in proportion to its size.
FloatImage drive_picture(int w, int h) {
  FloatImage picture{w, h, std::vector<float>(std::size_t(w) * h * 4, 0.0f)};
  for (std::size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 1.0f;
  const double centres[3][2] = {{0.3, 0.4}, {0.6, 0.7}, {0.75, 0.25}};
  const double radius = 0.02 * std::min(w, h) + 1;
  for (const auto& c : centres) {
    const int cx = int(c[0] * w), cy = int(c[1] * h);
    for (int y = std::max(0, int(cy - radius)); y < std::min(h, int(cy + radius) + 1); ++y) {
      for (int x = std::max(0, int(cx - radius)); x < std::min(w, int(cx + radius) + 1); ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
        for (int k = 0; k < 3; ++k) picture.rgba[(std::size_t(y) * w + x) * 4 + k] = 400.0f;
      }
    }
  }
  return picture;
}

struct Figures {
  double host_added_kb = 0;  // peak above what the host held with the clip connected
  double worker_peak_kb = 0;
  double seconds_per_frame = 0;
  int failed = 0;
};

Figures run_case(const fs::path& bundle, const std::string& engine, int clip_w, int clip_h,
                 int frames) {
  Figures f;
  auto opened = Host::open(bundle, {});
  if (!opened) throw std::runtime_error(opened.error().message);
  Host& host = **opened;
  InstanceOptions instance;
  instance.project_size = std::array<double, 2>{double(kWidth), double(kHeight)};
  if (host.start(instance) != kOfxStatOK) throw std::runtime_error("the instance did not start");
  host.set_param_numbers("lightSource", {1});  // "Pixel driven"
  host.set_param_numbers("renderEngine", {engine == "legacy" ? 2.0 : 1.0});
  {
    const FloatImage picture = drive_picture(clip_w, clip_h);
    if (!host.connect_clip("drive", picture)) throw std::runtime_error("drive clip refused");
  }
  const double before = rss_kb(::getpid());
  reset_peak(::getpid());
  RenderOptions options;
  options.bounds = OfxRectI{0, 0, kWidth, kHeight};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    options.time = i;
    if (host.render(options).status != kOfxStatOK) ++f.failed;
  }
  f.seconds_per_frame =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / frames;
  f.host_added_kb = peak_kb(::getpid()) - before;
  if (auto worker = worker_pid()) f.worker_peak_kb = peak_kb(*worker);
  host.destroy_instance();
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return f;
}

int run(int argc, char** argv) {
  int frames = 3;
  std::string engine = "legacy";
  std::vector<std::pair<int, int>> clips;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--frames") {
      frames = std::max(1, std::atoi(value.c_str()));
    } else if (opt == "--engine") {
      engine = value;
    } else if (opt == "--clip") {
      int w = 0, h = 0;
      if (std::sscanf(value.c_str(), "%d,%d", &w, &h) != 2 || w <= 0 || h <= 0) return 2;
      clips.push_back({w, h});
    } else {
      fmt::print(stderr, "unknown option {}\n", opt);
      return 2;
    }
  }
  if (clips.empty()) clips = {{kWidth, kHeight}, {8000, 8000}};
  const PrivateBundle copy(ZELVIK_BENCH_BUNDLE, ZELVIK_BENCH_WORKER);
  const fs::path& bundle = copy.path();
  int code = 0;
  fmt::print("{} renderer, {}x{} pixel-driven frames, {} per clip\n", engine, kWidth, kHeight,
             frames);
  // The plug-in's and the host's one-off allocations go to a frame that is not measured.
  (void)run_case(bundle, engine, clips.front().first, clips.front().second, 1);
  for (const auto& [w, h] : clips) {
    const Figures f = run_case(bundle, engine, w, h, frames);
    fmt::print(
        "  drive clip {}x{}: plug-in peak +{:.0f} MB in the host, worker peak {:.0f} MB, "
        "{:.2f} s a frame{}\n",
        w, h, f.host_added_kb / 1024, f.worker_peak_kb / 1024, f.seconds_per_frame,
        f.failed ? fmt::format(" ({} frames failed)", f.failed) : std::string());
    if (f.failed) code = 1;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  return zelvik::bench::guarded_main("zelvik_large_clip_bench", run, argc, argv);
}

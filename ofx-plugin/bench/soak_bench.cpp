// A long shot through the test host, the plug-in and the real worker, as a farm renders one:
// begin-sequence, one render per frame on one instance, end-sequence. Prints frames per second
// and how the host's and the worker's memory and open descriptors move per frame once warm.
//
//   zelvik_soak_bench [--frames N] [--engine legacy|standard] [--size W,H] [--warm-up N]
//
// The light moves through the shot, so every frame differs; eight ghosts at the low quality keep
// a frame short, since what the soak looks for is what a long shot leaves behind.

#include "ofx-plugin/bench/bench_support.hpp"
#include "tools/ofx-host/src/host.h"

#include <fmt/format.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zelvik::ofx_host;
using namespace zelvik::bench;

struct Sample {
  double seconds = 0;
  double host_rss_kb = 0, host_fds = 0;
  double worker_rss_kb = 0, worker_fds = 0;
};

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  if (n < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

void print_slopes(const char* what, const std::vector<Sample>& samples, std::size_t from,
                  std::size_t to) {
  std::vector<double> t, frame, host_rss, host_fds, worker_rss, worker_fds;
  for (std::size_t i = from; i < to; ++i) {
    t.push_back(samples[i].seconds);
    frame.push_back(static_cast<double>(i));
    host_rss.push_back(samples[i].host_rss_kb);
    host_fds.push_back(samples[i].host_fds);
    worker_rss.push_back(samples[i].worker_rss_kb);
    worker_fds.push_back(samples[i].worker_fds);
  }
  fmt::print(
      "  {} (frames {}-{}): host memory {:+.2f} kB/frame ({:+.2f} kB/s), host descriptors "
      "{:+.4f}/frame; worker memory {:+.2f} kB/frame ({:+.2f} kB/s), worker descriptors "
      "{:+.4f}/frame\n",
      what, from + 1, to, slope(frame, host_rss), slope(t, host_rss), slope(frame, host_fds),
      slope(frame, worker_rss), slope(t, worker_rss), slope(frame, worker_fds));
}

int run(int argc, char** argv) {
  int frames = 1000;
  int warm_up = -1;
  std::string engine = "legacy";
  int width = 160, height = 90;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string value = argv[i + 1];
    if (opt == "--frames") {
      frames = std::max(2, std::atoi(value.c_str()));
    } else if (opt == "--engine") {
      engine = value;
    } else if (opt == "--warm-up") {
      warm_up = std::atoi(value.c_str());
    } else if (opt == "--size") {
      if (std::sscanf(value.c_str(), "%d,%d", &width, &height) != 2) return 2;
    } else {
      fmt::print(stderr, "unknown option {}\n", opt);
      return 2;
    }
  }
  if (engine != "legacy" && engine != "standard") return 2;
  if (warm_up < 0) warm_up = std::max(10, frames / 10);
  warm_up = std::min(warm_up, frames - 2);

  const PrivateBundle copy(ZELVIK_BENCH_BUNDLE, ZELVIK_BENCH_WORKER);
  const fs::path& bundle = copy.path();

  int code = 0;
  {
    auto opened = Host::open(bundle, {});
    if (!opened) {
      fmt::print(stderr, "{}\n", opened.error().message);
      return 2;
    }
    Host& host = **opened;
    InstanceOptions instance;
    instance.project_size = std::array<double, 2>{double(width), double(height)};
    instance.frame_range = {1, double(frames)};
    if (host.start(instance) != kOfxStatOK) return 2;
    host.set_param_numbers("light0.enabled", {1});
    // A few ghosts at a low quality: the soak is about what a long shot leaves behind.
    host.set_param_numbers("overwriteGhostCount", {1});
    host.set_param_numbers("ghostCount", {8});
    host.set_param_numbers("overwriteRenderQuality", {1});
    host.set_param_numbers("renderQuality", {0});
    host.set_param_numbers("renderEngine", {engine == "legacy" ? 2.0 : 1.0});
    host.set_param_key("light0.cursorXY", 1, {0.3, 0.4});
    host.set_param_key("light0.cursorXY", frames, {0.7, 0.6});

    RenderOptions options;
    options.bounds = OfxRectI{0, 0, width, height};
    std::vector<Sample> samples;
    const auto start = std::chrono::steady_clock::now();
    std::optional<pid_t> worker;
    const auto shot = host.render_sequence(1, frames, options, [&](double, const RenderResult&) {
      // What the test host records for tests would grow with the shot; a host keeps none of it.
      host.actions.clear();
      host.suite_requests.clear();
      host.messages.clear();
      if (!worker) worker = worker_pid();
      Sample s;
      s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      s.host_rss_kb = rss_kb(::getpid());
      s.host_fds = fd_count(::getpid());
      if (worker) {
        s.worker_rss_kb = rss_kb(*worker);
        s.worker_fds = fd_count(*worker);
      }
      samples.push_back(s);
    });
    const double total = samples.back().seconds;
    const double warm_seconds = total - samples[warm_up - 1].seconds;
    fmt::print("{} renderer, {}x{}, {} frames on one instance ({} failed)\n", engine, width, height,
               shot.frames, shot.frames_failed);
    fmt::print("  {:.2f} frames/s over the shot, {:.2f} frames/s after {} warm-up frames\n",
               shot.frames / total, (frames - warm_up) / warm_seconds, warm_up);
    fmt::print(
        "  host {:.0f} -> {:.0f} kB, {:.0f} -> {:.0f} descriptors; worker {:.0f} -> {:.0f} "
        "kB, {:.0f} -> {:.0f} descriptors (after warm-up -> last frame)\n",
        samples[warm_up].host_rss_kb, samples.back().host_rss_kb, samples[warm_up].host_fds,
        samples.back().host_fds, samples[warm_up].worker_rss_kb, samples.back().worker_rss_kb,
        samples[warm_up].worker_fds, samples.back().worker_fds);
    const std::size_t n = samples.size();
    const std::size_t mid = static_cast<std::size_t>(warm_up) + (n - warm_up) / 2;
    print_slopes("after warm-up", samples, warm_up, n);
    print_slopes("first half", samples, warm_up, mid);
    print_slopes("second half", samples, mid, n);
    if (shot.frames_failed != 0) code = 1;
    host.destroy_instance();
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  return zelvik::bench::guarded_main("zelvik_soak_bench", run, argc, argv);
}

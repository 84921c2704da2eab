// Times the worker's self-test: the start of the program, the self-test as the farm runs it
// (ZelvikStudioWorker --test, median of three, with its peak memory and the time of each of its
// stages), then the render of the
// built-in preset at 1280x720 split into its stages, the PNG write, and this process's peak
// memory. A fresh session (made and prepared as the serving worker program's) renders the frame
// four times: its first frame against the median of the other three says what the start-up
// left undone. The
// split waits for the GPU after each stage and writes GPU timestamps, which a software driver
// pays for by finishing all work at each one, so it adds up to more than the run.
//
//   zelvik_worker_bench [--size WxH] [--quality Q] [--ghosts N] [--steps N] [--legacy]
//                       [--pixels FILE] [--png PATH]
//
// The options render a cheaper variant; without them the frame is the self-test's own. --quality
// sets the Standard quality, or with --legacy the Legacy sampling density.
// --pixels writes the result's float RGBA pixels (width and height as two u32 first), for
// comparing the images of two builds; with --png the image is kept at PATH instead of a
// scratch folder.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/util/heap.hpp"
#include "platform/ipc/child_process.hpp"
#include "worker/self_test.hpp"
#include "worker/session.hpp"

namespace {

using namespace zelvik;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Median wall time of starting the worker program without a token: it sets up its logging and
// ends at once, so the figure is the cost of loading and starting the program.
std::optional<double> program_start_seconds(const fs::path& logs) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto child =
        ipc::ChildProcess::spawn({ZELVIK_STUDIO_WORKER, {}, {{"ZELVIK_LOG_DIR", logs.string()}}});
    if (!child || !child->wait()) return std::nullopt;
    runs.push_back(seconds_since(start));
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// The self-test program run as the farm runs it, in `dir` (it writes its image to the working
// directory): the median wall time of three runs, the largest peak memory of any child of this
// process in MiB, and the median time of each of the program's stages (from the program's
// start, its own stage marks, to its end as this process sees it); nullopt when a run fails.
struct ProgramRun {
  double seconds = 0.0;
  long peak_mib = 0;
  std::vector<std::pair<std::string, double>> stages;  // the time each stage took
};

std::optional<ProgramRun> self_test_program(const fs::path& dir) {
  std::error_code ec;
  const fs::path before = fs::current_path(ec);
  if (ec) return std::nullopt;
  fs::current_path(dir, ec);
  if (ec) return std::nullopt;
  const fs::path times_file = dir / "stage-times.txt";
  constexpr int kRuns = 3;
  std::vector<double> runs;
  std::vector<std::vector<std::pair<std::string, double>>> splits;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    auto child =
        ipc::ChildProcess::spawn({ZELVIK_STUDIO_WORKER,
                                  {"--test"},
                                  {{"ZELVIK_LOG_DIR", dir.string()},
                                   {worker::self_test_times_variable, times_file.string()}}});
    if (!child) break;
    const auto status = child->wait();
    const auto ended = Clock::now();
    if (!status || !status->success()) break;
    runs.push_back(std::chrono::duration<double>(ended - start).count());
    auto marks = worker::StageTimes::read(times_file);
    if (!marks) {
      fmt::print(stderr, "{}\n", marks.error());
      break;
    }
    // From the spawn to the first mark is the program's start; from the last to the reaped child
    // its exit.
    std::vector<std::pair<std::string, double>> split;
    auto previous = start.time_since_epoch();
    for (const auto& [name, at] : *marks) {
      split.emplace_back(name, std::chrono::duration<double>(at - previous).count());
      previous = at;
    }
    split.emplace_back("exit",
                       std::chrono::duration<double>(ended.time_since_epoch() - previous).count());
    splits.push_back(std::move(split));
  }
  fs::current_path(before, ec);
  if (runs.size() != kRuns) return std::nullopt;
  std::sort(runs.begin(), runs.end());
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  ProgramRun run{runs[kRuns / 2], children.ru_maxrss / 1024, {}};
  for (std::size_t s = 0; s < splits[0].size(); ++s) {
    std::vector<double> each;
    for (const auto& split : splits) {
      if (split.size() == splits[0].size()) each.push_back(split[s].second);
    }
    std::sort(each.begin(), each.end());
    run.stages.emplace_back(splits[0][s].first, each[each.size() / 2]);
  }
  return run;
}

// User and system time of this whole process (the driver's threads too), in seconds.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct FreshWorker {
  double start_up = 0.0;
  double first = 0.0;
  double steady = 0.0;  // median of three
  double first_cpu = 0.0;
  double steady_cpu = 0.0;  // median of three
};

std::optional<FreshWorker> fresh_worker(const core::RenderPreset& builtin,
                                        const worker::protocol::RenderRequest& request) {
  FreshWorker f;
  const auto start = Clock::now();
  auto session = worker::create_prepared_worker_gpu(builtin);
  if (!session) {
    fmt::print(stderr, "{}\n", session.error().display());
    return std::nullopt;
  }
  f.start_up = seconds_since(start);
  std::vector<double> steady, steady_cpu;
  for (int i = 0; i < 4; ++i) {
    const auto frame_start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    auto result = (*session)->render_generation(request);
    if (!result.image) {
      fmt::print(stderr, "{}\n", result.error.value_or("render produced no image"));
      return std::nullopt;
    }
    (i == 0 ? f.first : steady.emplace_back()) = seconds_since(frame_start);
    (i == 0 ? f.first_cpu : steady_cpu.emplace_back()) = process_cpu_seconds() - cpu_start;
  }
  std::sort(steady.begin(), steady.end());
  std::sort(steady_cpu.begin(), steady_cpu.end());
  f.steady = steady[1];
  f.steady_cpu = steady_cpu[1];
  return f;
}

struct Options {
  std::uint32_t width = worker::self_test_width;
  std::uint32_t height = worker::self_test_height;
  std::optional<std::uint32_t> quality;
  std::optional<std::uint64_t> ghosts;
  std::optional<std::uint32_t> steps;
  bool legacy = false;
  std::optional<std::string> pixels;
  std::optional<fs::path> png;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--legacy") {
      o.legacy = true;
    } else if (arg == "--size" && has_value) {
      unsigned w = 0, h = 0;
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 16384 ||
          h > 16384) {
        return std::nullopt;
      }
      o.width = w;
      o.height = h;
    } else if (arg == "--quality" && has_value) {
      o.quality = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--steps" && has_value) {
      o.steps = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--pixels" && has_value) {
      o.pixels = argv[++i];
    } else if (arg == "--ghosts" && has_value) {
      o.ghosts = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--png" && has_value) {
      o.png = fs::path(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

template <typename Image>
bool write_pixels(const std::string& path, const Image& image) {
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return false;
  const std::uint32_t size[2] = {image.width, image.height};
  bool ok = std::fwrite(size, sizeof size, 1, f) == 1;
  ok = ok && std::fwrite(image.pixels.data(), sizeof(image.pixels[0]), image.pixels.size(), f) ==
                 image.pixels.size();
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(temp, path, ec);
  if (!ok || ec) fs::remove(temp, ec);
  return ok && !ec;
}

}  // namespace

int main(int argc, char** argv) {
  // As the worker program does, so that the frames rendered here run on the same heap.
  core::restart_with_heap_huge_pages(argv);
  core::keep_freed_memory_for_reuse();
  const auto options = parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr,
               "usage: {} [--size WxH] [--quality Q] [--ghosts N] [--steps N] [--legacy] "
               "[--pixels FILE] [--png PATH]\n",
               argv[0]);
    return 2;
  }
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("zelvik-worker-bench-{}", ::getpid());
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  const auto started = program_start_seconds(dir);
  // The plain run is the self-test's own frame only.
  const bool own_frame = options->width == worker::self_test_width &&
                         options->height == worker::self_test_height && !options->quality &&
                         !options->ghosts && !options->steps && !options->legacy;
  const auto program = own_frame ? self_test_program(dir) : std::nullopt;

  const auto start = Clock::now();
  auto builtin = worker::load_builtin_preset();
  if (!builtin) {
    fmt::print(stderr, "{}\n", builtin.error().display());
    return 1;
  }
  core::RenderPreset preset = *builtin;
  core::RenderSettings& settings = preset.render_settings;
  if (options->legacy) settings.rendering.engine = core::RenderEngine::Legacy;
  if (options->quality) {
    settings.rendering.standard.quality = *options->quality;
    settings.rendering.legacy.quality.sampling_density = *options->quality;
  }
  if (options->steps) settings.rendering.standard.spectral_interpolation_steps = *options->steps;
  if (options->ghosts) preset.ghost_setups.lens_ghost_render_count = *options->ghosts;

  // A fresh session as the worker program makes one, then its first frame against its steady
  // ones: what the start-up leaves for the first request to prepare.
  std::optional<FreshWorker> fresh;
  if (!options->pixels && !options->png) {
    fresh =
        fresh_worker(*builtin, worker::self_test_request(preset, options->width, options->height));
    if (!fresh) return 1;
  }

  worker::RenderTimings timings;
  auto session = worker::create_worker_session(core::process_environment(), &timings);
  if (!session) {
    fmt::print(stderr, "{}\n", session.error().display());
    return 1;
  }
  worker::protocol::RenderRequest request =
      worker::self_test_request(preset, options->width, options->height);
  // As one light: that road waits for the GPU after each stage, so the stages can be told
  // apart. It draws the same image as the preset alone.
  request.lights = std::vector<core::RenderPreset>{preset};
  auto result = (*session)->render_generation(std::move(request));
  if (!result.image) {
    fmt::print(stderr, "{}\n", result.error.value_or("render produced no image"));
    return 1;
  }
  double sum = 0.0, brightest = 0.0;
  for (std::size_t i = 0; i < result.image->pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += result.image->pixels[i];
    brightest = std::max<double>(brightest, result.image->pixels[i]);
  }
  if (options->pixels && !write_pixels(*options->pixels, *result.image)) {
    fmt::print(stderr, "failed to write {}\n", *options->pixels);
    return 1;
  }
  const auto png_start = Clock::now();
  auto saved =
      worker::save_rgba8_png(options->png.value_or(dir / "test-output.png"), result.image->width,
                             result.image->height, worker::to_rgba8(result.image->pixels));
  const double png = seconds_since(png_start);
  session->reset();
  const double total = seconds_since(start);
  fs::remove_all(dir, ignored);
  if (!saved) {
    fmt::print(stderr, "failed to save PNG: {}\n", saved.error());
    return 1;
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const bool standard = settings.rendering.engine == core::RenderEngine::Standard;
  if (started) fmt::print("program start     {:.3f}s (median of 5)\n", *started);
  if (program) {
    fmt::print(
        "self-test program {:.3f}s (ZelvikStudioWorker --test, median of 3), peak memory {} MiB\n",
        program->seconds, program->peak_mib);
    // The stage names of the program's marks, each the time up to its own end.
    static const std::pair<std::string_view, std::string_view> kStageMeaning[] = {
        {"start", "program start, to the self-test"},
        {"preset", "built-in preset"},
        {"device", "Vulkan instance, device and renderer"},
        {"frame", "render and read-back"},
        {"image", "8-bit values"},
        {"png", "PNG file"},
        {"end", "the rest of the session's teardown (from the frame on)"},
        {"exit", "program exit, seen from here"}};
    for (const auto& [name, seconds] : program->stages) {
      std::string_view meaning;
      for (const auto& [n, m] : kStageMeaning) {
        if (n == name) meaning = m;
      }
      fmt::print("  {:<15} {:.3f}s (median of 3) {}\n", name, seconds, meaning);
    }
  } else if (own_frame) {
    fmt::print("self-test program failed to run\n");
  }
  if (fresh) {
    fmt::print(
        "fresh worker      start-up {:.3f}s, first frame {:.3f}s, steady frame {:.3f}s "
        "(median of 3), first - steady {:+.3f}s\n",
        fresh->start_up, fresh->first, fresh->steady, fresh->first - fresh->steady);
    fmt::print(
        "                  CPU time: first frame {:.3f}s, steady frame {:.3f}s (median of 3), "
        "first - steady {:+.3f}s\n",
        fresh->first_cpu, fresh->steady_cpu, fresh->first_cpu - fresh->steady_cpu);
  }
  fmt::print("stages of the self-test {}x{} ({}, quality {}, {} lens ghosts): {:.3f}s\n",
             options->width, options->height, standard ? "Standard" : "Legacy",
             standard ? settings.rendering.standard.quality
                      : settings.rendering.legacy.quality.sampling_density,
             preset.ghost_setups.lens_ghost_render_count, total);
  fmt::print("  set-up          {:.3f}s (device, pipelines, input textures, targets)\n",
             timings.set_up);
  fmt::print("  trace           {:.3f}s{}\n", timings.trace,
             standard ? " (trace scene on the CPU)" : "");
  fmt::print("  draw            {:.3f}s{}\n", timings.draw,
             standard ? " (GPU tracer and its draws)" : "");
  if (standard && timings.gpu_passes) {
    const core::GpuPreviewProfile& g = *timings.gpu_passes;
    double sum = 0.0;
    for (std::size_t i = 0; i < core::kGpuPreviewPassCount; ++i) {
      const auto pass = static_cast<core::GpuPreviewPass>(i);
      fmt::print("    {:<13} {:.3f}s (GPU timestamps)\n", core::gpu_preview_pass_name(pass),
                 g.seconds[i]);
      sum += g.seconds[i];
    }
    fmt::print("    {:<13} {:.3f}s{}\n", "passes", sum,
               g.complete ? "" : " (not all passes measured)");
    fmt::print(
        "    {} batches, {} chunks; scout rays {}, trace rays {} ({} traced on the CPU in "
        "{:.3f}s); "
        "records: {} triangles, {} splats\n",
        g.batches, g.chunks, g.scout_rays, g.traced_rays, g.cpu_rays, g.cpu_seconds, g.triangles,
        g.splats);
  }
  fmt::print("  post-process    {:.3f}s\n", timings.post_process);
  fmt::print("  readback        {:.3f}s\n", timings.readback);
  fmt::print("  PNG write       {:.3f}s\n", png);
  fmt::print("image             RGB sum {:.4g}, brightest value {:.4g}\n", sum, brightest);
  fmt::print("peak memory       {} MiB\n", usage.ru_maxrss / 1024);
  return 0;
}

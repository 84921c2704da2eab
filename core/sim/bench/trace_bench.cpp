// Rays traced per second per core along ghost paths, at six wavelengths, over a grid of samples
// of the first surface: the two-reflection paths of the f/1.1 double Gauss lens table, one ray at
// a time, and the built-in preset's ghost paths one ray at a time and in batches with each
// tracer kernel; and the cost of the preset's ghosts' band end factors.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/sim/lens/lens_table.hpp"
#include "core/sim/lens/path_finder.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/optics/spectral.hpp"
#include "core/sim/tracer/band_weights.hpp"
#include "core/sim/tracer/evaluation.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/trace_batch.hpp"

namespace {

using namespace zelvik::core;

struct Scene {
  std::vector<TracerSurface> surfaces;
  std::vector<GhostPath> ghosts;  // the paths with reflections
  std::vector<float> wavelengths;
  std::vector<std::array<float, 2>> samples;
  std::array<float, 4> frame_view = kWholeSensorView;  // the preset's frame on the sensor
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

void add_wavelengths_and_samples(Scene& out) {
  out.wavelengths = spectral_color_weights(6).wavelengths_nm;
  constexpr int kGrid = 24;
  for (int i = 0; i < kGrid; ++i) {
    for (int j = 0; j < kGrid; ++j) {
      out.samples.push_back({-1.05f + 2.1f * i / (kGrid - 1), -1.05f + 2.1f * j / (kGrid - 1)});
    }
  }
}

const Scene& table_scene() {
  static const Scene s = [] {
    const auto table =
        read_lens_table(std::string(ZELVIK_LENS_DIR) + "/double-gauss-100mm-f1.1.tsv");
    if (!table) fail(table.error());
    const auto system = lens_system_from_table(*table);
    if (!system) fail(system.error());
    Scene out;
    out.surfaces = build_tracer_surfaces(system->elements);
    auto paths = find_lens_paths(out.surfaces);
    out.ghosts.assign(paths.begin() + 1, paths.end());
    add_wavelengths_and_samples(out);
    return out;
  }();
  return s;
}

const Scene& preset_scene() {
  static const Scene s = [] {
    const auto container = zelvik::assets::builtin_preset_container();
    const auto preset =
        read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
    if (!preset) fail("the built-in preset does not load");
    GhostTracer tracer;
    if (!set_trace_inputs(tracer, preset->lens_system.elements, preset->render_settings)) {
      fail("the built-in preset's lens or settings do not validate");
    }
    Scene out;
    out.surfaces = tracer_surfaces(tracer);
    out.ghosts.assign(tracer.lens_paths->begin() + 1, tracer.lens_paths->end());
    out.frame_view = sensor_window_view_mm(preset->render_settings.sensor_window);
    add_wavelengths_and_samples(out);
    return out;
  }();
  return s;
}

const Vec3 kLight{120.0f, 60.0f, -1000.0f};

void report(benchmark::State& state, std::int64_t rays, std::int64_t reached) {
  state.counters["rays_per_second_per_core"] =
      benchmark::Counter(static_cast<double>(rays), benchmark::Counter::kIsRate);
  state.counters["share_reaching_sensor"] =
      rays ? static_cast<double>(reached) / static_cast<double>(rays) : 0.0;
}

void trace_one_by_one(benchmark::State& state, const Scene& s) {
  std::int64_t rays = 0;
  std::int64_t reached = 0;
  std::size_t ghost = 0;
  for (auto _ : state) {
    const GhostPath& path = s.ghosts[ghost++ % s.ghosts.size()];
    for (float wavelength : s.wavelengths) {
      for (const auto& uv : s.samples) {
        const TraceResultRay r =
            trace_ray_through_path(uv, s.surfaces, path.events, wavelength, kLight);
        reached += r.terminated ? 0 : 1;
        benchmark::DoNotOptimize(r.intensity);
      }
      rays += static_cast<std::int64_t>(s.samples.size());
    }
  }
  report(state, rays, reached);
}

void BM_TwoReflectionGhostRays(benchmark::State& state) {
  trace_one_by_one(state, table_scene());
}

// The preset's ghosts one ray at a time, each result with its own event list.
void BM_PresetGhostRays_OneByOne(benchmark::State& state) {
  const Scene& s = preset_scene();
  std::int64_t rays = 0;
  std::int64_t reached = 0;
  for (auto _ : state) {
    for (const GhostPath& path : s.ghosts) {
      for (float wavelength : s.wavelengths) {
        for (const auto& uv : s.samples) {
          const TraceResultRay r =
              trace_ray_through_path(uv, s.surfaces, path.events, wavelength, kLight);
          reached += r.terminated ? 0 : 1;
          benchmark::DoNotOptimize(r.intensity);
        }
        rays += static_cast<std::int64_t>(s.samples.size());
      }
    }
  }
  report(state, rays, reached);
}

// The preset's ghosts in batches of the whole sample grid, with the kernel given as the argument.
// Each iteration traces every ghost at every wavelength, so the shares reaching the sensor of
// the runs above must agree.
void BM_PresetGhostRays_Batch(benchmark::State& state) {
  const auto kernel = static_cast<TracerKernel>(state.range(0));
  state.SetLabel(std::string(tracer_kernel_name(kernel)));
  if (!tracer_kernel_supported(kernel)) {
    state.SkipWithError("this processor lacks the kernel's instructions");
    return;
  }
  const Scene& s = preset_scene();
  RayBatch batch;
  std::int64_t rays = 0;
  std::int64_t reached = 0;
  for (auto _ : state) {
    for (const GhostPath& path : s.ghosts) {
      for (float wavelength : s.wavelengths) {
        trace_rays_through_path(s.samples, s.surfaces, path.events, wavelength, kLight, batch,
                                kernel);
        for (std::uint64_t i = 0; i < batch.size; ++i) reached += batch.terminated[i] ? 0 : 1;
        benchmark::DoNotOptimize(batch.intensity.data());
        rays += static_cast<std::int64_t>(s.samples.size());
      }
    }
  }
  report(state, rays, reached);
}

// Every ghost path's band end factors at the six wavelengths, one ghost after another: the CPU
// time the renderers add to a frame for them (it reports ghosts per second).
void BM_PresetGhostBandFactors(benchmark::State& state) {
  const Scene& s = preset_scene();
  std::int64_t ghosts = 0;
  for (auto _ : state) {
    for (const GhostPath& path : s.ghosts) {
      const auto factors = ghost_band_factors(s.surfaces, path.events, kLight, s.wavelengths);
      benchmark::DoNotOptimize(factors.data());
      ++ghosts;
    }
  }
  state.counters["ghosts_per_second_per_core"] =
      benchmark::Counter(static_cast<double>(ghosts), benchmark::Counter::kIsRate);
}

// The same from the rays the preset's frame shows, as the renderers find them: ghosts of which
// the frame sees a sliver search the finer grid.
void BM_PresetGhostBandFactors_FrameView(benchmark::State& state) {
  const Scene& s = preset_scene();
  std::int64_t ghosts = 0;
  for (auto _ : state) {
    for (const GhostPath& path : s.ghosts) {
      const auto factors =
          ghost_band_factors(s.surfaces, path.events, kLight, s.wavelengths, s.frame_view);
      benchmark::DoNotOptimize(factors.data());
      ++ghosts;
    }
  }
  state.counters["ghosts_per_second_per_core"] =
      benchmark::Counter(static_cast<double>(ghosts), benchmark::Counter::kIsRate);
}

// The same through the cache both renderers share, primed once: what a steady frame (the same
// lens and light as the frame before) pays for the factors.
void BM_PresetGhostBandFactors_Cached(benchmark::State& state) {
  const Scene& s = preset_scene();
  BandFactorCache cache;
  for (const GhostPath& path : s.ghosts)
    cache.factors(s.surfaces, path.events, kLight, s.wavelengths);
  std::int64_t ghosts = 0;
  for (auto _ : state) {
    for (const GhostPath& path : s.ghosts) {
      const auto factors = cache.factors(s.surfaces, path.events, kLight, s.wavelengths);
      benchmark::DoNotOptimize(factors.data());
      ++ghosts;
    }
  }
  state.counters["ghosts_per_second_per_core"] =
      benchmark::Counter(static_cast<double>(ghosts), benchmark::Counter::kIsRate);
}

// One thread, timed by its CPU time: the rate of one core, whatever else the machine runs.
BENCHMARK(BM_TwoReflectionGhostRays)->Threads(1);
BENCHMARK(BM_PresetGhostRays_OneByOne)->Threads(1);
BENCHMARK(BM_PresetGhostRays_Batch)
    ->Arg(static_cast<int>(TracerKernel::Scalar))
    ->Arg(static_cast<int>(TracerKernel::Sse2))
    ->Arg(static_cast<int>(TracerKernel::Avx2))
    ->Threads(1);
BENCHMARK(BM_PresetGhostBandFactors)->Threads(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresetGhostBandFactors_FrameView)->Threads(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresetGhostBandFactors_Cached)->Threads(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

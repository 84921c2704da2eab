// Rays traced per second per core along the two-reflection ghost paths of the f/1.1 double
// Gauss, at six wavelengths, over a grid of samples of the first surface.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/sim/lens/lens_table.hpp"
#include "core/sim/lens/path_finder.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/optics/spectral.hpp"
#include "core/sim/tracer/evaluation.hpp"

namespace {

using namespace zelvik::core;

struct Scene {
  std::vector<TracerSurface> surfaces;
  std::vector<GhostPath> ghosts;  // the two-reflection paths
  std::vector<float> wavelengths;
  std::vector<std::array<float, 2>> samples;
};

const Scene& scene() {
  static const Scene s = [] {
    const auto table = read_lens_table(std::string(ZELVIK_LENS_DIR) + "/double-gauss-100mm-f1.1.tsv");
    if (!table) {
      std::fprintf(stderr, "%s\n", table.error().c_str());
      std::exit(1);
    }
    const auto system = lens_system_from_table(*table);
    if (!system) {
      std::fprintf(stderr, "%s\n", system.error().c_str());
      std::exit(1);
    }
    Scene out;
    out.surfaces = build_tracer_surfaces(system->elements);
    auto paths = find_lens_paths(out.surfaces);
    out.ghosts.assign(paths.begin() + 1, paths.end());
    out.wavelengths = spectral_color_weights(6).wavelengths_nm;
    constexpr int kGrid = 24;
    for (int i = 0; i < kGrid; ++i) {
      for (int j = 0; j < kGrid; ++j) {
        out.samples.push_back({-1.05f + 2.1f * i / (kGrid - 1), -1.05f + 2.1f * j / (kGrid - 1)});
      }
    }
    return out;
  }();
  return s;
}

void BM_TwoReflectionGhostRays(benchmark::State& state) {
  const Scene& s = scene();
  const Vec3 light{120.0f, 60.0f, -1000.0f};
  std::int64_t rays = 0;
  std::int64_t reached = 0;
  std::size_t ghost = 0;
  for (auto _ : state) {
    const GhostPath& path = s.ghosts[ghost++ % s.ghosts.size()];
    for (float wavelength : s.wavelengths) {
      for (const auto& uv : s.samples) {
        const TraceResultRay r = trace_ray_through_path(uv, s.surfaces, path.events, wavelength, light);
        reached += r.terminated ? 0 : 1;
        benchmark::DoNotOptimize(r.intensity);
      }
      rays += static_cast<std::int64_t>(s.samples.size());
    }
  }
  state.counters["rays_per_second_per_core"] =
      benchmark::Counter(static_cast<double>(rays), benchmark::Counter::kIsRate);
  state.counters["share_reaching_sensor"] =
      rays ? static_cast<double>(reached) / static_cast<double>(rays) : 0.0;
}

// One thread, timed by its CPU time: the rate of one core, whatever else the machine runs.
BENCHMARK(BM_TwoReflectionGhostRays)->Threads(1);

}  // namespace

BENCHMARK_MAIN();

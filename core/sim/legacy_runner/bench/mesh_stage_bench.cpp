// Times the Legacy renderer's mesh stage (every ghost of the built-in preset, as its frame traces
// them) ray by ray and in batches on each tracer kernel this processor runs, and checks that all
// routes give the same meshes.
//
//   zelvik_mesh_stage_bench [repeats] [threads]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/mesh/vertex_tracing.hpp"
#include "core/util/thread_pool.hpp"

using namespace zelvik::core;

namespace {

// Joins the raw vertex bytes and then the raw index bytes, so that main can compare two routes'
// meshes with one ==. The match is bit for bit: a last-digit rounding difference or a changed
// triangle order counts as a different mesh. Draw ranges and colour scales are not part of it.
std::vector<std::uint8_t> bytes_of(const GhostMeshBatch& batch) {
  std::vector<std::uint8_t> out(batch.vertices.size() * sizeof(GhostVertex) +
                                batch.indices.size() * 4);
  // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
  if (!batch.vertices.empty()) {
    std::memcpy(out.data(), batch.vertices.data(), batch.vertices.size() * sizeof(GhostVertex));
  }
  if (!batch.indices.empty()) {
    std::memcpy(out.data() + batch.vertices.size() * sizeof(GhostVertex), batch.indices.data(),
                batch.indices.size() * 4);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, so "abc" and "-3" both end as one repeat. At least
  // one is needed, or best would stay 0 and the divisions by it below would fail.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t threads =
      argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 1;
  const auto container = zelvik::assets::builtin_preset_container();
  auto preset =
      read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  if (!preset) {
    fmt::print(stderr, "the built-in preset does not read\n");
    return 1;
  }
  GhostTracer tracer;
  if (!set_trace_inputs(tracer, preset->lens_system.elements, preset->render_settings)) {
    fmt::print(stderr, "the built-in preset's trace inputs are invalid\n");
    return 1;
  }
  GhostSetups stored = preset->ghost_setups;
  // If the setups cannot be resolved, the preset's stored ones are used as they are.
  if (auto resolved = resolve_ghost_setups(tracer, stored)) stored = *resolved;
  const GhostSetups setups = expand_ghost_setups(stored, std::nullopt, GhostVisibilityFilter::None);

  // The per-ray route must stay first, as the loop below measures the other routes against it.
  std::vector<std::pair<const char*, MeshTraceRoute>> routes = {
      {"per-ray", {true, TracerKernel::Scalar}}};
  if (tracer_kernel_supported(TracerKernel::Scalar))
    routes.push_back({"scalar", {false, TracerKernel::Scalar}});
  if (tracer_kernel_supported(TracerKernel::Sse2))
    routes.push_back({"sse2", {false, TracerKernel::Sse2}});
  if (tracer_kernel_supported(TracerKernel::Avx2))
    routes.push_back({"avx2", {false, TracerKernel::Avx2}});

  ThreadPool pool(threads);
  fmt::print(
      "built-in preset: {} lens + {} body ghosts, density {}, {} steps, {} wavelengths, "
      "{} thread(s), best of {}\n",
      setups.lens_ghost_render_count, setups.body_ghost_render_count,
      tracer.quality.sampling_density, tracer.quality.refinement_steps,
      preset->render_settings.simulation.wavelength_count, threads, repeats);
  fmt::print("{:>8} {:>10} {:>10} {:>12} {:>9} {:>7}\n", "route", "ms", "rays", "rays/s",
             "speed-up", "same");
  std::vector<std::uint8_t> reference;
  double per_ray_seconds = 0.0;
  for (const auto& [name, route] : routes) {
    set_mesh_trace_route(route);
    // Kept across a route's repeats: run_ghost_traces reads the last costs from its draw ranges
    // before clearing it, so the first repeat takes the ghosts in job order and later ones start
    // with the costliest.
    GhostMeshBatch batch;
    double best = 0.0;
    // Each run resets this, so the rays printed are those of one repeat, not a sum.
    GhostTraceStats stats;
    for (int r = 0; r < repeats; ++r) {
      const auto start = std::chrono::steady_clock::now();
      const auto ok = run_ghost_traces(tracer, setups, batch, pool, &stats);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ok) {
        fmt::print(stderr, "trace failed: {}\n", ok.error());
        return 1;
      }
      if (r == 0 || seconds < best) best = seconds;
    }
    const std::vector<std::uint8_t> bytes = bytes_of(batch);
    if (reference.empty()) {
      reference = bytes;
      per_ray_seconds = best;
    }
    // With 200 ms per ray and 50 ms for this route, the speed-up reads 4.00x. A "NO" leaves the
    // exit code at 0.
    fmt::print("{:>8} {:>10.2f} {:>10} {:>12.0f} {:>8.2f}x {:>7}\n", name, best * 1e3,
               stats.traced_rays, static_cast<double>(stats.traced_rays) / best,
               per_ray_seconds / best, bytes == reference ? "yes" : "NO");
  }
  set_mesh_trace_route(std::nullopt);
  return 0;
}

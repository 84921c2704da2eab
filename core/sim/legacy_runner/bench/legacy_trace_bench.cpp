// Traces every lens ghost of the double Gauss preset with the default Legacy quality on pools of
// 1, 2, 4, ... threads up to all cores, and prints ghosts per second, rays per second and the
// speed-up over one thread.
//
//   zelvik_legacy_trace_bench [repeats]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/model/ghost_setups.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/lens/lens_table.hpp"
#include "core/util/thread_pool.hpp"

using namespace zelvik::core;

namespace {

// Measures how the time of run_ghost_traces falls as threads are added. The main function loads
// the lens table, hands its elements to the tracer and builds one setup for each lens path, then
// calls run once per thread count and prints a row from the Figures it returns. The one-thread row
// has to come first, because the later rows are divided into its time. A failed load, validation
// or trace prints its error and ends the program with status 1.
struct Figures {
  double seconds = 0.0;
  GhostTraceStats stats;
  std::size_t vertices = 0;
};

// The pool is built before the clock starts, so starting threads is not timed, and the batch is
// reused between repeats. Needs at least one repeat, or the returned time stays 0 and the caller
// divides by it.
Figures run(GhostTracer& tracer, const GhostSetups& setups, std::size_t threads, int repeats) {
  ThreadPool pool(threads);
  GhostMeshBatch batch;
  Figures best;
  for (int r = 0; r < repeats; ++r) {
    GhostTraceStats stats;
    const auto start = std::chrono::steady_clock::now();
    const auto ok = run_ghost_traces(tracer, setups, batch, pool, &stats);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      fmt::print(stderr, "trace failed: {}\n", ok.error());
      std::exit(1);
    }
    // The first repeat is taken unconditionally, since no time could beat the initial 0 seconds.
    if (r == 0 || seconds < best.seconds) best = {seconds, stats, batch.vertices.size()};
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto table = read_lens_table(ZELVIK_LENS_DIR "/double-gauss-100mm-f1.1.tsv");
  if (!table) {
    fmt::print(stderr, "{}\n", table.error());
    return 1;
  }
  const auto lens = lens_system_from_table(*table);
  if (!lens) {
    fmt::print(stderr, "{}\n", lens.error());
    return 1;
  }
  RenderSettings settings;  // default Legacy quality and wavelengths
  settings.light_type = LightType::Light3D;
  settings.light_3d = Light3D{40.0f, 25.0f, -1000.0f};
  GhostTracer tracer;
  if (!set_trace_inputs(tracer, lens->elements, settings)) {
    fmt::print(stderr, "the preset's trace inputs are invalid\n");
    return 1;
  }
  GhostSetups setups;
  setups.lens_ghosts.clear();
  setups.lens_body_ghosts.clear();
  for (std::uint64_t id = 0; id < tracer.lens_paths->size(); ++id) {
    setups.lens_ghosts.push_back({id, GhostKind::Lens, std::nullopt});
  }
  setups.lens_ghost_render_count = setups.lens_ghosts.size();
  setups.body_ghost_render_count = 0;
  const GhostSetups expanded =
      expand_ghost_setups(setups, std::nullopt, GhostVisibilityFilter::None);

  // The library may report 0 cores when it cannot tell.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::size_t> counts;
  // Stopping below the core count avoids a duplicate last entry: 8 cores give 1, 2, 4, 8 and 12
  // give 1, 2, 4, 8, 12.
  for (std::size_t t = 1; t < cores; t *= 2) counts.push_back(t);
  counts.push_back(cores);

  fmt::print("{} ghosts, density {}, {} steps, {} wavelengths, best of {}\n",
             expanded.lens_ghost_render_count, tracer.quality.sampling_density,
             tracer.quality.refinement_steps, settings.simulation.wavelength_count, repeats);
  fmt::print("{:>7} {:>10} {:>12} {:>14} {:>10} {:>11}\n", "threads", "seconds", "ghosts/s",
             "rays/s", "speed-up", "efficiency");
  double single = 0.0;
  for (std::size_t threads : counts) {
    const Figures f = run(tracer, expanded, threads, repeats);
    if (threads == 1) single = f.seconds;
    // If one thread takes 2.0 s and eight take 0.5 s, the speed-up is 4 and the efficiency 4 / 8 =
    // 0.50.
    const double speed_up = single / f.seconds;
    fmt::print("{:>7} {:>10.4f} {:>12.1f} {:>14.0f} {:>9.2f}x {:>10.2f}\n", threads, f.seconds,
               static_cast<double>(f.stats.jobs) / f.seconds,
               static_cast<double>(f.stats.traced_rays) / f.seconds, speed_up,
               speed_up / static_cast<double>(threads));
  }
  return 0;
}

// Time of one light query and one occluder query through the reader thread, on the largest
// sample scene (the chess set) and on the shader-ball scene, which has lights.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "usd/lights.hpp"
#include "usd/occluder.hpp"
#include "usd/scene_reader.hpp"

namespace {

using namespace zelvik::usd::scene;

const std::string kChessSet =
    std::string(ZELVIK_USD_SAMPLES) + "/full_assets/OpenChessSet/chess_set.usda";
const std::string kShaderBall = std::string(ZELVIK_USD_SAMPLES) +
                                "/full_assets/StandardShaderBall/standard_shader_ball_scene.usda";

// Opens each scene once and keeps its reader until the program exits, so the light and occluder
// benches of one scene share it and opening stays outside the timed loops. References into a
// std::map survive later insertions, so the one returned stays valid when another scene is added.
SceneReader& reader_for(const std::string& path) {
  // The samples reference MaterialX documents they do not ship, so composition is not strict.
  static std::map<std::string, SceneReader> readers;
  auto it = readers.find(path);
  if (it == readers.end()) {
    SceneReaderOptions options;
    options.strict_composition = false;
    auto r = spawn_scene_reader(path, options, make_revision_counter());
    if (!r) {
      // Without a scene there is nothing to measure, so the whole run ends here.
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::exit(1);
    }
    it = readers.emplace(path, std::move(*r)).first;
  }
  return it->second;
}

void light_query_bench(benchmark::State& state, const std::string& path) {
  auto& reader = reader_for(path);
  std::size_t lights = 0;
  for (auto _ : state) {
    auto r = read_scene_lights(reader, "/", 3.0);
    if (!r) state.SkipWithError(r.error().display().c_str());
    lights = r ? r->lights.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  // Shows the light count of the last iteration beside the time, so that timings can be judged
  // against the amount of work.
  state.counters["lights"] = static_cast<double>(lights);
}

// Works like the light bench above, with the triangle count as the measure of work.
void occluder_query_bench(benchmark::State& state, const std::string& path) {
  auto& reader = reader_for(path);
  std::size_t triangles = 0;
  for (auto _ : state) {
    auto r = read_occluder_mesh(reader, true, 3.0);
    if (!r) state.SkipWithError(r.error().display().c_str());
    triangles = r ? r->triangles.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["triangles"] = static_cast<double>(triangles);
}

// Whichever bench of a scene runs first opens its reader; the other finds it ready.
BENCHMARK_CAPTURE(light_query_bench, chess_set, kChessSet)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(occluder_query_bench, chess_set, kChessSet)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(light_query_bench, shader_ball, kShaderBall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(occluder_query_bench, shader_ball, kShaderBall)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

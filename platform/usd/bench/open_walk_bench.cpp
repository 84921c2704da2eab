// Time to open the largest sample scene and walk every prim, reading each attribute and the
// world transform.

#include <benchmark/benchmark.h>

#include "platform/usd/stage.hpp"

namespace zelvik::usd {
namespace {

// Times opening a sample scene and then visiting its prims from "/" with an explicit stack;
// open_and_walk repeats this per benchmark iteration for two scenes, and the number of reads that
// gave a value is kept alive and reported.
void walk(const Stage& stage, XformCache& cache, std::size_t& reads) {
  std::vector<std::string> todo{"/"};
  while (!todo.empty()) {
    const Prim* p = stage.prim(todo.back());
    todo.pop_back();
    if (!p) continue;
    if (cache.local_to_world(*p)) ++reads;
    // A property authored in several opinions is resolved once for each of them, so the count can
    // exceed the number of distinct attributes.
    for (const auto& o : p->opinions)
      for (const auto& prop : o.spec->properties)
        if (!prop.is_relationship && stage.resolve_attribute(*p, prop.name, 3.0).value) ++reads;
    for (const auto& c : p->children) todo.push_back(child_spec_path(p->path, c));
  }
}

void open_and_walk(benchmark::State& state, const char* relative) {
  const std::string path = std::string(ZELVIK_USD_SAMPLES) + relative;
  for (auto _ : state) {
    auto stage = Stage::open(path, {});
    if (!stage) {
      state.SkipWithError(stage.error().c_str());
      return;
    }
    // Built anew for the stage of this iteration, at the same time, 3.0, that walk reads
    // attributes.
    XformCache cache(**stage, 3.0);
    std::size_t reads = 0;
    walk(**stage, cache, reads);
    benchmark::DoNotOptimize(reads);
    state.counters["prims_and_values"] = static_cast<double>(reads);
  }
}

BENCHMARK_CAPTURE(open_and_walk, shader_ball,
                  "/full_assets/StandardShaderBall/standard_shader_ball_scene.usda")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(open_and_walk, chess_set, "/full_assets/OpenChessSet/chess_set.usda")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvik::usd

BENCHMARK_MAIN();

// The cost of the dirty check that the menu bar and the header run every frame: the byte form
// of a document the size of the built-in preset, and its comparison with the saved one.
#include <benchmark/benchmark.h>

#include "gui/editing/undo_history.hpp"

namespace {

zelvik::gui::DocumentSnapshot document() {
  zelvik::gui::DocumentSnapshot s;
  s.elements.resize(30);  // a large lens design
  s.label = "double Gauss 100 mm f/1.1";
  const zelvik::core::GhostSetups defaults;  // 200 lens and 16 body ghosts
  s.lens_ghosts = defaults.lens_ghosts;
  s.lens_body_ghosts = defaults.lens_body_ghosts;
  s.lens_ghost_render_count = defaults.lens_ghost_render_count;
  return s;
}

void BM_DirtyCheck(benchmark::State& state) {
  const auto s = document();
  const auto saved = zelvik::gui::snapshot_document_state(s);
  for (auto _ : state) benchmark::DoNotOptimize(zelvik::gui::forms_differ(saved, s));
  state.counters["form_bytes"] = double(saved ? saved->size() : 0);
}
BENCHMARK(BM_DirtyCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

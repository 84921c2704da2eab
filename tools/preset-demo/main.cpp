// Builds a small render preset in code (a singlet with an iris and a sensor) and prints its
// JSON form, read back and checked, to standard output.

#include <cstdio>

#include "core/model/json.hpp"
#include "core/model/preset.hpp"

using namespace zelvik::core;

namespace {

// Fills in a preset by hand, turns it into JSON and parses that text again before anything reaches
// standard output. The elements run from front to sensor, and their order in the list is part of
// the data. Either failure goes to standard error with exit code 1, so output on standard output
// has passed the round trip.
RenderPreset singlet_preset() {
  RenderPreset p;
  p.lens_system.label = "Singlet f/4 demo";
  p.lens_system.elements = {
      Element{6.0, 0.0, 0.0, LensSurface{SphericalLens{51.7, 12.0}},
              Material{SimpleGlass{1.5168, 64.17}}, Coating{99.6, 1.38}, "front"},
      Element{5.0, 0.0, 0.0, LensSurface{SphericalLens{-51.7, 12.0}}, Material{Air{}},
              Coating{99.6, 1.38}, "back"},
      Element{45.0, 0.0, 0.0, Iris{6, 6.25, 0.0, 0.5, 1.0}, Material{Air{}}, std::nullopt, "stop"},
      Element{0.0, 0.0, 0.0, SensorElement{36.0, 24.0}, Material{Air{}}, std::nullopt, "sensor"},
  };
  p.ghost_setups.lens_ghosts = {GhostSetup{0, GhostKind::Lens, std::nullopt},
                                GhostSetup{1, GhostKind::Lens, std::nullopt}};
  p.ghost_setups.lens_body_ghosts.clear();
  p.ghost_setups.lens_ghost_render_count = 2;
  return p;
}

}  // namespace

int main() {
  const RenderPreset preset = singlet_preset();
  auto text = write_json(preset);
  if (!text) {
    std::fprintf(stderr, "zelvik-preset-demo: %s\n", text.error().message.c_str());
    return 1;
  }
  auto back = read_json<RenderPreset>(*text);
  // The first test catches text that does not parse and must come first, because *back exists only
  // after success. The second catches values lost or altered in writing.
  if (!back || !(*back == preset)) {
    std::fprintf(stderr, "zelvik-preset-demo: the preset did not read back unchanged\n");
    return 1;
  }
  std::printf("%s\n", text->c_str());
  return 0;
}

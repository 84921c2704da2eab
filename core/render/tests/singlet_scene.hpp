/*
 * Prepares a lens for trace tests: it gives the tracer its elements and fixed settings, then
 * derives the GPU trace scene from that tracer and returns the two together.
 */
#pragma once

#include <string>
#include <vector>

#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/sim/tests/fixtures.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"

namespace zelvik::core::test {

// A lens with its trace scene, traced from a 3-D light off the axis.
struct SingletScene {
  GhostTracer tracer;
  GpuTraceScene scene;
};

inline SingletScene lens_scene(const std::vector<Element>& elements,
                               std::uint64_t wavelengths = 5) {
  SingletScene s;
  RenderSettings settings = settings_with_manual_pinhole({-2.0f, 2.0f, 0.5f, 0.5f});
  settings.light_type = LightType::Light3D;
  settings.light_3d = {2.0f, -1.0f, -200.0f};
  settings.simulation.wavelength_count = wavelengths;
  // Must come before the scene is prepared from the tracer. The check below is an EXPECT, as
  // ASSERT works only in functions that return nothing.
  const auto ok = set_trace_inputs(s.tracer, elements, settings);
  EXPECT_TRUE(ok) << (ok ? std::string() : debug_string(ok.error()));
  s.scene = prepare_gpu_trace_scene(s.tracer).value();
  return s;
}

inline SingletScene singlet_scene(std::uint64_t wavelengths = 5) {
  return lens_scene(singlet(), wavelengths);
}

}  // namespace zelvik::core::test

#pragma once
// Small Legacy renders of the built-in lens for the tests of the GPU session.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "protocol/worker_request.hpp"
#include "worker/self_test.hpp"

namespace zelvik::worker::test {

// The built-in preset on the Legacy renderer, at a low tracing quality.
inline core::RenderPreset legacy_preset() {
  auto preset = load_builtin_preset();
  EXPECT_TRUE(preset);
  core::RenderPreset p = preset ? *preset : core::RenderPreset{};
  p.render_settings.rendering.engine = core::RenderEngine::Legacy;
  // A starburst pattern about the size of the small frames: a larger one would be sampled
  // sparsely, so that a sub-texel shift between two roads changes what a pixel picks up.
  p.render_settings.starburst.fft_size = 64;
  // The light these tests were written for; the comparisons' absolute floor suits its levels.
  p.render_settings.light.strength = 1.0f;
  return p;
}

// The built-in preset on the Standard renderer, at a low quality and with few ghosts, so that
// the GPU tracer stays quick on the software driver.
inline core::RenderPreset standard_preset() {
  core::RenderPreset p = legacy_preset();
  p.render_settings.rendering.engine = core::RenderEngine::Standard;
  p.render_settings.rendering.standard.quality = 10;
  p.ghost_setups.lens_ghost_render_count = 12;
  return p;
}

// A 40x24 frame rendered whole, with the given lights.
inline protocol::RenderRequest small_request(std::uint64_t generation,
                                             std::vector<core::RenderPreset> lights) {
  protocol::RenderRequest r;
  r.generation = generation;
  r.region_of_definition = {0, 0, 40, 24};
  r.render_window = r.region_of_definition;
  r.tile_width = 40;
  r.tile_height = 24;
  r.lights = std::move(lights);
  r.preset = legacy_preset();
  return r;
}

inline double channel_sum(const std::vector<float>& pixels) {
  double sum = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (i % 4 != 3) sum += pixels[i];
  }
  return sum;
}

// Every colour channel of `actual` is `expected` within half-float rounding of the accumulated
// target: relative 2^-10 and a half for each of the `terms` rounded images summed into
// `expected` (the default is a sum of two), plus a floor for tiny values.
inline void expect_half_close(const std::vector<float>& actual, const std::vector<float>& expected,
                              int terms = 2) {
  ASSERT_EQ(actual.size(), expected.size());
  int reported = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (i % 4 == 3) continue;
    const double tolerance = 1.5 * terms * std::ldexp(std::fabs(expected[i]), -10) + 1e-6;
    if (std::fabs(actual[i] - expected[i]) > tolerance && reported++ < 5) {
      ADD_FAILURE() << "value " << i << ": " << actual[i] << " vs " << expected[i];
    }
  }
}

}  // namespace zelvik::worker::test

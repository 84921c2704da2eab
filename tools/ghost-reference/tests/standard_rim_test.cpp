// The Standard engine's rims against the Monte Carlo reference on a small frame: a ghost of the
// built-in preset whose rim the dispersion spreads into a rainbow band, drawn alone. Its rim
// carries no pattern beyond the reference's own noise, and no channel darker than the
// reference's. Cells that the rim squeezes into slivers narrower than a pixel, drawn by the
// pixel centres they covered and their copies two pixels apart, left a dotted band.
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/util/thread_pool.hpp"
#include "tools/ghost-reference/engine_frames.hpp"
#include "tools/ghost-reference/ghost_reference.hpp"
#include "tools/ghost-reference/image_measures.hpp"

namespace zelvik::tools {
namespace {

using namespace zelvik::core;

class StandardRimTest : public core::test::RenderTest {};

TEST_F(StandardRimTest, DispersedRimHasNoPatternBeyondTheReferencesNoise) {
  const auto container = assets::builtin_preset_container();
  auto preset =
      read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  ASSERT_TRUE(preset.has_value());
  RenderSettings settings = ghost_term_settings(preset->render_settings);
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, preset->lens_system.elements, settings).has_value());
  GhostSetups stored = preset->ghost_setups;
  if (auto resolved = resolve_ghost_setups(tracer, stored)) stored = *resolved;
  auto expanded = render_ghost_setups(tracer, stored, std::nullopt, GhostVisibilityFilter::None);
  ASSERT_TRUE(expanded.has_value());
  // The large ghost with the rainbow rim (reflected at the faces of the front doublet).
  std::optional<GhostSetup> ghost;
  for (const GhostSetup& g : expanded->lens_ghosts) {
    if (g.path_id == 82) ghost = g;
  }
  ASSERT_TRUE(ghost.has_value());
  const GhostSetups alone = only_ghost(*ghost);
  make_device();
  auto renderer = engine_renderer(device, queue, preset->lens_system.elements, settings);
  ASSERT_TRUE(renderer.has_value()) << renderer.error();
  ThreadPool pool(2);
  ReferenceOptions options;
  options.rays_per_pixel = 400.0;
  // The dotted band left about 2.6 times the reference's noise along this rim (0.19 against 0.076);
  // the slivers' copies a pixel apart, 1.4 times (0.107).
  for (const auto& [width, height] : {std::pair{320u, 180u}}) {
    auto reference = render_ghost_reference(tracer, preset->lens_system.elements, alone, width,
                                            height, options, pool);
    ASSERT_TRUE(reference.has_value()) << reference.error();
    auto frame =
        render_engine_frame(Engine::Standard, *renderer, preset->lens_system, alone, width, height);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const Footprint region = footprint(reference->image, 0.1);
    ASSERT_GT(region.area, 1000u);
    const double reference_noise = rim_noise(reference->image, region);
    const double noise = rim_noise(*frame, region);
    const Negatives reference_negative = negatives(reference->image), negative = negatives(*frame);
    const GhostMeasures m = measure_against(reference->image, *frame);
    std::printf(
        "%ux%u: rim noise %.4f (reference %.4f), energy %.3f, outline %.3f worst %.1f px, ssim "
        "%.3f, negative %zu (%.3g; reference %zu, %.3g; peak %.3g)\n",
        width, height, noise, reference_noise, m.energy_ratio, m.outline.overlap,
        m.outline.worst_distance, m.ssim, negative.pixels, negative.lowest,
        reference_negative.pixels, reference_negative.lowest, region.peak);
    EXPECT_LT(noise, 1.2 * reference_noise);
    // Its light between the wavelength samples: spread linearly from theirs it came out 15 %
    // short of the reference.
    EXPECT_NEAR(m.energy_ratio, 1.0, 0.02);
    // Violet light has a negative working-space channel in the reference too; none darker than
    // the reference's own noise allows (a cap that doubled a negative channel gave twice its).
    EXPECT_GE(negative.lowest, reference_negative.lowest - 0.01 * region.peak);
    EXPECT_GT(m.ssim, 0.98);
  }
}

}  // namespace
}  // namespace zelvik::tools

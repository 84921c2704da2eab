// The Standard and the Legacy renderer draw the same ghosts of the same light: each ghost lands
// in the same place with the same light, whichever engine traces it.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/render/ghost_draw.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/readback.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/lens/lens_table.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/trace/runner.hpp"
#include "core/trace/thread_pool.hpp"

namespace zelvik::core::test {
namespace {

constexpr std::uint32_t kWidth = 96;
constexpr std::uint32_t kHeight = 64;

struct Moments {
  double energy = 0.0;
  double x = 0.0;
  double y = 0.0;
};

Moments moments(const RgbHalfImage& image) {
  Moments m;
  for (std::uint32_t py = 0; py < kHeight; ++py) {
    for (std::uint32_t px = 0; px < kWidth; ++px) {
      double v = 0.0;
      for (int c = 0; c < 3; ++c) v += half_to_float(image.pixels[(std::size_t(py) * kWidth + px) * 3 + c]);
      m.energy += v;
      m.x += v * (px + 0.5);
      m.y += v * (py + 0.5);
    }
  }
  if (m.energy > 0.0) {
    m.x /= m.energy;
    m.y /= m.energy;
  }
  return m;
}

class StandardLegacyTest : public RenderTest {};

TEST_F(StandardLegacyTest, GhostsLandInThePlaceWithTheLightOfTheLegacyRender) {
  const auto table = read_lens_table(ZELVIK_RENDER_TEST_LENS);
  ASSERT_TRUE(table.has_value());
  LensSystem lens = lens_system_from_table(*table).value();
  for (Element& e : lens.elements) {
    if (auto* iris = std::get_if<Iris>(&e.kind)) iris->roundness = 1.0;
  }
  RenderSettings settings;
  settings.simulation.wavelength_count = 5;
  settings.simulation.instance_count = 3;
  settings.rendering.legacy.quality.sampling_density = 10;
  settings.rendering.legacy.quality.refinement_steps = 2;
  settings.rendering.standard.quality = 30;
  settings.sensor_window.format_width_px = kWidth;
  settings.sensor_window.format_height_px = kHeight;
  settings.light_type = LightType::Light3D;
  settings.light_3d = Light3D{60.0f, 20.0f, -1000.0f};
  settings.image.dark_pixel_filter_enabled = false;
  settings.starburst.enabled = false;
  settings.glow.enabled = false;
  settings.light.blur.reset();
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, lens.elements, settings).has_value());
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  ThreadPool pool(2);
  int compared = 0;
  for (std::uint64_t id : {3u, 10u, 20u, 45u}) {
    SCOPED_TRACE(::testing::Message() << "ghost " << id);
    GhostSetups setups;
    setups.lens_ghosts = {{id, GhostKind::Lens, std::nullopt}};
    setups.lens_body_ghosts.clear();
    setups.lens_ghost_render_count = 1;
    setups.body_ghost_render_count = 0;
    FrameDrawInputs inputs;
    inputs.render_settings = &settings;
    inputs.ghost_setups = &setups;
    inputs.lens_system = &lens;

    GhostMeshBatch batch;
    ASSERT_TRUE(run_ghost_traces(tracer, setups, batch, pool).has_value());
    geometry_buffer_upload(r, device, queue, batch);
    auto legacy = read_back_render(r, device, queue, inputs, kWidth, kHeight);
    ASSERT_TRUE(legacy.has_value()) << legacy.error();
    auto scene = prepare_gpu_trace_scene(tracer);
    ASSERT_TRUE(scene.has_value());
    auto standard = read_back_render_variant(r, device, queue, inputs, *scene,
                                             gpu_preview_settings(settings.rendering.standard), kWidth, kHeight);
    ASSERT_TRUE(standard.has_value()) << standard.error();

    const Moments l = moments(*legacy), s = moments(*standard);
    if (l.energy <= 0.0) continue;  // a ghost that misses this small window
    ++compared;
    EXPECT_NEAR(s.energy / l.energy, 1.0, 0.1) << s.energy << " vs " << l.energy;
    EXPECT_NEAR(s.x, l.x, 2.0);
    EXPECT_NEAR(s.y, l.y, 2.0);
  }
  EXPECT_GE(compared, 2);
}

}  // namespace
}  // namespace zelvik::core::test

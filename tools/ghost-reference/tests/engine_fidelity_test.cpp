// Both engines held to the Monte Carlo reference on a small frame: a ghost of a small singlet,
// far out of focus, has the reference's light and outline in either engine.
#include <vector>

#include <gtest/gtest.h>

#include "core/render/tests/render_fixture.hpp"
#include "core/sim/tests/fixtures.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/util/thread_pool.hpp"
#include "tools/ghost-reference/engine_frames.hpp"
#include "tools/ghost-reference/ghost_reference.hpp"
#include "tools/ghost-reference/image_measures.hpp"

namespace zelvik::tools {
namespace {

using namespace zelvik::core;
using core::test::sphere;

class EngineFidelityTest : public core::test::RenderTest {};

TEST_F(EngineFidelityTest, SingletGhostHasTheReferencesLightAndOutline) {
  Element iris;
  iris.default_separation_mm = 30.0;
  iris.kind = Iris{6, 20.0, 0.0, 1.0, 1.0};
  iris.material_after = Air{};
  Element sensor;
  sensor.kind = SensorElement{36.0, 24.0};
  sensor.material_after = Air{};
  LensSystem lens;
  lens.elements = {sphere(50.0, 2.0, 4.0, RefractiveIndex{1.5}), sphere(-50.0, 4.0, 2.0, Air{}), iris, sensor};
  constexpr std::uint32_t kW = 128, kH = 86;
  RenderSettings settings;
  settings.simulation.wavelength_count = 5;
  settings.sensor_window.format_width_px = kW;
  settings.sensor_window.format_height_px = kH;
  settings.light_type = LightType::Light3D;
  settings.light_3d = Light3D{0.0f, 0.0f, -1.0e6f};
  settings = ghost_term_settings(settings);
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, lens.elements, settings).has_value());
  // The ghost reflected at the back face, then at the front one.
  std::optional<std::uint64_t> ghost;
  for (std::uint64_t id = 0; id < tracer.lens_paths->size() && !ghost; ++id) {
    std::vector<std::uint64_t> reflections;
    for (const PathEvent& e : (*tracer.lens_paths)[id].events) {
      if (e.kind == PathEventKind::Reflect) reflections.push_back(e.surface_index);
    }
    if (reflections == std::vector<std::uint64_t>{1, 0}) ghost = id;
  }
  ASSERT_TRUE(ghost.has_value());
  make_device();
  auto renderer = engine_renderer(device, queue, lens.elements, settings);
  ASSERT_TRUE(renderer.has_value()) << renderer.error();
  ThreadPool pool(2);
  const GhostSetups alone = only_ghost({*ghost, GhostKind::Lens, std::nullopt});
  auto reference = render_ghost_reference(tracer, lens.elements, alone, kW, kH, ReferenceOptions{}, pool);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  for (const Engine engine : {Engine::Legacy, Engine::Standard}) {
    SCOPED_TRACE(engine_name(engine));
    auto frame = render_engine_frame(engine, *renderer, lens, alone, kW, kH);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const GhostMeasures m = measure_against(reference->image, *frame);
    EXPECT_NEAR(m.energy_ratio, 1.0, 0.03);
    EXPECT_GT(m.outline.overlap, 0.95);
    EXPECT_LE(m.outline.worst_distance, 1.5);
    EXPECT_GT(m.ssim, 0.85);
  }
}

}  // namespace
}  // namespace zelvik::tools

#include "core/sim/tracer/pinhole.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/sim/lens/path_finder.hpp"
#include "fixtures.hpp"

namespace zelvik::core {
namespace {

GhostTracer traced(const std::vector<Element>& elements, const RenderSettings& settings) {
  GhostTracer tracer;
  const auto ok = set_trace_inputs(tracer, elements, settings);
  EXPECT_TRUE(ok) << debug_string(ok.error());
  return tracer;
}

TEST(PinholeModel, ConfiguredModelWhenNotFitted) {
  const PinHoleModel manual{-2.0f, 2.0f, 0.5f, 0.5f};
  const auto tracer = traced(test::singlet(), test::settings_with_manual_pinhole(manual));
  for (float z : {-1000.0f, -1.0f, 0.0f, 5.0f, NAN})
    EXPECT_EQ(find_pinhole_model(tracer, z), manual);
}

TEST(PinholeModel, FitOnlyForFiniteLightsInFrontOfTheLens) {
  RenderSettings settings;
  settings.projection.pinhole_model = PinHoleModel{3.0f, 4.0f, 0.1f, 0.2f};
  const auto tracer = traced(test::singlet(), settings);
  for (float z : {5.0f, 0.0f, 1e-8f, NAN, -INFINITY}) {
    EXPECT_EQ(find_pinhole_model(tracer, z), settings.projection.pinhole_model) << z;
  }
  EXPECT_NE(find_pinhole_model(tracer, -1000.0f), settings.projection.pinhole_model);
}

TEST(PinholeModel, FittedModelOfASinglet) {
  RenderSettings settings;  // 36 mm wide, 1280 x 720: 20.25 mm high
  const auto tracer = traced(test::singlet(), settings);
  const PinHoleModel m = find_pinhole_model(tracer, -1000.0f);
  // An image-inverting lens: fx negative (u runs against the sensor's x), fy positive.
  EXPECT_LT(m.fx, 0.0f);
  EXPECT_GT(m.fy, 0.0f);
  // Both describe the same focal length, about 50 mm, in units of the window's sides.
  const float fx_mm = -m.fx * 36.0f;
  const float fy_mm = m.fy * 20.25f;
  EXPECT_NEAR(fx_mm, fy_mm, 0.01f * fy_mm);
  EXPECT_NEAR(fy_mm, 50.0f, 2.5f);
  EXPECT_NEAR(m.px, 0.5f, 1e-3f);  // a centred lens and window
  EXPECT_NEAR(m.py, 0.5f, 1e-3f);
  // A crop of the whole width leaves nothing to fit in.
  RenderSettings cropped = settings;
  cropped.sensor_window.crop_x = 1.0f;
  EXPECT_EQ(find_pinhole_model(traced(test::singlet(), cropped), -1000.0f),
            cropped.projection.pinhole_model);
}

TEST(LightPlacement, ManualModelPlacesThreeDLights) {
  auto settings = test::settings_with_manual_pinhole({-2.0f, 2.0f, 0.5f, 0.5f});
  settings.light_type = LightType::Light3D;
  settings.light_3d = Light3D{10.0f, 0.0f, -100.0f};
  auto tracer = traced(test::singlet(), settings);
  auto position = light_screen_position(tracer);
  EXPECT_FLOAT_EQ(position[0], 0.7f);
  EXPECT_FLOAT_EQ(position[1], 0.5f);
  EXPECT_TRUE(light_in_front(tracer));
  settings.light_3d.z = 100.0f;
  tracer = traced(test::singlet(), settings);
  position = light_screen_position(tracer);
  EXPECT_FLOAT_EQ(position[0], 0.3f);
  EXPECT_FALSE(light_in_front(tracer));
  settings.light_3d.z = NAN;
  EXPECT_TRUE(light_in_front(traced(test::singlet(), settings)));
}

TEST(LightPlacement, ScreenSpaceLights) {
  RenderSettings settings;
  settings.light_type = LightType::ScreenSpaceLight;
  settings.screen_light = ScreenSpaceLight{0.25f, 0.75f, 1000.0f};
  const auto tracer = traced(test::singlet(), settings);
  const auto position = light_screen_position(tracer);
  EXPECT_EQ(position[0], 0.25f);
  EXPECT_EQ(position[1], 0.75f);
  EXPECT_TRUE(light_in_front(tracer));
  // The lens-space position maps back to the screen position through the same model.
  const auto placed = light_position(tracer);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->z, -1000.0f);
  const PinHoleModel m = find_pinhole_model(tracer, -1000.0f);
  EXPECT_NEAR(m.fx * placed->x / placed->z + m.px, 0.25f, 1e-5f);
  EXPECT_NEAR(m.fy * placed->y / placed->z + m.py, 0.75f, 1e-5f);
  // The image is inverted on the sensor and u runs against the sensor's x: left stays left.
  EXPECT_LT(placed->x, 0.0f);
}

// With a fitted model validation lets a zero focal term through; when the fit falls back to it
// (here: a light behind the first surface, or at a NaN depth), the light cannot be placed.
TEST(LightPlacement, NonInvertibleModelIsAnError) {
  RenderSettings settings;
  settings.light_type = LightType::ScreenSpaceLight;
  settings.projection.pinhole_model = PinHoleModel{0.0f, 1.0f, 0.0f, 0.0f};
  for (float d : {-5.0f, NAN}) {
    settings.screen_light.d = d;
    const auto placed = light_position(traced(test::singlet(), settings));
    ASSERT_FALSE(placed) << d;
    EXPECT_EQ(placed.error(), "light cannot be placed: pinhole model is not invertible");
  }
  settings.projection.pinhole_model = PinHoleModel{1.0f, INFINITY, 0.0f, 0.0f};
  EXPECT_FALSE(light_position(traced(test::singlet(), settings)));
  settings.projection.pinhole_model = PinHoleModel{1.0f, 1.0f, 0.0f, 0.0f};
  settings.screen_light.d = INFINITY;
  const auto far = light_position(traced(test::singlet(), settings));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "light cannot be placed: light position is not finite");
  settings.light_type = LightType::Light3D;
  settings.light_3d = Light3D{0.0f, NAN, -10.0f};
  EXPECT_FALSE(light_position(traced(test::singlet(), settings)));
  settings.light_3d = Light3D{1.0f, 2.0f, -10.0f};
  const auto given = light_position(traced(test::singlet(), settings));
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, (Vec3{1.0f, 2.0f, -10.0f}));
}

TEST(PinholeRays, TraceToSensorAndBack) {
  const auto surfaces = build_tracer_surfaces(test::singlet());
  const auto forward = find_direct_path(surfaces, 2, 1, 1);
  ASSERT_TRUE(forward);
  EXPECT_TRUE(forward->events.size() == 1u);  // only the sensor lies behind the iris
  const auto hit = trace_to_sensor(surfaces, forward->events, {1, 2, 6}, {0, 0, 2});
  ASSERT_TRUE(hit);
  EXPECT_NEAR((*hit)[0], 1.0f, 1e-5f);
  EXPECT_NEAR((*hit)[1], 2.0f, 1e-5f);
  EXPECT_FALSE(trace_to_sensor(surfaces, forward->events, {0, 0, 6}, {1, 0, 0}));
}

}  // namespace
}  // namespace zelvik::core

// The orbit camera: basis, fit to the lens, gesture clamps, the camera buttons and the pick pixel.

#include <gtest/gtest.h>

#include <cmath>

#include "gui/widgets/lens/camera.hpp"

namespace zelvik::gui::lens {
namespace {

core::Element sphere(double r, double ap, double sep, core::Material after = core::Air{}) {
  core::Element e;
  e.default_separation_mm = sep;
  e.kind = core::LensSurface{core::SphericalLens{r, ap}};
  e.material_after = after;
  return e;
}

TEST(LensViewCamera, BasisOfTheStartAndSideViews) {
  // Looking straight down: right falls back to the optical axis, up is scene x.
  const CameraBasis top = orbit_camera_basis(half_pi, half_pi);
  EXPECT_NEAR(top.forward[1], -1.0f, 1e-6f);
  EXPECT_EQ(top.right, (Vec3f{1, 0, 0}));
  EXPECT_NEAR(top.up[2], 1.0f, 1e-6f);
  // The side view looks along scene x with y up.
  const CameraBasis side = orbit_camera_basis(half_pi, 0);
  EXPECT_NEAR(side.forward[2], 1.0f, 1e-6f);
  EXPECT_NEAR(side.right[0], 1.0f, 1e-6f);
  EXPECT_NEAR(side.up[1], 1.0f, 1e-6f);
}

TEST(LensViewCamera, Fit) {
  LensViewState empty_state;
  fit_lens_view(empty_state, {}, 400, 300);
  EXPECT_EQ(empty_state.zoom, 1.0f);
  EXPECT_FALSE(empty_state.fit_pending);

  // One body 10 mm long, aperture 20: in the top view the height (scene x) is 40 mm + nothing,
  // the width 10 mm + 2 x 2 mm of margin.
  const std::vector<core::Element> lens = {sphere(1e6, 20, 10, core::SimpleGlass{1.5, 60}),
                                           sphere(-1e6, 20, 0)};
  LensViewState state;
  state.pan = {1, 2, 3};
  fit_lens_view(state, build_lens_scene(lens), 400, 200);
  const SceneBounds b = lens_view_scene_bounds(lens_view_glass_instances(lens), {}, {}, {});
  const float H = (b.max[0] - b.min[0]) * 0.5f, V = (b.max[2] - b.min[2]) * 0.5f;
  EXPECT_FLOAT_EQ(state.zoom, 1.15f * std::fmax(H / 2.0f, V));
  EXPECT_EQ(state.pan, (Vec3f{0, 0, 0}));
  EXPECT_FALSE(state.fit_pending);

  // A huge lens fits at the zoom limit; a zero-height region counts as square.
  const std::vector<core::Element> huge = {sphere(1e9, 1e5, 10, core::SimpleGlass{1.5, 60}),
                                           sphere(-1e9, 1e5, 0)};
  LensViewState far;
  fit_lens_view(far, build_lens_scene(huge), 400, 0);
  EXPECT_EQ(far.zoom, max_zoom);
}

TEST(LensViewCamera, GestureClamps) {
  struct Case {
    const char* name;
    LensViewState start;
    void (*gesture)(LensViewState&, float, float);
    float dx, dy;
    float yaw, pitch, zoom;
  };
  LensViewState at_zero;
  at_zero.yaw = 0;
  LensViewState zoomed_out;
  zoomed_out.zoom = 10;
  LensViewState zoomed_in;
  zoomed_in.zoom = 0.01f;
  const std::vector<Case> cases = {
      {"orbit wraps yaw below 2 pi (and clamps the start pitch)", at_zero, orbit_drag, 1, 0,
       two_pi - 0.009f, pitch_limit, 0.04f},
      {"orbit stops pitch at the top", {}, orbit_drag, 0, 500, half_pi, pitch_limit, 0.04f},
      {"orbit stops pitch at the bottom", {}, orbit_drag, 0, -5000, half_pi, -pitch_limit, 0.04f},
      {"zoom out stays at 10", zoomed_out, zoom_drag, 200, -200, half_pi, half_pi, 10.0f},
      {"zoom in stays at 0.01", zoomed_in, zoom_drag, -200, 200, half_pi, half_pi, 0.01f},
      {"zoom right enlarges",
       {},
       zoom_drag,
       10,
       0,
       half_pi,
       half_pi,
       0.04f * std::exp((10.0f * 3.0f) * 0.70710677f * 0.01f * 0.2f)},
  };
  for (const auto& c : cases) {
    LensViewState s = c.start;
    c.gesture(s, c.dx, c.dy);
    EXPECT_NEAR(s.yaw, c.yaw, 1e-5f) << c.name;
    EXPECT_LT(s.yaw, two_pi) << c.name;
    EXPECT_FLOAT_EQ(s.pitch, c.pitch) << c.name;
    EXPECT_FLOAT_EQ(s.zoom, c.zoom) << c.name;
    EXPECT_FALSE(s.fit_pending) << c.name;
  }
  // Panning moves the target against the pointer along right and with it along up.
  LensViewState panned;
  pan_drag(panned, 10, 0);
  EXPECT_LT(panned.pan[0], 0.0f);
  EXPECT_FLOAT_EQ(panned.pan[0], 10.0f * 3.0f * -0.003f * (0.04f / 1.5f));
}

TEST(LensViewCamera, CameraButtons) {
  LensViewState s;
  s.zoom = 3;
  s.pan = {1, 1, 1};
  s.fit_pending = false;
  reset_camera(s);
  EXPECT_TRUE(s.fit_pending);
  EXPECT_EQ(s.zoom, 0.04f);
  EXPECT_STREQ(view_toggle_label(s), "Side");
  toggle_side_top(s);
  EXPECT_EQ(s.pitch, 0.0f);
  EXPECT_FALSE(s.fit_pending);
  EXPECT_STREQ(view_toggle_label(s), "Top");
  toggle_side_top(s);
  EXPECT_EQ(s.pitch, half_pi);
}

TEST(LensViewCamera, PickPixel) {
  struct Case {
    const char* name;
    std::array<float, 2> pointer;
    float ppp;
    PickRequest expected;
  };
  // A view at (10, 20) of 100.5 x 50 points.
  const std::vector<Case> cases = {
      {"inside", {20.4f, 30.6f}, 1, {10, 11, 101, 50}},
      {"right and bottom edges pick the last column and row", {110.5f, 70}, 1, {100, 49, 101, 50}},
      {"left of the view clamps to 0", {5, 25}, 1, {0, 5, 101, 50}},
      {"doubled pixels", {110.5f, 70}, 2, {200, 99, 201, 100}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick_request_at(c.pointer, {10, 20}, {100.5f, 50}, c.ppp), c.expected) << c.name;
  EXPECT_EQ(pick_request_at({10, 20}, {10, 20}, {0, 0}, 1), (PickRequest{0, 0, 1, 1}));
  EXPECT_EQ(physical_pixels(0, 2), 1u);
}

}  // namespace
}  // namespace zelvik::gui::lens

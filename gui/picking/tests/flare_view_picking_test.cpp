#include <gtest/gtest.h>

#include "gui/picking/flare_view_picking.hpp"

namespace zelvik::gui::picking {
namespace {

using core::GhostIdentity;
using core::GhostKind;

const GhostIdentity a{1, GhostKind::Lens}, b{2, GhostKind::Lens}, c{100, GhostKind::LensBody};

TEST(FlareViewPicking, ClicksCycleThroughOverlappingGhosts) {
  ClickPickState state;
  const std::vector<GhostIdentity> three{a, b, c};
  std::optional<GhostIdentity> selected;
  std::vector<GhostIdentity> picked;
  for (int i = 0; i < 4; ++i) {
    selected = click_pick(state, {10.0f + 0.5f * i, 10.0f}, three, selected);
    picked.push_back(*selected);
  }
  EXPECT_EQ(picked, (std::vector<GhostIdentity>{a, b, c, a}));
  // Moving more than 2 points restarts at the first hit.
  EXPECT_EQ(click_pick(state, {20, 10}, three, selected), a);
  // Same spot, other hits: also the first.
  EXPECT_EQ(click_pick(state, {20, 10}, {c, b}, a), c);
  // No hit clears.
  EXPECT_EQ(click_pick(state, {20, 10}, {}, c), std::nullopt);
  // The one hit that is already selected clears too.
  EXPECT_EQ(click_pick(state, {40, 40}, {b}, b), std::nullopt);
  EXPECT_EQ(click_pick(state, {40, 40}, {b}, std::nullopt), b);
}

TEST(FlareViewPicking, HoverCandidateAndWheel) {
  HoverPickState state;
  const std::vector<GhostIdentity> three{a, b, c};
  EXPECT_TRUE(hover_pick(state, {5, 5}, three, 0));
  EXPECT_EQ(state.candidate, a);
  EXPECT_FALSE(hover_pick(state, {6, 5}, three, 0));  // the same spot keeps the candidate
  EXPECT_TRUE(hover_pick(state, {6, 5}, three, hover_wheel_step(1.0f)));
  EXPECT_EQ(state.candidate, b);
  EXPECT_TRUE(hover_pick(state, {6, 5}, three, hover_wheel_step(-1.0f)));
  EXPECT_TRUE(hover_pick(state, {6, 5}, three, hover_wheel_step(-1.0f)));
  EXPECT_EQ(state.candidate, c);  // wrapped round backwards
  EXPECT_TRUE(hover_pick(state, {6, 5}, three, hover_wheel_step(2.0f)));
  EXPECT_EQ(state.candidate, a);  // and forwards
  EXPECT_EQ(hover_wheel_step(0.0f), 0);
  // Far away over the same ghosts: back to the first, which is the candidate already.
  state.index = 2;
  state.candidate = c;
  EXPECT_TRUE(hover_pick(state, {50, 5}, three, 0));
  EXPECT_EQ(state.candidate, a);
  EXPECT_EQ(take_hover_candidate(state), a);
  EXPECT_FALSE(state.candidate);
  EXPECT_FALSE(state.position);
  // Nothing under the pointer clears a candidate.
  hover_pick(state, {5, 5}, three, 0);
  EXPECT_TRUE(hover_pick(state, {5, 5}, {}, 0));
  EXPECT_FALSE(state.candidate);
  EXPECT_FALSE(reset_hover_pick(state));
}

TEST(FlareViewPicking, ViewToImageAndSensor) {
  FlareViewGeometry view;
  view.area_center = {100, 50};
  view.area_size = {200, 100};
  view.zoom = 0.2f;          // half the height covers 5 view units, half the width 10
  view.image_width = 20.0f;  // the image fills the area exactly
  view.image_height = 10.0f;
  auto centre = view_point_to_image(view, {100, 50});
  ASSERT_TRUE(centre);
  EXPECT_FLOAT_EQ((*centre)[0], 0.5f);
  EXPECT_FLOAT_EQ((*centre)[1], 0.5f);
  auto top_left = view_point_to_image(view, {0, 0});
  ASSERT_TRUE(top_left);
  EXPECT_FLOAT_EQ((*top_left)[0], 0.0f);
  EXPECT_FLOAT_EQ((*top_left)[1], 0.0f);
  EXPECT_FALSE(view_point_to_image(view, {201, 50}));
  view.pan = {10, 0};  // the right edge of the image is at the centre now
  auto panned = view_point_to_image(view, {100, 50});
  ASSERT_TRUE(panned);
  EXPECT_FLOAT_EQ((*panned)[0], 1.0f);

  SensorFrame sensor{36, 24, 0.5f, 0, 1, 2};
  const auto mm = image_point_to_sensor(sensor, {0.0f, 1.0f});
  EXPECT_FLOAT_EQ(mm[0], 1.0f + 0.5f * 0.5f * 36.0f);
  EXPECT_FLOAT_EQ(mm[1], 2.0f + 0.5f * 24.0f);
}

}  // namespace
}  // namespace zelvik::gui::picking

// The flare view's ghost hit test: coverage, the soft iris, and the order of the hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/sim/mesh/half_float.hpp"
#include "gui/picking/ghost_picking.hpp"

namespace zelvik::gui::picking {
namespace {

using core::GhostIdentity;
using core::GhostKind;

// A triangle over the square (-1, -1)..(1, 1) split along its diagonal: `upper` picks the half.
GhostPickTriangle triangle(bool upper, float colour, std::uint8_t tag = 0, float iris_x = 0.0f,
                           float iris_y = 0.0f) {
  // The halves share the diagonal from (-1, -1) to (1, 1): the lower one holds the points with y
  // <= x, the upper one those with y >= x. A point such as (0.5, 0) is inside the lower half only,
  // while (0, 0) lies on both.
  GhostPickTriangle t;
  const std::array<std::array<float, 2>, 3> lower{{{-1, -1}, {1, -1}, {1, 1}}};
  const std::array<std::array<float, 2>, 3> top{{{-1, -1}, {1, 1}, {-1, 1}}};
  t.positions = upper ? top : lower;
  // The second positions sit far away, at x + 10.
  for (int i = 0; i < 3; ++i)
    t.previous_positions[i] = {t.positions[i][0] + 10.0f, t.positions[i][1]};
  // The three corners get equal values, so interpolation gives the same colour and crossing
  // wherever the point falls. With colour 1 the first colour is (1, 0.5, 0) and the second (2, 0,
  // 0), so the order of the hits can show which of the two was used.
  for (auto& v : t.vertices) {
    v.color = core::pack_half3(colour, colour * 0.5f, 0.0f);
    v.previous_color = core::pack_half3(colour * 2.0f, 0.0f, 0.0f);
    for (auto& p : v.iris_positions) p = core::pack_half2(iris_x, iris_y);
    v.band = tag;
  }
  t.flag = tag;
  return t;
}

// The default of zero crossings leaves an iris nothing to reject. The kind goes in as a number, 1
// for the lens body and 0 otherwise.
GhostSelectionMesh mesh(std::uint64_t path_id, GhostKind kind,
                        std::vector<GhostPickTriangle> triangles,
                        std::uint32_t iris_crossings = 0) {
  GhostSelectionMesh m;
  m.path_id = path_id;
  m.kind = kind == GhostKind::LensBody ? 1 : 0;
  m.triangles = std::move(triangles);
  m.iris_crossings = iris_crossings;
  return m;
}

// The lists are cleared first so that they hold just the given ids, whatever a default object
// starts with. The render counts equal the list lengths, so a listed ghost can be hit until a test
// lowers a count or sets a tweak.
core::GhostSetups setups(std::vector<std::uint64_t> lens, std::vector<std::uint64_t> body) {
  core::GhostSetups s;
  s.lens_ghosts.clear();
  s.lens_body_ghosts.clear();
  for (auto id : lens) s.lens_ghosts.push_back({id, GhostKind::Lens, std::nullopt});
  for (auto id : body) s.lens_body_ghosts.push_back({id, GhostKind::LensBody, std::nullopt});
  s.lens_ghost_render_count = lens.size();
  s.body_ghost_render_count = body.size();
  return s;
}

TEST(GhostHitTest, CoverageAndOrdering) {
  struct Case {
    const char* what;
    std::vector<GhostSelectionMesh> meshes;
    core::GhostSetups setups;
    std::array<float, 2> point;
    std::vector<GhostIdentity> expected;
  };
  core::GhostSetups hidden = setups({1, 2}, {});
  hidden.lens_ghosts[0].tweaks = core::GhostTweaks{};
  hidden.lens_ghosts[0].tweaks->render = false;
  // Brightness 0 brings ghost 2's weight to 0 in spite of its colour 5: it has to stay in the
  // result but move behind ghost 1.
  core::GhostSetups dimmed = setups({1, 2}, {});
  dimmed.lens_ghosts[1].tweaks = core::GhostTweaks{};
  dimmed.lens_ghosts[1].tweaks->brightness = 0.0f;
  core::GhostSetups tinted = setups({1, 2}, {});
  tinted.lens_ghosts[0].tweaks = core::GhostTweaks{};
  tinted.lens_ghosts[0].tweaks->red = 10.0f;  // red 0.5 x 10 beats ghost 2's 4
  // Id 7 sits at index 3 of the lens list and id 100 at index 0 of the body list. Ties count
  // positions through both lists, lens first, so 100 is at 10 + 0 = 10 and comes after 7. The case
  // puts 100's mesh first, so mesh order cannot give the expected result.
  core::GhostSetups ten = setups({0, 1, 2, 7, 4, 5, 6, 3, 8, 9}, {100});
  core::GhostSetups short_count = setups({1, 2}, {});
  short_count.lens_ghost_render_count = 1;
  const Case cases[] = {
      {"no meshes", {}, setups({1}, {}), {0, 0}, {}},
      {"meshes without triangles", {mesh(1, GhostKind::Lens, {})}, setups({1}, {}), {0, 0}, {}},
      {"outside",
       {mesh(1, GhostKind::Lens, {triangle(false, 1)})},
       setups({1}, {}),
       {-0.9f, 0.9f},
       {}},
      {"shared edge gives the ghost once",
       {mesh(1, GhostKind::Lens, {triangle(false, 1), triangle(true, 1)})},
       setups({1}, {}),
       {0, 0},
       {{1, GhostKind::Lens}}},
      {"brighter first",
       {mesh(1, GhostKind::Lens, {triangle(false, 1)}),
        mesh(2, GhostKind::Lens, {triangle(false, 4)})},
       setups({1, 2}, {}),
       {0.5f, 0},
       {{2, GhostKind::Lens}, {1, GhostKind::Lens}}},
      {"tweak weights count",
       {mesh(1, GhostKind::Lens, {triangle(false, 1)}),
        mesh(2, GhostKind::Lens, {triangle(false, 4)})},
       tinted,
       {0.5f, 0},
       {{1, GhostKind::Lens}, {2, GhostKind::Lens}}},
      {"render off is never hit",
       {mesh(1, GhostKind::Lens, {triangle(false, 5)}),
        mesh(2, GhostKind::Lens, {triangle(false, 1)})},
       hidden,
       {0.5f, 0},
       {{2, GhostKind::Lens}}},
      {"zero weight still hits, last",
       {mesh(2, GhostKind::Lens, {triangle(false, 5)}),
        mesh(1, GhostKind::Lens, {triangle(false, 1)})},
       dimmed,
       {0.5f, 0},
       {{1, GhostKind::Lens}, {2, GhostKind::Lens}}},
      {"beyond the render count",
       {mesh(1, GhostKind::Lens, {triangle(false, 1)}),
        mesh(2, GhostKind::Lens, {triangle(false, 1)})},
       short_count,
       {0.5f, 0},
       {{1, GhostKind::Lens}}},
      {"not in the list",
       {mesh(9, GhostKind::Lens, {triangle(false, 1)})},
       setups({1}, {}),
       {0.5f, 0},
       {}},
      {"kind must match",
       {mesh(1, GhostKind::LensBody, {triangle(false, 1)})},
       setups({1}, {}),
       {0.5f, 0},
       {}},
      {"ties by list position: lens 3 before body 0 at position 10",
       {mesh(100, GhostKind::LensBody, {triangle(false, 1)}),
        mesh(7, GhostKind::Lens, {triangle(false, 1)})},
       ten,
       {0.5f, 0},
       {{7, GhostKind::Lens}, {100, GhostKind::LensBody}}},
      {"second positions of the base tag",
       {mesh(1, GhostKind::Lens, {triangle(false, 1, 0)})},
       setups({1}, {}),
       {10.5f, 0},
       {{1, GhostKind::Lens}}},
      {"no second positions for a larger tag",
       {mesh(1, GhostKind::Lens, {triangle(false, 1, 0)}),
        mesh(2, GhostKind::Lens, {triangle(false, 1, 3)})},
       setups({1, 2}, {}),
       {10.5f, 0},
       {{1, GhostKind::Lens}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ghosts_at_view_point(c.meshes, c.setups, std::nullopt, c.point), c.expected);
  }
}

TEST(GhostHitTest, SecondColoursGoWithSecondPositions) {
  // Ghost 1 is bright only through its second colours (2 x 1 = 2 against ghost 2's 1.5).
  std::vector<GhostSelectionMesh> meshes{mesh(2, GhostKind::Lens, {triangle(false, 1.5f, 0)}),
                                         mesh(1, GhostKind::Lens, {triangle(false, 1.0f, 0)})};
  // Both position sets now cover (0.5, 0); the second set would otherwise lie at x + 10 and miss
  // it, leaving the second colours out.
  for (auto& t : meshes[0].triangles) t.previous_positions = t.positions;
  for (auto& t : meshes[1].triangles) t.previous_positions = t.positions;
  // Left as built, ghost 2's second red would be 2 x 1.5 = 3 and keep it ahead of ghost 1's 2.
  for (auto& v : meshes[0].triangles[0].vertices) v.previous_color = 0;
  EXPECT_EQ(ghosts_at_view_point(meshes, setups({1, 2}, {}), std::nullopt, {0.5f, 0}),
            (std::vector<GhostIdentity>{{1, GhostKind::Lens}, {2, GhostKind::Lens}}));
}

// One crossing at distance r from the centre, along +x.
bool passes(float r, core::Iris iris, std::uint32_t crossings = 1) {
  const GhostPickTriangle t = triangle(false, 1, 0, r, 0.0f);
  return ghost_point_passes_iris(t, {0.25f, 0.25f, 0.5f}, crossings, iris);
}

// With roundness 1 the cases below take the edge to be radius_mm from the centre, so their d, the
// depth inside the edge, is radius_mm minus r: 5 - 4.5 = 0.5.
core::Iris circle(double radius_mm, double sharpness) {
  core::Iris iris;
  iris.blade_count = 6;
  iris.default_opening_radius_mm = radius_mm;
  iris.roundness = 1.0;
  iris.sharpness = sharpness;
  return iris;
}

TEST(GhostHitTest, IrisThresholds) {
  struct Case {
    const char* what;
    float r;
    core::Iris iris;
    bool passes;
  };
  // The limit at sharpness 1 needs depths of 0.0005 and 0.0003 told apart. Near 5 a half float
  // moves in steps of 1/256, about 0.004, which would swallow the difference; near 0.0095 the
  // steps are below 0.00001, hence the opening of 0.01 mm.
  const Case cases[] = {
      {"sharpness 0, d 0.5", 4.5f, circle(5, 0), true},
      {"sharpness 0, d 0.3", 4.7f, circle(5, 0), false},
      {"sharpness 1, d 0.0005", 0.0095f, circle(0.01, 1), true},
      {"sharpness 1, d 0.0003", 0.0097f, circle(0.01, 1), false},
      {"sharpness 0.9 is clamped like 1", 0.0095f, circle(0.01, 0.9), true},
      {"on the edge", 5.0f, circle(5, 1), false},
      {"outside", 6.0f, circle(5, 1), false},
      {"sharpness -0.1 never passes", 1.0f, circle(5, -0.1), false},
      {"well inside", 1.0f, circle(5, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(passes(c.r, c.iris), c.passes);
  }
  // Without an iris, or with zero crossings, there is nothing to test, so even a point 100 mm out
  // passes.
  EXPECT_TRUE(ghost_point_passes_iris(triangle(false, 1, 0, 100, 0), {1, 0, 0}, 1, std::nullopt));
  EXPECT_TRUE(passes(100.0f, circle(5, 1), 0));
}

TEST(GhostHitTest, OnlyThreeCrossingsAreTested) {
  // Every crossing stored is inside; a fourth or fifth has nothing to fail on.
  EXPECT_TRUE(passes(1.0f, circle(5, 1), 5));
  GhostPickTriangle t = triangle(false, 1, 0, 1.0f, 0.0f);
  // Only the third stored crossing lies outside the 5 mm opening. A count of 2 stops before it and
  // passes; counts of 3 and 5 both reach it and fail, so a count above three must still test the
  // three that are stored.
  for (auto& v : t.vertices) v.iris_positions[2] = core::pack_half2(9.0f, 0.0f);
  EXPECT_TRUE(ghost_point_passes_iris(t, {0.25f, 0.25f, 0.5f}, 2, circle(5, 1)));
  EXPECT_FALSE(ghost_point_passes_iris(t, {0.25f, 0.25f, 0.5f}, 3, circle(5, 1)));
  EXPECT_FALSE(ghost_point_passes_iris(t, {0.25f, 0.25f, 0.5f}, 5, circle(5, 1)));
}

TEST(GhostHitTest, FewBladesMakeATriangle) {
  // A polygon iris: at the angle of a triangle's corner the edge lies further out than at its
  // edge midpoints, so points between the two radii tell the shapes apart.
  std::vector<bool> results[4];
  for (std::uint32_t blades = 0; blades <= 3; ++blades) {
    core::Iris iris = circle(2, 1);
    iris.roundness = 0.0;
    iris.blade_count = blades;
    // The crossings run round a circle of 3 mm, beyond the 2 mm radius, so a round opening would
    // reject them in each direction. Some must pass here, because the polygon's corners reach
    // further than 3 mm while its edge midpoints do not.
    for (float angle = 0.0f; angle < 6.28f; angle += 0.2f) {
      const GhostPickTriangle t =
          triangle(false, 1, 0, 3.0f * std::cos(angle), 3.0f * std::sin(angle));
      results[blades].push_back(ghost_point_passes_iris(t, {1, 0, 0}, 1, iris));
    }
  }
  for (int b = 0; b < 3; ++b) EXPECT_EQ(results[b], results[3]) << b;
  // Both outcomes have to occur, or the comparison above would also hold for an iris that passes
  // or rejects everything.
  EXPECT_NE(std::count(results[3].begin(), results[3].end(), true), 0);
  EXPECT_NE(std::count(results[3].begin(), results[3].end(), false), 0);
}

TEST(GhostHitTest, IrisCrossingsAreMillimetresAsTheTracerWritesThem) {
  // The tracer stores the crossing point on the iris plane in millimetres. With a 4 mm opening a
  // crossing at 3.99 mm is at the edge (d about 0.01, too little at sharpness 0) and one at 2 mm
  // well inside; were the points fractions of the radius, both would pass.
  core::Iris iris = circle(4, 0);
  EXPECT_FALSE(passes(3.99f, iris));
  EXPECT_TRUE(passes(2.0f, iris));
  // The crossing count of 1 matters: with the default 0 the iris would have nothing to check and
  // ghost 1 would be a hit too. Both triangles cover the point.
  std::vector<GhostSelectionMesh> meshes{
      mesh(1, GhostKind::Lens, {triangle(false, 1, 0, 3.99f, 0)}, 1),
      mesh(2, GhostKind::Lens, {triangle(false, 1, 0, 2.0f, 0)}, 1)};
  EXPECT_EQ(ghosts_at_view_point(meshes, setups({1, 2}, {}), iris, {0.5f, 0}),
            (std::vector<GhostIdentity>{{2, GhostKind::Lens}}));
}

}  // namespace
}  // namespace zelvik::gui::picking

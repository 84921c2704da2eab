/*
 * Checks selection repair, visibility queries, flare-view picking and pick-mesh building against a
 * small fixed set of ghosts. Most tests set fields of a GhostSelectionState or the render counts
 * by hand, call clamp_ghost_selection, and then look at both its return value and the repaired
 * state. The picking test goes through select_ghost_by_identity instead, where the stored index
 * and the effective selection can differ. The mesh test uses no selection state and builds its own
 * batch.
 */
#include "gui/editing/ghost_selection.hpp"

#include <gtest/gtest.h>

#include "core/sim/mesh/half_float.hpp"

namespace zelvik::gui {
namespace {

using core::GhostIdentity;
using core::GhostKind;
using core::GhostVisibilityFilter;

// Lens list: the direct path, then paths 3, 5, 7; body list: paths 100, 101. All rendered.
core::GhostSetups setups() {
  core::GhostSetups s;
  s.lens_ghosts = {{0, GhostKind::Lens, {}},
                   {3, GhostKind::Lens, {}},
                   {5, GhostKind::Lens, {}},
                   {7, GhostKind::Lens, {}}};
  s.lens_body_ghosts = {{100, GhostKind::LensBody, {}}, {101, GhostKind::LensBody, {}}};
  // The counts equal the list lengths, and the lens count includes the direct path, so a clamp has
  // nothing to lower here.
  s.lens_ghost_render_count = 4;
  s.body_ghost_render_count = 2;
  return s;
}

TEST(GhostSelection, DirectOnlyMovesToTheLensListAndDropsABodySelection) {
  auto s = setups();
  GhostSelectionState st;
  st.active_ghost_kind = GhostKind::LensBody;
  // Slot 1 belongs to the body list, and entry 1 in it is path 101.
  st.selected_ghost_index[1] = 1;
  st.ghost_visibility_filter = GhostVisibilityFilter::DirectLightOnly;
  EXPECT_TRUE(clamp_ghost_selection(st, s));
  EXPECT_EQ(st.active_ghost_kind, GhostKind::Lens);
  EXPECT_FALSE(st.selected_ghost_index[1]);
  EXPECT_TRUE(ghost_identity_is_visible(st, s, 0, GhostKind::Lens));
  EXPECT_FALSE(ghost_identity_is_visible(st, s, 3, GhostKind::Lens));
  EXPECT_FALSE(ghost_identity_is_visible(st, s, 100, GhostKind::LensBody));
  EXPECT_FALSE(clamp_ghost_selection(st, s));  // settled
}

TEST(GhostSelection, PickingTheDirectPathOutsideDirectOnlyChangesNothingEffective) {
  const auto s = setups();
  GhostSelectionState st;
  // The index is stored, yet the result is false: without the direct-only filter path 0 is not a
  // valid selection, so the effective selection is none before and after.
  EXPECT_FALSE(select_ghost_by_identity(st, s, GhostIdentity{0, GhostKind::Lens}));
  EXPECT_EQ(st.selected_ghost_index[0], 0u);
  EXPECT_FALSE(st.ghost_picked);
  EXPECT_TRUE(st.ghost_focus);
  EXPECT_TRUE(select_ghost_by_identity(st, s, GhostIdentity{101, GhostKind::LensBody}));
  EXPECT_EQ(st.active_ghost_kind, GhostKind::LensBody);
  EXPECT_EQ(st.selected_ghost_index[1], 1u);
  // A pick in one list clears the other list's entry, so at most one ghost stays selected.
  EXPECT_FALSE(st.selected_ghost_index[0]);
  EXPECT_TRUE(st.ghost_picked);
  EXPECT_EQ(effective_ghost_selection(st, s), (GhostIdentity{101, GhostKind::LensBody}));
  // The first clear goes from path 101 to none and reports a change; the second finds nothing left
  // to clear.
  EXPECT_TRUE(select_ghost_by_identity(st, s, std::nullopt));
  EXPECT_FALSE(select_ghost_by_identity(st, s, std::nullopt));
}

TEST(GhostSelection, IsolateShowsOnlyTheSelectionAndFallsBackWhenItIsNotRendered) {
  auto s = setups();
  GhostSelectionState st;
  // Entry 2 is path 5, below the render count of 4, so the clamp leaves it alone.
  st.selected_ghost_index[0] = 2;
  st.ghost_visibility_filter = GhostVisibilityFilter::IsolateSelected;
  EXPECT_FALSE(clamp_ghost_selection(st, s));
  EXPECT_TRUE(ghost_identity_is_visible(st, s, 5, GhostKind::Lens));
  EXPECT_FALSE(ghost_identity_is_visible(st, s, 3, GhostKind::Lens));
  EXPECT_FALSE(ghost_identity_is_visible(st, s, 100, GhostKind::LensBody));
  const core::GhostSetups shown = visible_ghost_setups(st, s);
  EXPECT_NE(shown, s);
  // The render count drops below the selection: the selection goes, and so does the isolation.
  s.lens_ghost_render_count = 2;
  // With a count of 2 only entries 0 and 1 (paths 0 and 3) are rendered, so index 2 is out of
  // range.
  EXPECT_TRUE(clamp_ghost_selection(st, s));
  EXPECT_FALSE(st.selected_ghost_index[0]);
  EXPECT_EQ(st.ghost_visibility_filter, GhostVisibilityFilter::None);
  EXPECT_TRUE(ghost_identity_is_visible(st, s, 3, GhostKind::Lens));
  EXPECT_FALSE(ghost_identity_is_visible(st, s, 5, GhostKind::Lens));  // not rendered
  // Counts above the list lengths are lowered, silently.
  s.body_ghost_render_count = 9;
  // Lowering 9 to 2 still covers the same two body ghosts, so the preview stays the same and the
  // result is false.
  EXPECT_FALSE(clamp_ghost_selection(st, s));
  EXPECT_EQ(s.body_ghost_render_count, 2u);
}

TEST(GhostSelection, HoverAndClickCandidatesThatBecomeHiddenAreDropped) {
  auto s = setups();
  GhostSelectionState st;
  st.hovered_ghost = GhostIdentity{3, GhostKind::Lens};
  st.hover_candidates = {{3, GhostKind::Lens}, {100, GhostKind::LensBody}};
  st.click_candidates = {{5, GhostKind::Lens}};
  st.click_point = std::array<float, 2>{1, 2};
  // Without a filter paths 3, 5 and 100 are all visible, so nothing is dropped.
  EXPECT_FALSE(clamp_ghost_selection(st, s));
  st.ghost_visibility_filter = GhostVisibilityFilter::DirectLightOnly;
  EXPECT_TRUE(clamp_ghost_selection(st, s));
  EXPECT_FALSE(st.hovered_ghost);
  EXPECT_TRUE(st.hover_candidates.empty());
  EXPECT_TRUE(st.click_candidates.empty());
  EXPECT_FALSE(st.click_point);
  // A stale candidate list without a hovered ghost is cleared without reporting a change.
  st.ghost_visibility_filter = GhostVisibilityFilter::None;
  st.hover_candidates = {{3, GhostKind::Lens}};
  // The index lies past the single candidate; clearing the list must not depend on it being in
  // range.
  st.hover_index = 4;
  EXPECT_FALSE(clamp_ghost_selection(st, s));
  EXPECT_TRUE(st.hover_candidates.empty());
}

TEST(GhostSelection, PickMeshesKeepOnlyTrianglesWhoseFlagsAgree) {
  core::GhostMeshBatch batch;
  for (int i = 0; i < 6; ++i) {
    core::GhostVertex v;
    // These small values and quarters are exact in half precision, so the checks below can compare
    // floats for equality.
    v.position = core::pack_half2(float(i), 0.5f);
    v.previous_position = core::pack_half2(-float(i), 0.25f);
    // Only vertex 5 differs: triangle 0, 1, 2 has flags 1, 1, 1 and stays, while 3, 4, 5 has 1, 1,
    // 2 and is dropped.
    v.band = i == 5 ? 2 : 1;
    batch.vertices.push_back(v);
  }
  batch.indices = {0, 1, 2, 3, 4, 5};
  core::GhostDrawRange range;
  range.path_id = 7;
  range.iris_crossings = 2;
  range.index_count = 6;
  batch.draw_ranges.push_back(range);
  core::GhostDrawRange overflowing = range;
  // In 32 bits 0xFFFFFFFF + 6 wraps to 5, which would pass a check against the 6 indices. The
  // range must still yield a mesh, an empty one, so meshes line up with draw ranges.
  overflowing.first_index = 0xFFFFFFFFu;
  batch.draw_ranges.push_back(overflowing);
  const auto meshes = build_ghost_pick_meshes(batch);
  ASSERT_EQ(meshes.size(), 2u);
  ASSERT_EQ(meshes[0].triangles.size(), 1u);
  EXPECT_EQ(meshes[0].path_id, 7u);
  EXPECT_EQ(meshes[0].iris_crossings, 2u);
  const GhostPickTriangle& t = meshes[0].triangles[0];
  EXPECT_EQ(t.flag, 1);
  EXPECT_EQ(t.positions[2], (std::array<float, 2>{2.0f, 0.5f}));
  EXPECT_EQ(t.previous_positions[1], (std::array<float, 2>{-1.0f, 0.25f}));
  EXPECT_TRUE(meshes[1].triangles.empty());
}

}  // namespace
}  // namespace zelvik::gui

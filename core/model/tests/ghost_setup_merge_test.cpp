#include "core/model/ghost_setup.hpp"

#include <gtest/gtest.h>

namespace zelvik::core {
namespace {

GhostSetup lens(std::uint64_t id, std::optional<float> brightness = std::nullopt) {
  GhostSetup s{id, GhostKind::Lens, std::nullopt};
  if (brightness) s.tweaks = GhostTweaks{true, *brightness, 1, 1, 1, 0, 0};
  return s;
}

std::vector<std::uint64_t> ids(const std::vector<GhostSetup>& list) {
  std::vector<std::uint64_t> out;
  for (const auto& s : list) out.push_back(s.path_id);
  return out;
}

TEST(GhostSetupMerge, KeepsStoredOrderAndTweaksThenAppendsNewGhosts) {
  std::vector<GhostSetup> fresh = {lens(0), lens(1), lens(2)};  // A, B, C
  merge_ghost_setups(fresh, {lens(2, 0.5f), lens(0, 2.0f)});    // C, A
  EXPECT_EQ(ids(fresh), (std::vector<std::uint64_t>{2, 0, 1}));
  ASSERT_TRUE(fresh[0].tweaks && fresh[1].tweaks);
  EXPECT_EQ(fresh[0].tweaks->brightness, 0.5f);
  EXPECT_EQ(fresh[1].tweaks->brightness, 2.0f);
  EXPECT_FALSE(fresh[2].tweaks);
}

TEST(GhostSetupMerge, EdgeCases) {
  // An empty stored list leaves the fresh one as it is.
  std::vector<GhostSetup> fresh = {lens(0), lens(1)};
  merge_ghost_setups(fresh, {});
  EXPECT_EQ(ids(fresh), (std::vector<std::uint64_t>{0, 1}));
  // A vanished ghost disappears; the length stays the fresh one's.
  fresh = {lens(0), lens(1)};
  merge_ghost_setups(fresh, {lens(7, 3.0f), lens(1)});
  EXPECT_EQ(ids(fresh), (std::vector<std::uint64_t>{1, 0}));
  // The first of two stored copies decides place and tweaks.
  fresh = {lens(0), lens(1), lens(2)};
  merge_ghost_setups(fresh, {lens(2, 4.0f), lens(1), lens(2, 9.0f)});
  EXPECT_EQ(ids(fresh), (std::vector<std::uint64_t>{2, 1, 0}));
  EXPECT_EQ(fresh[0].tweaks->brightness, 4.0f);
  // A lens-body entry with the same path id is another ghost.
  fresh = {lens(0), lens(1)};
  merge_ghost_setups(fresh, {GhostSetup{1, GhostKind::LensBody, GhostTweaks{}}, lens(0)});
  EXPECT_EQ(ids(fresh), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(fresh[1].tweaks);
}

TEST(GhostSetupMerge, RenderCountsShrinkToTheMergedLists) {
  GhostSetups stored;
  stored.lens_ghost_render_count = 10;
  stored.body_ghost_render_count = 2;
  const GhostSetups merged = merge_with_stored(fresh_ghost_setups(6, 5), stored);
  EXPECT_EQ(merged.lens_ghost_render_count, 6u);
  EXPECT_EQ(merged.body_ghost_render_count, 2u);
  EXPECT_EQ(merged.lens_ghosts.size(), 6u);
}

TEST(GhostSetupMerge, ReconcileForARenderWithoutTheEditor) {
  GhostSetups stored = fresh_ghost_setups(3, 2);
  stored.lens_ghosts = {lens(2, 0.5f), lens(1)};
  stored.lens_ghost_render_count = 2;
  // Fitting ids and counts: unchanged.
  EXPECT_EQ(reconcile_ghost_setups(stored, {3, 2}), stored);
  // A count beyond its list: merged into fresh defaults.
  GhostSetups over = stored;
  over.lens_ghost_render_count = 5;
  const GhostSetups merged = reconcile_ghost_setups(over, {3, 2});
  EXPECT_EQ(ids(merged.lens_ghosts), (std::vector<std::uint64_t>{2, 1, 0}));
  EXPECT_EQ(merged.lens_ghost_render_count, 3u);
  // A stale id: merged; without any paths: unchanged.
  EXPECT_EQ(ids(reconcile_ghost_setups(stored, {2, 2}).lens_ghosts),
            (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(reconcile_ghost_setups(stored, {}), stored);
}

}  // namespace
}  // namespace zelvik::core

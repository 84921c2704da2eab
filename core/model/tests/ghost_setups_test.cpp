/*
 * Checks the default ghost lists and what expand_ghost_setups turns a GhostSetups into under each
 * visibility filter. The expansion tests build an input, pass it with an optional selection and a
 * filter, and inspect the returned copy. None keeps both lists and both render counts and touches
 * just the direct path, the Lens entry with path id 0. DirectLightOnly and IsolateSelected cut the
 * lists down, and there the counts must equal the new list lengths.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/model/ghost_setups.hpp"

namespace zelvik::core {
namespace {

GhostSetup lens(std::uint64_t id, std::optional<GhostTweaks> t = std::nullopt) {
  return {id, GhostKind::Lens, t};
}
GhostSetup body(std::uint64_t id, std::optional<GhostTweaks> t = std::nullopt) {
  return {id, GhostKind::LensBody, t};
}
// The default counts of 200 and 0 do not match the short lists passed in, so an expansion that
// copied them instead of recounting would fail the count checks.
GhostSetups setups(std::vector<GhostSetup> l, std::vector<GhostSetup> b, std::uint64_t lc = 200,
                   std::uint64_t bc = 0) {
  return GhostSetups{lc, bc, std::move(l), std::move(b)};
}

TEST(GhostSetupDefaults, IdsAndCounts) {
  const GhostSetups d = ghost_setups_default();
  ASSERT_EQ(d.lens_ghosts.size(), 200u);
  ASSERT_EQ(d.lens_body_ghosts.size(), 16u);
  EXPECT_EQ(d.lens_ghost_render_count, 200u);
  EXPECT_EQ(d.body_ghost_render_count, 0u);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(d.lens_ghosts[i], lens(i));
  // Body ids start at 100 while lens ids run through 199, so ids 100 to 115 occur in both lists
  // and only the kind tells those ghosts apart.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(d.lens_body_ghosts[i], body(100 + i));
}

TEST(ExpandGhostSetups, NoneTurnsOnlyTheDirectPathOff) {
  const GhostSetups d = ghost_setups_default();
  const GhostSetups e = expand_ghost_setups(d, std::nullopt, GhostVisibilityFilter::None);
  GhostTweaks off;
  off.render = false;
  // The default entry has no tweaks, so switching it off has to create default ones with render
  // set to false.
  EXPECT_EQ(e.lens_ghosts[0], lens(0, off));
  for (std::size_t i = 1; i < 200; ++i) EXPECT_EQ(e.lens_ghosts[i], d.lens_ghosts[i]);
  EXPECT_EQ(e.lens_body_ghosts, d.lens_body_ghosts);
  EXPECT_EQ(e.lens_ghost_render_count, 200u);
  EXPECT_EQ(e.body_ghost_render_count, 0u);

  // Present tweaks keep their values; only render is switched off. The input stays untouched.
  GhostTweaks bright;
  bright.brightness = 3.0f;
  // The counts 7 and 9 exceed the lists of two and zero entries; None must hand them through
  // without clamping.
  const GhostSetups in = setups({lens(0, bright), lens(2)}, {}, 7, 9);
  const GhostSetups out =
      expand_ghost_setups(in, GhostIdentity{2, GhostKind::Lens}, GhostVisibilityFilter::None);
  EXPECT_FALSE(out.lens_ghosts[0].tweaks->render);
  EXPECT_EQ(out.lens_ghosts[0].tweaks->brightness, 3.0f);
  EXPECT_TRUE(in.lens_ghosts[0].tweaks->render);
  EXPECT_EQ(out.lens_ghost_render_count, 7u);
  EXPECT_EQ(out.body_ghost_render_count, 9u);
}

TEST(ExpandGhostSetups, DirectLightOnly) {
  GhostTweaks dim;
  dim.render = false;
  dim.brightness = 0.5f;
  const GhostSetups two = setups({lens(3), lens(0), lens(0, dim)}, {body(100)});
  const GhostSetups e =
      expand_ghost_setups(two, std::nullopt, GhostVisibilityFilter::DirectLightOnly);
  ASSERT_EQ(e.lens_ghosts.size(), 2u);
  EXPECT_EQ(e.lens_ghosts[0], lens(0));  // off-switch of default tweaks normalises to absent
  GhostTweaks dim_on = dim;
  dim_on.render = true;
  // Brightness 0.5 is not a default value, so these tweaks survive, with render forced on although
  // the input had it off.
  EXPECT_EQ(e.lens_ghosts[1], lens(0, dim_on));
  EXPECT_EQ(e.lens_ghost_render_count, 2u);
  EXPECT_TRUE(e.lens_body_ghosts.empty());
  EXPECT_EQ(e.body_ghost_render_count, 0u);

  // Without a lens entry of id 0 the result is empty rather than falling back to other ghosts.
  const GhostSetups none = expand_ghost_setups(setups({lens(1)}, {body(100)}), std::nullopt,
                                               GhostVisibilityFilter::DirectLightOnly);
  EXPECT_TRUE(none.lens_ghosts.empty());
  EXPECT_EQ(none.lens_ghost_render_count, 0u);
}

TEST(ExpandGhostSetups, IsolateSelected) {
  GhostTweaks hidden_bright;
  hidden_bright.render = false;
  hidden_bright.brightness = 2.0f;
  GhostTweaks nan_gain;
  nan_gain.red = std::nanf("");
  nan_gain.render = false;
  const GhostSetups in = setups({lens(0), lens(5, hidden_bright), lens(5), lens(6, nan_gain)},
                                {body(100), body(101, hidden_bright)});
  const auto iso = [&](std::optional<GhostIdentity> sel) {
    return expand_ghost_setups(in, sel, GhostVisibilityFilter::IsolateSelected);
  };

  const GhostSetups direct = iso(GhostIdentity{0, GhostKind::Lens});
  ASSERT_EQ(direct.lens_ghosts.size(), 1u);
  EXPECT_EQ(direct.lens_ghosts[0], lens(0));
  EXPECT_EQ(direct.lens_ghost_render_count, 1u);
  EXPECT_TRUE(direct.lens_body_ghosts.empty());

  // Two entries share id 5. The first one wins: its render flag turns from false to true and its
  // brightness of 2.0 stays.
  const GhostSetups first_match = iso(GhostIdentity{5, GhostKind::Lens});
  ASSERT_EQ(first_match.lens_ghosts.size(), 1u);
  EXPECT_TRUE(first_match.lens_ghosts[0].tweaks->render);
  EXPECT_EQ(first_match.lens_ghosts[0].tweaks->brightness, 2.0f);

  const GhostSetups nan_kept = iso(GhostIdentity{6, GhostKind::Lens});
  ASSERT_TRUE(nan_kept.lens_ghosts[0].tweaks);  // NaN is not 1.0, so the tweaks stay
  EXPECT_TRUE(nan_kept.lens_ghosts[0].tweaks->render);

  const GhostSetups b = iso(GhostIdentity{101, GhostKind::LensBody});
  EXPECT_TRUE(b.lens_ghosts.empty());
  EXPECT_EQ(b.lens_ghost_render_count, 0u);
  ASSERT_EQ(b.lens_body_ghosts.size(), 1u);
  EXPECT_EQ(b.lens_body_ghosts[0].path_id, 101u);
  EXPECT_EQ(b.body_ghost_render_count, 1u);

  // Nothing matches in three ways: no selection, an id that is in neither list, and id 5 with the
  // wrong kind. All must give empty lists and zero counts.
  for (auto sel :
       {std::optional<GhostIdentity>{}, std::optional(GhostIdentity{42, GhostKind::Lens}),
        std::optional(GhostIdentity{5, GhostKind::LensBody})}) {
    const GhostSetups e = iso(sel);
    EXPECT_TRUE(e.lens_ghosts.empty());
    EXPECT_TRUE(e.lens_body_ghosts.empty());
    EXPECT_EQ(e.lens_ghost_render_count, 0u);
    EXPECT_EQ(e.body_ghost_render_count, 0u);
  }
}

}  // namespace
}  // namespace zelvik::core

// The Lens System window clicked by label: element buttons, keys, ghost rows and tweaks, and the
// application of the frame's queued edits.
#include <gtest/gtest.h>

#include <algorithm>

#include "gui/widgets/tests/panel_harness.hpp"

namespace zelvik::gui::widgets {
namespace {

using testing::PanelHarness;
using testing::small_lens;

constexpr const char* add = "Add element after selected element";
constexpr const char* remove = "Remove selected element";
constexpr const char* duplicate = "Duplicate selected element";
constexpr const char* up = "Move selected element up";
constexpr const char* down = "Move selected element down";

TEST(LensSystemPanel, AddOnAnEmptyLensGivesTheDefaultElementAndSelectsNothing) {
  PanelHarness p;
  p.step();
  EXPECT_TRUE(p.enabled(add));
  for (const char* other : {remove, duplicate, up, down}) EXPECT_FALSE(p.enabled(other)) << other;
  // The arrow keys select nothing on an empty lens and ask for no scroll.
  p.key(ui::Key::Down);
  p.key(ui::Key::Up);
  EXPECT_FALSE(p.selected_element);
  EXPECT_FALSE(p.element_picked);

  ASSERT_TRUE(p.click(add));
  ASSERT_EQ(p.elements.size(), 1u);
  EXPECT_EQ(p.elements[0], default_new_element());
  EXPECT_EQ(std::get<core::SphericalLens>(std::get<core::LensSurface>(p.elements[0].kind))
                .curvature_radius_mm,
            100.0);
  EXPECT_FALSE(p.selected_element);  // the selection does not follow the new element
  EXPECT_TRUE(p.report.structure_changed);
  EXPECT_TRUE(p.report.mark_changed);
  EXPECT_EQ(p.report.update, PreviewUpdate::Retrace);
  EXPECT_TRUE(p.shows("1 | LensFace (Spherical)"));
}

TEST(LensSystemPanel, RemovingTheLastOfThreeLeavesNothingSelected) {
  PanelHarness p(small_lens());
  p.elements.pop_back();  // three elements: two faces and the iris
  p.step();
  ASSERT_TRUE(p.click("3 | Iris"));
  EXPECT_EQ(p.selected_element, 2u);
  EXPECT_FALSE(p.enabled(down));
  ASSERT_TRUE(p.click(remove));
  ASSERT_EQ(p.elements.size(), 2u);
  EXPECT_FALSE(p.selected_element);  // the selection is not moved to the middle one
  EXPECT_FALSE(p.enabled(remove));
  // Removing one in the middle keeps the index, which now names the element after it.
  PanelHarness middle(small_lens());
  middle.selected_element = 1;
  middle.step();
  ASSERT_TRUE(middle.click(remove));
  ASSERT_EQ(middle.elements.size(), 3u);
  EXPECT_EQ(middle.selected_element, 1u);
  EXPECT_TRUE(std::holds_alternative<core::Iris>(middle.elements[1].kind));
  // And removing the only element leaves nothing selected.
  PanelHarness one(std::vector<core::Element>{testing::iris(5.0)});
  one.selected_element = 0;
  one.step();
  ASSERT_TRUE(one.click(remove));
  EXPECT_TRUE(one.elements.empty());
  EXPECT_FALSE(one.selected_element);
}

TEST(LensSystemPanel, ButtonsInsertDuplicateAndMoveAroundTheSelection) {
  PanelHarness p(small_lens());
  p.selected_element = 1;
  p.step();
  // The selection stays on its index through every button: it does not follow the element.
  ASSERT_TRUE(p.click(add));  // inserted at 2
  ASSERT_EQ(p.elements.size(), 5u);
  EXPECT_EQ(p.elements[2], default_new_element());
  EXPECT_EQ(p.selected_element, 1u);
  p.selected_element = 2;
  p.step();
  ASSERT_TRUE(p.click(up));
  EXPECT_EQ(p.elements[1], default_new_element());
  EXPECT_EQ(p.selected_element, 2u);
  p.elements[2].label = "copied";
  p.step();
  ASSERT_TRUE(p.click(duplicate));
  ASSERT_EQ(p.elements.size(), 6u);
  EXPECT_EQ(p.elements[3], p.elements[2]);
  EXPECT_EQ(p.selected_element, 2u);
  ASSERT_TRUE(p.click(down));
  EXPECT_EQ(p.selected_element, 2u);
  EXPECT_EQ(p.elements[3].label, "copied");
  EXPECT_EQ(p.elements[2].label, "copied");  // the duplicate moved into the selected place
  // Clicking the selected row clears the selection; another row selects it.
  ASSERT_TRUE(p.click("3 | LensFace (Spherical)"));
  EXPECT_FALSE(p.selected_element);
  ASSERT_TRUE(p.click("6 | Sensor"));
  EXPECT_EQ(p.selected_element, 5u);
}

TEST(LensSystemPanel, ArrowKeysMoveTheElementSelectionUnlessGhostsHaveTheKeyboard) {
  PanelHarness p(small_lens());
  p.step();
  p.key(ui::Key::Up);
  EXPECT_EQ(p.selected_element, 3u);
  EXPECT_FALSE(p.element_picked);  // the list scrolled to it and cleared the request
  p.key(ui::Key::Up);
  EXPECT_EQ(p.selected_element, 2u);
  p.key(ui::Key::Down);
  p.key(ui::Key::Down);
  p.key(ui::Key::Down);
  EXPECT_EQ(p.selected_element, 3u);
  p.key(ui::Key::Escape);
  EXPECT_FALSE(p.selected_element);
  p.selection.ghost_focus = true;
  p.key(ui::Key::Down);
  EXPECT_FALSE(p.selected_element);
}

TEST(LensSystemPanel, GhostRowsFollowTheKeyboardWhileTheyHaveIt) {
  PanelHarness p(small_lens());
  p.step();
  // The direct path is not listed without "Render direct light only".
  EXPECT_FALSE(p.shows("1: Lens Ghost 0 (direct)"));
  ASSERT_TRUE(p.click("3: Lens Ghost 4"));
  EXPECT_EQ(p.selection.selected_ghost(core::GhostKind::Lens), 2u);
  EXPECT_TRUE(p.selection.ghost_focus);
  p.key(ui::Key::Down);
  EXPECT_EQ(p.selection.selected_ghost(core::GhostKind::Lens), 3u);
  EXPECT_TRUE(p.selection.ghost_picked == false);  // the list scrolled to it
  p.key(ui::Key::Down);
  EXPECT_EQ(p.selection.selected_ghost(core::GhostKind::Lens), 3u);  // stays on the last row
  p.key(ui::Key::Up);
  p.key(ui::Key::Up);
  p.key(ui::Key::Up);
  EXPECT_EQ(p.selection.selected_ghost(core::GhostKind::Lens),
            1u);  // the first visible row, not the direct path
  p.key(ui::Key::Escape);
  EXPECT_FALSE(p.selection.selected_ghost(core::GhostKind::Lens));
  p.key(ui::Key::Up);
  EXPECT_EQ(p.selection.selected_ghost(core::GhostKind::Lens),
            3u);  // nothing selected: Up takes the last row
  p.key(ui::Key::Escape);
  p.key(ui::Key::Down);
  EXPECT_EQ(p.selection.selected_ghost(core::GhostKind::Lens), 1u);  // Down takes the first
  // Clicking the selected row clears it.
  ASSERT_TRUE(p.click("2: Lens Ghost 3"));
  EXPECT_FALSE(p.selection.selected_ghost(core::GhostKind::Lens));
}

// A ghost picked in the flare view lands in the same selection record the window edits: the list
// scrolls to it once, the arrows go on from it, and the hover state is left alone.
TEST(LensSystemPanel, AFlareViewPickIsShownScrolledToOnceAndKeptByTheWindow) {
  PanelHarness p(small_lens());
  p.step();
  const core::GhostIdentity hovered{3, core::GhostKind::Lens};
  p.selection.hovered_ghost = hovered;
  ASSERT_TRUE(select_ghost_by_identity(p.selection, p.ghosts,
                                       core::GhostIdentity{101, core::GhostKind::LensBody}));
  ASSERT_TRUE(p.selection.ghost_picked);
  p.step();
  EXPECT_FALSE(p.selection.ghost_picked);  // cleared in the document's record, not in a copy
  EXPECT_EQ(p.selection.active_ghost_kind, core::GhostKind::LensBody);
  EXPECT_EQ(p.selection.selected_ghost(core::GhostKind::LensBody), 1u);
  EXPECT_TRUE(p.shows("Lens-Body Ghost 101"));
  EXPECT_EQ(p.selection.hovered_ghost, hovered);
  p.key(ui::Key::Up);
  EXPECT_EQ(p.selection.selected_ghost(core::GhostKind::LensBody), 0u);
  EXPECT_TRUE(p.selection.ghost_picked == false);
  EXPECT_FALSE(p.selected_element);  // the arrows moved the ghost list, not the elements
}

TEST(LensSystemPanel, DirectLightOnlyListsTheDirectPathAlone) {
  PanelHarness p(small_lens());
  p.step();
  ASSERT_TRUE(p.click("Render direct light only"));
  EXPECT_EQ(p.selection.ghost_visibility_filter, core::GhostVisibilityFilter::DirectLightOnly);
  EXPECT_TRUE(p.shows("1: Lens Ghost 0 (direct)"));
  EXPECT_FALSE(p.shows("2: Lens Ghost 3"));
  EXPECT_FALSE(p.enabled("Lens-Body"));
  EXPECT_FALSE(p.enabled("Isolate selected ghost"));
  ASSERT_TRUE(p.click("1: Lens Ghost 0 (direct)"));
  EXPECT_EQ(p.selection.selected_ghost(core::GhostKind::Lens), 0u);
  EXPECT_TRUE(p.enabled("Isolate selected ghost"));
  EXPECT_TRUE(p.shows("Lens Ghost 0"));  // the tweaks of the direct path are editable here
  // Switching the filter off drops the direct path's selection.
  ASSERT_TRUE(p.click("Render direct light only"));
  EXPECT_FALSE(p.selection.selected_ghost(core::GhostKind::Lens));
  EXPECT_GE(p.report.update, PreviewUpdate::Redraw);
}

TEST(LensSystemPanel, TweaksBackAtTheirDefaultsBecomeAbsent) {
  PanelHarness p(small_lens());
  p.step();
  ASSERT_TRUE(p.click("2: Lens Ghost 3"));
  p.report = {};
  ASSERT_TRUE(p.type_into("Brightness", "2"));
  ASSERT_TRUE(p.ghosts.lens_ghosts[1].tweaks);
  EXPECT_EQ(p.ghosts.lens_ghosts[1].tweaks->brightness, 2.0f);
  EXPECT_TRUE(p.report.mark_changed);
  EXPECT_EQ(p.report.update, PreviewUpdate::Redraw);
  ASSERT_TRUE(p.type_into("Brightness", "1"));
  EXPECT_FALSE(p.ghosts.lens_ghosts[1].tweaks);
  // The refinement rows belong to the Legacy engine.
  EXPECT_FALSE(p.enabled("Additional Refinement steps"));
  p.engine = core::RenderEngine::Legacy;
  p.step();
  p.report = {};
  ASSERT_TRUE(p.type_into("Additional Refinement steps", "2"));
  EXPECT_EQ(p.ghosts.lens_ghosts[1].tweaks->add_refinement_steps, 2u);
  EXPECT_EQ(p.report.update, PreviewUpdate::Retrace);
  // Reset only reports when there was something to reset.
  ASSERT_TRUE(p.click("Reset current list tweaks"));
  EXPECT_FALSE(p.ghosts.lens_ghosts[1].tweaks);
  p.report = {};
  ASSERT_TRUE(p.click("Reset current list tweaks"));
  EXPECT_FALSE(p.report.mark_changed);
  ASSERT_TRUE(p.click("Sort current list by brightness"));
  EXPECT_EQ(p.sorts, std::vector<core::GhostKind>{core::GhostKind::Lens});
}

TEST(LensSystemPanel, GhostCountsClampAndSetToMax) {
  PanelHarness p(small_lens());
  p.ghosts.lens_ghost_render_count = 2;
  p.step();
  EXPECT_TRUE(p.enabled("Set to max"));
  ASSERT_TRUE(p.click("Set to max"));
  EXPECT_EQ(p.ghosts.lens_ghost_render_count, 4u);
  EXPECT_FALSE(p.enabled("Set to max"));
  ASSERT_TRUE(p.type_into("Body Ghost Count", "1"));
  EXPECT_EQ(p.ghosts.body_ghost_render_count, 1u);
  ASSERT_TRUE(p.click("Lens-Body"));
  EXPECT_TRUE(p.shows("1: Lens-Body Ghost 100"));
  EXPECT_FALSE(p.shows("2: Lens-Body Ghost 101"));
  p.summaries = {{100, core::GhostKind::LensBody, 6u}};
  ASSERT_TRUE(p.click("1: Lens-Body Ghost 100"));
  EXPECT_TRUE(p.shows("Caused by barrel element: 7"));
}

TEST(LensSystemEdits, RemoveAndReplaceInOneFrameNeverOverwriteTheNeighbour) {
  std::vector<core::Element> elements = small_lens();
  const core::Element neighbour = elements[2];
  core::GhostSetups ghosts;
  std::optional<std::size_t> selected_element = 1;
  PendingEdits pending;
  core::Element edited = elements[1];
  edited.offset_x_mm = 0.5;
  // The remove button is reached before the element editor in a frame.
  pending.actions.push_back(edit::RemoveElement{1});
  pending.actions.push_back(edit::ReplaceElement{1, edited});
  std::vector<core::GhostKind> sorts;
  LensSystemDocument doc{elements, ghosts, selected_element};
  apply_element_replacements(doc, pending);
  apply_lens_system_actions(doc, pending, sorts);
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[1], neighbour);
  EXPECT_TRUE(pending.report.structure_changed);
}

TEST(LensSystemEdits, QueuedEditsKeepTheirRules) {
  std::vector<core::Element> elements = small_lens();
  const std::vector<core::Element> before = elements;
  core::GhostSetups ghosts;
  ghosts.lens_ghosts.resize(3);
  ghosts.lens_ghost_render_count = 3;
  std::optional<std::size_t> selected_element;
  std::vector<core::GhostKind> sorts;
  LensSystemDocument doc{elements, ghosts, selected_element};

  PendingEdits moves;
  moves.actions = {edit::MoveElementUp{0}, edit::MoveElementDown{3}, edit::RemoveElement{9},
                   edit::DuplicateElement{4}};
  apply_lens_system_actions(doc, moves, sorts);
  EXPECT_EQ(elements, before);
  EXPECT_FALSE(moves.report.any());

  PendingEdits counts;
  counts.actions = {edit::SetGhostRenderCount{core::GhostKind::Lens, 99}};
  apply_lens_system_actions(doc, counts, sorts);
  EXPECT_EQ(ghosts.lens_ghost_render_count, 3u);
  EXPECT_FALSE(counts.report.any());  // already the list length
  counts.actions = {edit::SetGhostRenderCount{core::GhostKind::Lens, 1}};
  apply_lens_system_actions(doc, counts, sorts);
  EXPECT_EQ(ghosts.lens_ghost_render_count, 1u);
  EXPECT_TRUE(counts.report.mark_changed);

  PendingEdits tweaks;
  tweaks.actions = {edit::SetGhostTweaks{core::GhostKind::Lens, 2, core::GhostTweaks{}},
                    edit::SetGhostTweaks{core::GhostKind::Lens, 1, core::GhostTweaks{false}},
                    edit::SetGhostTweaks{core::GhostKind::Lens, 7, core::GhostTweaks{false}}};
  ghosts.lens_ghosts[2].tweaks = core::GhostTweaks{false};
  apply_lens_system_actions(doc, tweaks, sorts);
  EXPECT_FALSE(ghosts.lens_ghosts[2].tweaks);
  ASSERT_TRUE(ghosts.lens_ghosts[1].tweaks);
  EXPECT_FALSE(tweaks.report.any());

  // A selection past the end after the frame's edits is dropped.
  PendingEdits last;
  selected_element = 3;
  last.actions = {edit::RemoveElement{3}};
  apply_lens_system_actions(doc, last, sorts);
  EXPECT_FALSE(selected_element);
  EXPECT_EQ(elements.size(), 3u);
  PendingEdits insert;
  insert.actions = {edit::InsertElement{2}};
  apply_lens_system_actions(doc, insert, sorts);
  EXPECT_EQ(elements.back(), default_new_element());
}

TEST(GhostOrder, BrightnessThenRenderedPositionThenPathThenKind) {
  core::GhostSetups s;
  s.lens_ghosts = {{5, core::GhostKind::Lens, {}},
                   {2, core::GhostKind::Lens, {}},
                   {8, core::GhostKind::Lens, {}}};
  s.lens_body_ghosts = {{2, core::GhostKind::LensBody, {}}};
  s.lens_ghost_render_count = 2;
  s.body_ghost_render_count = 1;
  using H = GhostHit;
  const auto before = [&](H a, H b) { return compare_ghost_brightness(s, a, b); };
  EXPECT_TRUE(before({8, core::GhostKind::Lens, 2.0f}, {5, core::GhostKind::Lens, 1.0f}));
  EXPECT_TRUE(before({5, core::GhostKind::Lens, -0.0f}, {2, core::GhostKind::Lens, -1.0f}));
  EXPECT_TRUE(before({5, core::GhostKind::Lens, 1.0f},
                     {2, core::GhostKind::Lens, 1.0f}));  // rendered first
  EXPECT_TRUE(before({2, core::GhostKind::LensBody, 1.0f}, {8, core::GhostKind::Lens, 1.0f}));
  // Neither rendered: an unrendered lens ghost sorts before an unrendered body ghost.
  s.body_ghost_render_count = 0;
  EXPECT_TRUE(before({8, core::GhostKind::Lens, 1.0f}, {2, core::GhostKind::LensBody, 1.0f}));
  EXPECT_TRUE(before({7, core::GhostKind::LensBody, 1.0f}, {9, core::GhostKind::LensBody, 1.0f}));
  EXPECT_FALSE(before({5, core::GhostKind::Lens, 1.0f}, {5, core::GhostKind::Lens, 1.0f}));
}

}  // namespace
}  // namespace zelvik::gui::widgets

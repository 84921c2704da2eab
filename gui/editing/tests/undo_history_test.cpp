#include "gui/editing/undo_history.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace zelvik::gui {
namespace {

// A snapshot told apart from others by its render settings' exposure.
DocumentSnapshot numbered(int n) {
  DocumentSnapshot s;
  s.render_settings.image.exposure = float(n);
  return s;
}
int number(const DocumentSnapshot& s) {
  return int(s.render_settings.image.exposure);
}

TEST(UndoHistory, ANewHistoryHasOneEntryAndNothingToStep) {
  UndoHistory h(numbered(0));
  EXPECT_EQ(h.size(), 1u);
  EXPECT_FALSE(h.can_undo());
  EXPECT_FALSE(h.can_redo());
  EXPECT_FALSE(h.undo());
  EXPECT_FALSE(h.redo());
}

TEST(UndoHistory, HoldsAtMostAHundredEntries) {
  UndoHistory h(numbered(0));
  for (int i = 1; i <= 100; ++i) h.push(numbered(i));
  EXPECT_EQ(h.size(), 100u);
  EXPECT_EQ(h.cursor(), 99u);
  int steps = 0;
  std::optional<DocumentSnapshot> last;
  while (auto s = h.undo()) {
    last = s;
    ++steps;
  }
  EXPECT_EQ(steps, 99);
  ASSERT_TRUE(last);
  EXPECT_EQ(number(*last), 1);  // the initial state is out of reach
}

TEST(UndoHistory, AnEditAfterUndoDropsTheRedoTail) {
  UndoHistory h(numbered(0));
  for (int i = 1; i <= 3; ++i) h.push(numbered(i));
  EXPECT_EQ(number(*h.undo()), 2);
  EXPECT_EQ(number(*h.undo()), 1);
  EXPECT_TRUE(h.can_redo());
  EXPECT_EQ(number(*h.redo()), 2);
  EXPECT_EQ(number(*h.undo()), 1);
  h.push(numbered(9));
  EXPECT_FALSE(h.can_redo());
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(number(h.current()), 9);
  EXPECT_EQ(number(*h.undo()), 1);
}

TEST(UndoHistory, ADragIsOneEntryTakenAtTheRelease) {
  UndoHistory h(numbered(0));
  int value = 0;
  const auto take = [&] { return numbered(value); };
  // 30 frames of dragging, each one an edit with the button held.
  for (int frame = 1; frame <= 30; ++frame) {
    value = frame;
    end_of_frame_snapshot(h, true, {true, false}, take);
  }
  EXPECT_EQ(h.size(), 1u);
  EXPECT_TRUE(h.pending_snapshot());
  end_of_frame_snapshot(h, false, {false, true}, take);
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(number(h.current()), 30);
  EXPECT_FALSE(h.pending_snapshot());
  // A plain edit (a typed value) is pushed in its own frame.
  value = 40;
  end_of_frame_snapshot(h, true, {false, false}, take);
  EXPECT_EQ(h.size(), 3u);
  // A frame without an edit pushes nothing, release or not.
  end_of_frame_snapshot(h, false, {false, true}, take);
  EXPECT_EQ(h.size(), 3u);
  // An undo step cancels a pending snapshot.
  end_of_frame_snapshot(h, true, {true, false}, take);
  ASSERT_TRUE(h.undo());
  EXPECT_FALSE(h.pending_snapshot());
  end_of_frame_snapshot(h, false, {false, true}, take);
  EXPECT_EQ(h.size(), 3u);
}

TEST(DirtyForm, OnlyTheSnapshotsContentCountsAndUndoingBackIsClean) {
  DocumentSnapshot saved;
  saved.label = "lens";
  saved.elements.resize(2);
  const auto baseline = snapshot_document_state(saved);
  ASSERT_TRUE(baseline);
  EXPECT_FALSE(forms_differ(baseline, saved));
  EXPECT_TRUE(forms_differ(std::nullopt, saved));
  struct Case {
    const char* name;
    void (*edit)(DocumentSnapshot&);
  };
  const Case cases[] = {
      {"element", [](DocumentSnapshot& s) { s.elements.pop_back(); }},
      {"label", [](DocumentSnapshot& s) { s.label = "other"; }},
      {"render count", [](DocumentSnapshot& s) { s.lens_ghost_render_count += 1; }},
      {"body ghosts", [](DocumentSnapshot& s) { s.lens_body_ghosts.push_back({}); }},
      {"settings",
       [](DocumentSnapshot& s) {
         s.render_settings.glow.enabled = !s.render_settings.glow.enabled;
       }},
      {"cursor colour", [](DocumentSnapshot& s) { s.cursor_settings.color[2] += 0.5f; }},
      {"cursor switch",
       [](DocumentSnapshot& s) { s.cursor_settings.render = !s.cursor_settings.render; }},
  };
  for (const Case& c : cases) {
    DocumentSnapshot edited = saved;
    c.edit(edited);
    EXPECT_TRUE(forms_differ(baseline, edited)) << c.name;
    // Undone by hand: byte equality, not edit counting, makes it clean again.
    EXPECT_FALSE(forms_differ(baseline, DocumentSnapshot(saved))) << c.name;
  }
  // The cursor closes the form: four little-endian floats and one byte.
  const std::vector<std::uint8_t>& bytes = *baseline;
  ASSERT_GE(bytes.size(), 17u);
  float scale = 0.0f;
  std::memcpy(&scale, &bytes[bytes.size() - 5], 4);
  EXPECT_EQ(scale, saved.cursor_settings.scale);
  EXPECT_EQ(bytes.back(), saved.cursor_settings.render ? 1 : 0);
}

}  // namespace
}  // namespace zelvik::gui

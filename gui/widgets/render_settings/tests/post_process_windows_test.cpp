// The glow and starburst windows: post-process-only edits, disabled aperture rows, resolution
// buttons, and Apply, Cancel and the close box against the backup.

#include <gtest/gtest.h>

#include <functional>

#include <imgui_internal.h>

#include "gui/ui/headless_frame.hpp"
#include "gui/widgets/render_settings/post_process_windows.hpp"

namespace zelvik::gui::render_settings {
namespace {

// Drives the glow and starburst windows in headless frames and compares the edited settings and
// the merged report with what each action should give. A test opens a window on the settings'
// current value, draws two frames so the layout settles, clears the merged report and then acts on
// rows by label. Edits land in the harness settings at once, while reports pile up in the merged
// one until it is reset. The helper here builds the expected report of an edit: change marked,
// preview at post-process level, the rest at its defaults.
ChangeReport post_process() {
  ChangeReport r;
  r.mark_changed = true;
  r.update = PreviewUpdate::PostProcess;
  return r;
}

// Draws both windows each frame, open or not. The draw callback captures this, so a harness must
// stay where it was built and not be copied or moved.
struct WindowsHarness {
  ui::HeadlessFrame frame{ImVec2(1000, 1000)};
  core::RenderSettings settings;
  PostProcessWindow<core::GlowSettings> glow;
  PostProcessWindow<core::StarburstSettings> starburst;
  ChangeReport merged;
  // Windows that fit their contents settle in their second frame.
  void open_frames() {
    frame.step(draw);
    frame.step(draw);
  }
  std::function<void(ui::Toolkit&)> draw = [this](ui::Toolkit&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    // Merging keeps the reports of a drag or click that spans several frames; a plain assignment
    // would leave just the last frame's.
    merged.merge(glow_window(glow, settings));
    ImGui::SetNextWindowPos(ImVec2(400, 0), ImGuiCond_Always);
    merged.merge(starburst_window(starburst, settings));
  };
};

TEST(PostProcessWindows, EveryEditAsksForPostProcessOnly) {
  const char* glow_rows[] = {"Scale:", "Aspect:", "Brightness:", "Response:"};
  for (const char* label : glow_rows) {
    // A new harness for each label, so the settings start at their defaults and the inequality
    // below can come from this drag alone.
    WindowsHarness h;
    h.glow.open(h.settings.glow);
    h.open_frames();
    h.merged = {};
    ASSERT_TRUE(h.frame.drag(label, ImVec2(50, 0), h.draw)) << label;
    EXPECT_EQ(h.merged, post_process()) << label;
    EXPECT_NE(h.settings.glow, core::GlowSettings{}) << label;
  }
  const char* starburst_rows[] = {
      "Radius:", "Octaves:", "Seed:", "Center X:", "Fade:", "Chromatic:", "Highlight Limit:"};
  for (const char* label : starburst_rows) {
    WindowsHarness h;
    h.starburst.open(h.settings.starburst);
    h.open_frames();
    h.merged = {};
    ASSERT_TRUE(h.frame.drag(label, ImVec2(50, 0), h.draw)) << label;
    EXPECT_EQ(h.merged, post_process()) << label;
    EXPECT_NE(h.settings.starburst, core::StarburstSettings{}) << label;
  }
}

TEST(PostProcessWindows, StillFramesAskForNothing) {
  WindowsHarness h;
  h.glow.open(h.settings.glow);
  h.starburst.open(h.settings.starburst);
  h.open_frames();
  h.frame.step(h.draw);
  // The merged report is not cleared after opening, so the two opening frames are covered as well
  // as the settled one.
  EXPECT_EQ(h.merged, ChangeReport{});
}

TEST(PostProcessWindows, LensApertureGreysTheShapeRows) {
  WindowsHarness h;
  h.settings.starburst.aperture.use_lens_system_aperture = true;
  h.starburst.open(h.settings.starburst);
  h.open_frames();
  for (const char* label : {"Blade Count:", "Rotation:", "Roundness:"}) {
    ASSERT_NE(h.frame.probe().find(label), nullptr) << label;
    EXPECT_FALSE(h.frame.probe().find(label)->enabled) << label;
  }
  EXPECT_TRUE(h.frame.probe().find("Radius:")->enabled);
  const auto before = h.settings.starburst;
  // The result of the drag is ignored on purpose: what counts is that the settings stay equal to
  // the copy.
  h.frame.drag("Blade Count:", ImVec2(80, 0), h.draw);
  EXPECT_EQ(h.settings.starburst, before);
  ASSERT_TRUE(h.frame.click("Use Lens Aperture", h.draw));
  EXPECT_FALSE(h.settings.starburst.aperture.use_lens_system_aperture);
  // Draws the rows once more with the switch off before their enabled state is read.
  h.frame.step(h.draw);
  EXPECT_TRUE(h.frame.probe().find("Blade Count:")->enabled);
}

TEST(PostProcessWindows, ResolutionButtons) {
  WindowsHarness h;
  h.starburst.open(h.settings.starburst);
  h.open_frames();
  h.merged = {};
  ASSERT_TRUE(h.frame.click("8k", h.draw));
  EXPECT_EQ(h.settings.starburst.fft_size, 8192u);
  EXPECT_EQ(h.merged, post_process());
  h.merged = {};
  // The size is already 8192, so the second click edits nothing and must report nothing.
  ASSERT_TRUE(h.frame.click("8k", h.draw));
  EXPECT_EQ(h.merged, ChangeReport{});
}

TEST(PostProcessWindows, CancelAndCloseRestoreTheBackupApplyKeepsTheEdits) {
  for (const char* how : {"Cancel", "close", "Apply"}) {
    WindowsHarness h;
    const core::GlowSettings opened = h.settings.glow;
    h.glow.open(h.settings.glow);
    h.open_frames();
    ASSERT_TRUE(h.frame.drag("Brightness:", ImVec2(50, 0), h.draw));
    // A second edit to another field shows that the backup restores the whole struct, not just the
    // dragged value.
    ASSERT_TRUE(h.frame.click("Enabled", h.draw));
    const core::GlowSettings edited = h.settings.glow;
    ASSERT_NE(edited, opened);
    h.merged = {};
    if (std::string(how) == "close") {
      // The title bar's close button, at the right end of the title.
      const ImGuiWindow* window = ImGui::FindWindowByName("Glow Settings");
      ASSERT_NE(window, nullptr);
      // Aims half a frame height in from the title's right edge and midway down: with a frame
      // height of 20 and a right edge at 300, x is 290.
      const ImRect title = window->TitleBarRect();
      h.frame.move_to(
          ImVec2(title.Max.x - ImGui::GetFrameHeight() * 0.5f, (title.Min.y + title.Max.y) * 0.5f));
      h.frame.press();
      h.frame.release();
      h.frame.settle(h.draw);
    } else {
      ASSERT_TRUE(h.frame.click(how, h.draw)) << how;
    }
    EXPECT_FALSE(h.glow.is_open()) << how;
    // Apply reports too, though the edits are already in the settings.
    EXPECT_EQ(h.merged, post_process()) << how;
    EXPECT_EQ(h.settings.glow, std::string(how) == "Apply" ? edited : opened) << how;
    // Closed: nothing drawn, nothing asked.
    h.merged = {};
    // The harness still calls the window function here; a closed window must cost no rows and no
    // report.
    h.frame.step(h.draw);
    EXPECT_EQ(h.frame.probe().find("Brightness:"), nullptr);
    EXPECT_EQ(h.merged, ChangeReport{});
  }
}

}  // namespace
}  // namespace zelvik::gui::render_settings

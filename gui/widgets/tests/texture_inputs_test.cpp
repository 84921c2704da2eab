// The OpenFX inputs window and the manual pinhole rows, clicked by label.
#include <gtest/gtest.h>

#include <imgui.h>

#include "gui/ui/headless_frame.hpp"
#include "gui/widgets/texture_inputs.hpp"

namespace zelvik::gui::widgets {
namespace {

// Draws one window whose contents come from body, so each test only swaps body and reads the
// probes. Set body before draw runs, because calling an empty std::function throws. draw captures
// this, so a copied or moved Window would still draw through the original object.
struct Window {
  ui::HeadlessFrame frame{ImVec2(800, 600)};
  std::function<void()> body;
  std::function<void(ui::Toolkit&)> draw = [this](ui::Toolkit&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(500, 600));
    ImGui::Begin("OpenFX");
    body();
    ImGui::End();
  };
  bool click(std::string_view label) {
    const bool found = frame.click(label, draw);
    // One more frame runs the panel with the settings the click left behind, so later probe
    // lookups don't see the old state.
    frame.step(draw);
    return found;
  }
};

// With an empty view the presence checks disable the checkboxes; the blend choices need the
// display switch on as well as a plate.
TEST(TextureInputs, FormatSwitchesNeedAPlate) {
  Window w;
  TextureInputView view;
  OpenFxViewSettings settings;
  TextureInputReports reports;
  w.body = [&] { draw_texture_inputs_panel(view, settings, {1280, 720}, reports); };
  w.frame.step(w.draw);
  EXPECT_FALSE(w.frame.probe().find("Inherit format resolution")->enabled);
  EXPECT_FALSE(w.frame.probe().find("Display format texture")->enabled);
  EXPECT_FALSE(w.frame.probe().find("Mix##blend")->enabled);
  EXPECT_NE(w.frame.probe().find("Format: Not captured"), nullptr);
  EXPECT_NE(w.frame.probe().find("No render snapshot yet"), nullptr);
  EXPECT_FALSE(w.frame.probe().find("Use iris texture")->enabled);
}

TEST(TextureInputs, InheritingRemembersAndGivesBackTheFormatSize) {
  Window w;
  TextureInputView view;
  view.snapshot_frame = 12.0;
  view.format_size = PixelSize{1920, 1080};
  // Present but without height: the row reads as not captured, yet the checkbox tests only
  // presence, so the iris click further down still lands.
  view.iris_size = PixelSize{64, 0};
  OpenFxViewSettings settings;
  TextureInputReports reports;
  w.body = [&] { draw_texture_inputs_panel(view, settings, {1280, 720}, reports); };
  w.frame.step(w.draw);
  EXPECT_NE(w.frame.probe().find("Snapshot frame 12.000"), nullptr);
  EXPECT_NE(w.frame.probe().find("Iris: Not captured"), nullptr);
  ASSERT_TRUE(w.click("Inherit format resolution"));
  EXPECT_TRUE(reports.inputs_changed);
  EXPECT_EQ(reports.format_size_request, (PixelSize{1920, 1080}));
  EXPECT_EQ(settings.saved_format_size, (PixelSize{1280, 720}));
  // The panel raises its flags but doesn't lower them, so they are reset between clicks. This
  // second click turns inheriting off and must ask for the remembered 1280 x 720, not the plate's
  // 1920 x 1080.
  reports = {};
  ASSERT_TRUE(w.click("Inherit format resolution"));
  EXPECT_EQ(reports.format_size_request, (PixelSize{1280, 720}));
  EXPECT_FALSE(settings.saved_format_size);
  // A plate without height requests nothing but still remembers.
  view.format_size = PixelSize{1920, 0};
  reports = {};
  w.frame.step(w.draw);
  ASSERT_TRUE(w.click("Inherit format resolution"));
  EXPECT_FALSE(reports.format_size_request);
  EXPECT_EQ(settings.saved_format_size, (PixelSize{1280, 720}));
  // The display settings only refresh the plate's view.
  reports = {};
  ASSERT_TRUE(w.click("Display format texture"));
  // Depends on the click before it: the blend choices stay disabled until the plate is displayed.
  ASSERT_TRUE(w.click("Add##blend"));
  EXPECT_EQ(settings.format_blend_mode, FormatBlendMode::Add);
  EXPECT_TRUE(reports.display_changed);
  EXPECT_FALSE(reports.inputs_changed);
  ASSERT_TRUE(w.click("Use iris texture"));
  EXPECT_TRUE(reports.iris_changed);
  EXPECT_TRUE(reports.inputs_changed);
}

TEST(ManualProjection, RowsDragUnscaledAndStayDisabledWhileAuto) {
  Window w;
  core::RenderSettings settings;
  ChangeReport report;
  w.body = [&] {
    ImGui::BeginDisabled(settings.projection.auto_find_pinhole_parameters);
    draw_manual_projection_grid(settings, report);
    ImGui::EndDisabled();
  };
  w.frame.step(w.draw);
  ASSERT_NE(w.frame.probe().find("fx:"), nullptr);
  EXPECT_FALSE(w.frame.probe().find("fx:")->enabled);
  w.frame.drag("fx:", ImVec2(100, 0), w.draw);
  // The drag on a disabled row must leave the starting value of 1 untouched.
  EXPECT_EQ(settings.projection.pinhole_model.fx, 1.0f);
  settings.projection.auto_find_pinhole_parameters = false;
  w.frame.step(w.draw);
  // At 0.002 per pixel, 100 pixels to the left move py from 0 to -0.2.
  ASSERT_TRUE(w.frame.drag("py:", ImVec2(-100, 0), w.draw, 5));
  EXPECT_NEAR(settings.projection.pinhole_model.py, -0.2f, 1e-5);
  EXPECT_TRUE(report.mark_changed);
  EXPECT_EQ(report.update, PreviewUpdate::Retrace);
  // The fields of a grid line start at the same place whatever the label.
  const auto* fx = w.frame.probe().find("fx:");
  const auto* px = w.frame.probe().find("px:");
  // fx and px are the first cells of the two grid lines, so they share a column and can be
  // compared directly.
  EXPECT_FLOAT_EQ(fx->min.x, px->min.x);
}

}  // namespace
}  // namespace zelvik::gui::widgets

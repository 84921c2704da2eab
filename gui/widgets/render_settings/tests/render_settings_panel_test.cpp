// The render settings panel in headless frames: what each edit asks for, the rows each mode
// shows, disabled rows, and the Legacy quality presets with their memory.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "gui/ui/headless_frame.hpp"
#include "gui/widgets/render_settings/render_settings_panel.hpp"

namespace zelvik::gui::render_settings {
namespace {

// Runs the whole settings panel in headless frames and checks the report, the settings and the
// rows found by the probe. The harness owns the settings, elements and cursor that the panel edits
// in place; tests change them directly or click and drag by label. Reports gather in the merged
// one until step() or a test clears it, so it is cleared just before the action under test. The
// preset tests also call the matching and decision functions without a panel, then check through
// the panel that custom values survive a change of preset.
struct PanelHarness;
// A combo's list settles in its second frame.
void open_combo(PanelHarness& h, const char* label);

// The display and the window share one tall size, which leaves room for the long panel without
// scrolling. The draw callback captures this, so the harness must not be copied or moved.
struct PanelHarness {
  ui::HeadlessFrame frame{ImVec2(900, 2600)};
  core::RenderSettings settings;
  std::vector<core::Element> elements;
  core::PresetCursorSettings cursor;
  ChangeReport merged;  // every frame's report since the last reset
  std::function<void(ui::Toolkit&)> draw = [this](ui::Toolkit&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 2600));
    ImGui::Begin("Side Panel", nullptr, ImGuiWindowFlags_NoDecoration);
    merged.merge(render_settings_panel(settings, elements, cursor));
    ImGui::End();
  };
  PanelHarness() {
    // One iris gives the aperture section its radius and blade rows; a test that wants the empty
    // state clears the list.
    core::Element iris;
    iris.kind = core::Iris{6, 8.0, 0.0, 0.5, 1.0};
    elements.push_back(iris);
  }
  // Clears the merged report first, so the result covers exactly one frame. Reports of earlier
  // clicks are lost here and must be read before calling it.
  ChangeReport step() {
    merged = {};
    frame.step(draw);
    return merged;
  }
};

// A failed ASSERT leaves just this helper, not the calling test, which goes on to its next check.
void open_combo(PanelHarness& h, const char* label) {
  ASSERT_TRUE(h.frame.click(label, h.draw));
  h.frame.step(h.draw);
}

ChangeReport report(bool mark, bool sync, PreviewUpdate update) {
  ChangeReport r;
  r.mark_changed = mark;
  r.sync_sensor_elements = sync;
  r.update = update;
  return r;
}

TEST(RenderSettingsPanel, SubHeadingsStandOutAndTheEngineRowExplainsItself) {
  PanelHarness h;
  // The cursor rows belong to the screen-space light, so the type is set before the first frame.
  h.settings.light_type = core::LightType::ScreenSpaceLight;
  h.step();
  for (const char* heading : {"Cursor", "Projection"}) {
    const ui::ProbedItem* item = h.frame.probe().find(heading);
    ASSERT_NE(item, nullptr) << heading;
    // The height of the probed text stands for its font size; the tolerance absorbs float rounding
    // in the positions.
    EXPECT_NEAR(item->max.y - item->min.y, ui::heading_font_size, 0.01f) << heading;
  }
  h.settings.light_type = core::LightType::Light3D;
  h.step();
  const ui::ProbedItem* position = h.frame.probe().find("3D Position");
  ASSERT_NE(position, nullptr);
  EXPECT_NEAR(position->max.y - position->min.y, ui::heading_font_size, 0.01f);

  // Hovering either engine button shows its own text and the row's.
  const ui::ProbedItem* standard = h.frame.probe().find("STANDARD");
  ASSERT_NE(standard, nullptr);
  h.frame.move_to(standard->centre());
  // The pointer has moved since the last drawn frame, so more frames are drawn before the tooltip
  // is looked up.
  h.step();
  h.step();
  EXPECT_NE(h.frame.probe().find("tooltip: Choose the engine used to render the preview."),
            nullptr);
}

TEST(RenderSettingsPanel, AFrameWithoutEditsReportsNothing) {
  PanelHarness h;
  // The first frame is checked too: it sets up the quality memory, and that must not count as an
  // edit.
  EXPECT_EQ(h.step(), ChangeReport{});
  EXPECT_EQ(h.step(), ChangeReport{});
  EXPECT_NE(h.frame.probe().find("Render Settings"), nullptr);
}

TEST(RenderSettingsPanel, EachEditAsksForItsPreviewLevel) {
  // One edit and its exact report. The setup runs before the first frame and may be empty when the
  // default settings already show an editable row.
  struct Case {
    const char* name;
    std::function<void(core::RenderSettings&)> setup;
    const char* label;
    bool click;  // else a drag to the right
    ChangeReport expected;
  };
  // Set before the first frame: with no quality memory yet, the shown choice comes from the
  // settings, and values matching no preset make it Custom.
  auto legacy = [](core::RenderSettings& s) {
    s.rendering.engine = core::RenderEngine::Legacy;
    write_quality(s, {7, 3, 2, 12, 1.0f});  // no preset: Custom, editable
  };
  auto three_d = [](core::RenderSettings& s) { s.light_type = core::LightType::Light3D; };
  // The manual rows are greyed while the automatic search is on, so a drag on "fx:" needs it off.
  auto manual = [](core::RenderSettings& s) { s.projection.auto_find_pinhole_parameters = false; };
  // The limit and strength rows are disabled until their own switches are on.
  auto filters_on = [](core::RenderSettings& s) {
    s.image.highlight_limit_enabled = true;
    s.image.diffraction_filter = true;
  };
  // Light, projection, iris and sensor edits retrace, and the sensor rows also ask to sync the
  // sensor elements. Exposure and highlight edits need post-processing alone; cursor and image
  // filter edits redraw. Reports with a false first flag ask for a new preview without marking the
  // document changed: the engine switch, edge refinement, and the standard engine's interpolation,
  // quality and batch size. Its wavelength count does mark it.
  const std::vector<Case> cases = {
      {"screen X", {}, "X:", false, report(true, false, PreviewUpdate::Retrace)},
      {"screen distance", {}, "Distance:", false, report(true, false, PreviewUpdate::Retrace)},
      {"cursor scale", {}, "Scale:", false, report(true, false, PreviewUpdate::Redraw)},
      {"cursor visibility", {}, "Render Cursor", true, report(true, false, PreviewUpdate::Redraw)},
      {"auto projection",
       {},
       "Auto Find Pinhole Parameters",
       true,
       report(true, false, PreviewUpdate::Retrace)},
      {"manual fx", manual, "fx:", false, report(true, false, PreviewUpdate::Retrace)},
      {"3D light Z", three_d, "Light Z Pos:", false, report(true, false, PreviewUpdate::Retrace)},
      {"sensor width", {}, "Sensor Width:", false, report(true, true, PreviewUpdate::Retrace)},
      {"format height",
       {},
       "Format Height (px):",
       false,
       report(true, true, PreviewUpdate::Retrace)},
      {"offset Y", {}, "Offset Y:", false, report(true, true, PreviewUpdate::Retrace)},
      {"iris radius", {}, "Radius:", false, report(true, false, PreviewUpdate::Retrace)},
      {"iris blades", {}, "Blade Count", false, report(true, false, PreviewUpdate::Retrace)},
      {"exposure", {}, "Flare Exposure:", false, report(true, false, PreviewUpdate::PostProcess)},
      {"highlight switch",
       {},
       "Enable Highlight Limit",
       true,
       report(true, false, PreviewUpdate::PostProcess)},
      {"highlight limit", filters_on, "Highlight Limit:", false,
       report(true, false, PreviewUpdate::PostProcess)},
      {"dark pixel filter",
       {},
       "Dark Pixel Filter",
       true,
       report(true, false, PreviewUpdate::Redraw)},
      {"diffraction strength", filters_on, "Strength##diffraction", false,
       report(true, false, PreviewUpdate::Redraw)},
      {"engine switch", {}, "LEGACY", true, report(false, false, PreviewUpdate::Retrace)},
      {"edge refinement", {}, "Final", true, report(false, false, PreviewUpdate::Redraw)},
      {"standard wavelengths",
       {},
       "Wavelength Count##standard",
       false,
       report(true, false, PreviewUpdate::Retrace)},
      {"standard interpolation",
       {},
       "Spectral Interpolation Steps##standard",
       false,
       report(false, false, PreviewUpdate::Redraw)},
      {"standard quality",
       {},
       "Quality##standard",
       false,
       report(false, false, PreviewUpdate::Redraw)},
      {"batch size",
       {},
       "Batch Size##standard",
       false,
       report(false, false, PreviewUpdate::Redraw)},
      {"legacy preset", legacy, "High", true, report(true, false, PreviewUpdate::Retrace)},
      {"legacy interpolation", legacy, "Spectral Interpolation Steps##legacy", false,
       report(true, false, PreviewUpdate::Redraw)},
      {"legacy sampling density", legacy, "Sampling Density:", false,
       report(true, false, PreviewUpdate::Retrace)},
      {"legacy detail size", legacy, "Min Detail Size:", false,
       report(true, false, PreviewUpdate::Retrace)},
  };
  for (const auto& c : cases) {
    PanelHarness h;
    // An empty std::function converts to false, so cases without a setup skip the call, which
    // would otherwise throw.
    if (c.setup) c.setup(h.settings);
    // Lays out the rows so that the label can be found; whatever this frame reports is then
    // discarded.
    h.step();
    h.merged = {};
    const bool found =
        c.click ? h.frame.click(c.label, h.draw) : h.frame.drag(c.label, ImVec2(60, 0), h.draw);
    // Stops on a label that was not found, so a renamed row is not mistaken for an edit with a
    // wrong report.
    ASSERT_TRUE(found) << c.name;
    // Compares the whole report, so asking for too much fails as well: an exposure drag that
    // retraced would not pass.
    EXPECT_EQ(h.merged, c.expected)
        << c.name << ": update " << int(h.merged.update) << " mark " << h.merged.mark_changed
        << " sync " << h.merged.sync_sensor_elements;
  }
}

TEST(RenderSettingsPanel, LightTypeSwitchShowsTheOtherRowsInTheSameFrame) {
  PanelHarness h;
  h.settings.light_type = core::LightType::Light3D;
  // Three distinct values, so the check after the switch would notice a reset or a swap of
  // coordinates.
  h.settings.light_3d = {1, 2, 3};
  h.step();
  EXPECT_NE(h.frame.probe().find("Light X Pos:"), nullptr);
  EXPECT_EQ(h.frame.probe().find("Distance:"), nullptr);
  // Cleared before the list opens, so the later comparison also proves that opening it adds
  // nothing to the report.
  h.merged = {};
  open_combo(h, "Light Type");
  ASSERT_TRUE(h.frame.click("ScreenSpace", h.draw));
  EXPECT_EQ(h.settings.light_type, core::LightType::ScreenSpaceLight);
  EXPECT_EQ(h.merged, report(true, false, PreviewUpdate::Retrace));
  // No step comes between the click and these lookups: the rows must follow the new type in the
  // frame that took the click.
  EXPECT_NE(h.frame.probe().find("Distance:"), nullptr);
  EXPECT_NE(h.frame.probe().find("Render Cursor"), nullptr);
  EXPECT_EQ(h.frame.probe().find("Light X Pos:"), nullptr);
  EXPECT_EQ(h.settings.light_3d, (core::Light3D{1, 2, 3}));
  // Choosing the type already set reports nothing.
  open_combo(h, "Light Type");
  h.merged = {};
  ASSERT_TRUE(h.frame.click("ScreenSpace", h.draw));
  EXPECT_EQ(h.merged, ChangeReport{});
}

TEST(RenderSettingsPanel, DisabledRowsCannotBeEdited) {
  PanelHarness h;
  h.settings.projection.auto_find_pinhole_parameters = true;
  h.settings.image.highlight_limit_enabled = false;
  h.step();
  for (const char* label : {"fx:", "py:", "Highlight Limit:", "Strength##diffraction"}) {
    const ui::ProbedItem* item = h.frame.probe().find(label);
    ASSERT_NE(item, nullptr) << label;
    EXPECT_FALSE(item->enabled) << label;
  }
  const core::RenderSettings before = h.settings;
  // The drags may fail to act on a disabled row, so their results are not checked; the settings
  // and the preview level are.
  h.frame.drag("fx:", ImVec2(60, 0), h.draw);
  h.frame.drag("Highlight Limit:", ImVec2(60, 0), h.draw);
  EXPECT_EQ(h.settings, before);
  EXPECT_EQ(h.merged.update, PreviewUpdate::None);
}

TEST(RenderSettingsPanel, NoIrisShowsNoAperture) {
  PanelHarness h;
  // Removes the iris added by the harness constructor, leaving no elements.
  h.elements.clear();
  h.step();
  EXPECT_NE(h.frame.probe().find("No aperture."), nullptr);
  EXPECT_EQ(h.frame.probe().find("Blade Count"), nullptr);
}

TEST(RenderSettingsPanel, CropShowsPercentAndWavelengthFieldClamps) {
  PanelHarness h;
  h.settings.sensor_window.crop_x = 0.5f;
  h.step();
  // Typing into the value fields: a click opens them.
  auto type_into = [&](const char* label, const char* text) {
    ASSERT_TRUE(h.frame.click(label, h.draw));
    h.frame.step(h.draw);
    h.frame.step(h.draw);
    h.frame.tap(ui::Key::Backspace);
    h.frame.type(text);
    h.frame.tap(ui::Key::Enter);
    h.frame.settle(h.draw);
  };
  // The text is read as a percentage: 25 % is stored as the fraction 0.25.
  type_into("Crop X:", "25 %");
  EXPECT_FLOAT_EQ(h.settings.sensor_window.crop_x, 0.25f);
  // Text that is not a number is dropped and the value from the previous entry stays.
  type_into("Crop X:", "banana");
  EXPECT_FLOAT_EQ(h.settings.sensor_window.crop_x, 0.25f);
  // The same "50" is accepted here and cut to 10 in the wavelength row below, so the limit belongs
  // to that row and not to number entry as such.
  type_into("Spectral Interpolation Steps##standard", "50");
  EXPECT_EQ(h.settings.rendering.standard.spectral_interpolation_steps, 50u);
  type_into("Wavelength Count##standard", "50");
  EXPECT_EQ(h.settings.simulation.wavelength_count, 10u);
}

TEST(QualityPresets, DetectionAndDecision) {
  core::RenderSettings s;
  write_quality(s, preset_values(QualityChoice::High));
  EXPECT_EQ(match_quality_preset(s), QualityChoice::High);
  write_quality(s, preset_values(QualityChoice::Ultra));
  // 0.3 is stored as the nearest float, so the preset still matches.
  EXPECT_EQ(s.rendering.legacy.quality.smallest_detail_size, 0.3f);
  EXPECT_EQ(match_quality_preset(s), QualityChoice::Ultra);
  // One differing value is enough to lose the match; there is no nearest preset.
  s.rendering.legacy.quality.sampling_density = 56;
  EXPECT_EQ(match_quality_preset(s), std::nullopt);
  // The wavelength count sits in the simulation settings, outside the legacy quality struct, yet
  // it is one of the values a preset covers.
  s.simulation.wavelength_count = 7;
  EXPECT_EQ(match_quality_preset(s), std::nullopt);

  // The inputs of a decision and its two results: the choice to show, and whether the custom
  // values come from the memory or from the current settings.
  struct Case {
    const char* name;
    std::optional<QualityChoiceMemory> memory;
    QualityChoice settings_preset;  // Custom: values matching no preset
    QualityChoice shown;
    bool custom_from_memory;
  };
  // Differs from the fallback values written below, so the custom result shows which source it was
  // taken from.
  const QualityValues remembered{9, 4, 1, 33, 3.5f};
  // With no memory, or one whose choice is None, the settings decide. A remembered Custom wins
  // even over settings equal to High. A remembered Low with settings equal to Medium shows Medium
  // and keeps the remembered 9, 4, 1, 33, 3.5. A remembered Low with settings matching nothing
  // shows Custom and takes the settings' own 7, 3, 2, 12, 1.0.
  const std::vector<Case> cases = {
      {"no memory, a preset", std::nullopt, QualityChoice::High, QualityChoice::High, false},
      {"no memory, no preset", std::nullopt, QualityChoice::Custom, QualityChoice::Custom, false},
      {"memory 255", QualityChoiceMemory{remembered, QualityChoice::None}, QualityChoice::Low,
       QualityChoice::Low, false},
      {"Custom remembered keeps Custom on a preset",
       QualityChoiceMemory{remembered, QualityChoice::Custom}, QualityChoice::High,
       QualityChoice::Custom, false},
      {"a preset remembered, settings match one",
       QualityChoiceMemory{remembered, QualityChoice::Low}, QualityChoice::Medium,
       QualityChoice::Medium, true},
      {"a preset remembered, settings match none",
       QualityChoiceMemory{remembered, QualityChoice::Low}, QualityChoice::Custom,
       QualityChoice::Custom, false},
  };
  for (const auto& c : cases) {
    core::RenderSettings settings;
    // Custom has no fixed values to look up, so it is stood for by a set that matches no preset.
    write_quality(settings, c.settings_preset == QualityChoice::Custom
                                ? QualityValues{7, 3, 2, 12, 1.0f}
                                : preset_values(c.settings_preset));
    const QualityDecision d = decide_quality(c.memory, settings);
    EXPECT_EQ(d.shown, c.shown) << c.name;
    EXPECT_EQ(d.custom, c.custom_from_memory ? remembered : current_quality(settings)) << c.name;
  }
}

TEST(QualityPresets, CustomValuesComeBackAfterAPreset) {
  PanelHarness h;
  h.settings.rendering.engine = core::RenderEngine::Legacy;
  // Written before the first frame, when there is no memory, so the panel must recognise High from
  // the values alone.
  write_quality(h.settings, preset_values(QualityChoice::High));
  h.step();
  // The optional may be read without a check because the step above has drawn the Simulation
  // section.
  EXPECT_EQ(quality_choice_memory()->shown, QualityChoice::High);
  // Low greys the rows out and shows the hint.
  ASSERT_TRUE(h.frame.click("Low", h.draw));
  EXPECT_EQ(current_quality(h.settings), preset_values(QualityChoice::Low));
  h.frame.step(h.draw);
  EXPECT_NE(h.frame.probe().find("Choose Custom to fine-tune the simulation settings manually."),
            nullptr);
  EXPECT_FALSE(h.frame.probe().find("Sampling Density:")->enabled);
  // Custom, then own values.
  ASSERT_TRUE(h.frame.click("Custom", h.draw));
  h.frame.step(h.draw);
  EXPECT_TRUE(h.frame.probe().find("Sampling Density:")->enabled);
  ASSERT_TRUE(h.frame.drag("Sampling Density:", ImVec2(200, 0), h.draw));
  // Taken before the next preset overwrites the settings; it is the yardstick for the restore
  // further down.
  const QualityValues own = current_quality(h.settings);
  // If the drag had changed nothing, getting the Low values back would look like a successful
  // restore.
  EXPECT_NE(own, preset_values(QualityChoice::Low));
  // A preset and back to Custom restores them.
  ASSERT_TRUE(h.frame.click("Ultra", h.draw));
  EXPECT_EQ(current_quality(h.settings), preset_values(QualityChoice::Ultra));
  ASSERT_TRUE(h.frame.click("Custom", h.draw));
  // The settings held Ultra's values in between, so these can only have come back from the
  // remembered choice.
  EXPECT_EQ(current_quality(h.settings), own);
  // Custom stays shown even when the values equal a preset.
  write_quality(h.settings, preset_values(QualityChoice::Medium));
  h.step();
  EXPECT_EQ(quality_choice_memory()->shown, QualityChoice::Custom);
}

TEST(WorkingColorSpaceCombo, EntriesInOrderAndTheCurrentOneChangesNothing) {
  PanelHarness h;
  // Starts on an entry that is not the first, so both re-picking the current one and moving to the
  // first are real tests.
  h.settings.working_color_space = core::WorkingColorSpace::LinearP3D65;
  h.step();
  open_combo(h, "Working Color Space");
  // A reference into the probe, read before further frames are drawn because they can change what
  // it holds.
  const auto& items = h.frame.probe().items();
  std::vector<std::string> order;
  for (const auto& item : items)
    for (const char* name : {"ACEScg", "Linear Rec.2020", "Linear P3-D65", "Linear Rec.709"})
      if (item.label == name) order.push_back(name);
  // Comparing the full list catches a missing, repeated or moved entry, not just a wrong first
  // one.
  EXPECT_EQ(order, (std::vector<std::string>{"ACEScg", "Linear Rec.2020", "Linear P3-D65",
                                             "Linear Rec.709"}));
  h.merged = {};
  ASSERT_TRUE(h.frame.click("Linear P3-D65", h.draw));
  EXPECT_EQ(h.merged, ChangeReport{});
  // The pick above closed the list, so it is opened again for the next entry.
  open_combo(h, "Working Color Space");
  ASSERT_TRUE(h.frame.click("ACEScg", h.draw));
  EXPECT_EQ(h.settings.working_color_space, core::WorkingColorSpace::AcesCg);
  // The merged report was last cleared before the click on the current entry, so it also shows
  // that neither that click nor the reopening added to it.
  EXPECT_EQ(h.merged, report(true, false, PreviewUpdate::Retrace));
}

}  // namespace
}  // namespace zelvik::gui::render_settings

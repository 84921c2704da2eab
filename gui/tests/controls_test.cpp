// The shared number controls: conversions, formatters and parsers as tables; dragging and typing
// through frames without a window.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <imgui.h>

#include "gui/ui/controls.hpp"
#include "gui/ui/headless_frame.hpp"
#include "gui/ui/panel_blocks.hpp"

namespace zelvik::gui {
namespace {

// An empty label stays empty, and a colon already there is not doubled.
TEST(Controls, RowLabelsGainOneColon) {
  EXPECT_EQ(ui::row_label_text(""), "");
  EXPECT_EQ(ui::row_label_text("fx:"), "fx:");
  EXPECT_EQ(ui::row_label_text("Radius"), "Radius:");
}

TEST(Controls, WholeNumbersRoundHalfAwayAndSaturate) {
  struct Case {
    double x;
    std::uint32_t u32;
    std::uint64_t u64;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // -2.5 would round to -3, which an unsigned field holds as 0. 5e9 exceeds 32 bits but fits 64,
  // so only the first result saturates; 1e30 exceeds both. NaN has no nearest number and becomes
  // 0.
  const Case cases[] = {
      {2.5, 3, 3},
      {-2.5, 0, 0},
      {2.4, 2, 2},
      {5e9, 4294967295u, 5000000000ull},
      {1e30, 4294967295u, std::numeric_limits<std::uint64_t>::max()},
      {nan, 0, 0},
      {-std::numeric_limits<double>::infinity(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::to_field_u32(c.x), c.u32) << c.x;
    EXPECT_EQ(ui::to_field_u64(c.x), c.u64) << c.x;
  }
  // The slider of numeric_drag_value truncates instead.
  EXPECT_EQ(ui::truncate_to_u32(2.9), 2u);
  EXPECT_EQ(ui::truncate_to_u64(-0.5), 0u);
  EXPECT_EQ(ui::truncate_to_u32(nan), 0u);
  // An f32 field keeps the nearest f32 and reads back as that value.
  EXPECT_EQ(double(ui::to_field_f32(0.1)), 0.10000000149011612);
}

TEST(Controls, ValueTextFollowsFormatterThenDecimalsThenTwoPlaces) {
  struct Case {
    double v;
    std::optional<unsigned> decimals;
    const char* text;
  };
  // Without a decimals count the text has two fixed places, so 0.5 gives 0.50. With one, the count
  // is an upper limit and zeros at the end are dropped: 0.5 at three places stays 0.5, and 2.0 at
  // six is 2. -0.0001 rounds to zero at three places and must lose its minus sign too.
  const Case cases[] = {
      {0.5, std::nullopt, "0.50"},
      {0.5, 3u, "0.5"},
      {1.23456, 3u, "1.235"},
      {3.0, 0u, "3"},
      {2.0, 6u, "2"},
      {-0.0001, 3u, "0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ui::value_field_text(c.v, c.decimals, nullptr), c.text) << c.v;
  EXPECT_EQ(ui::value_field_text(0.125, 2u, ui::percent_text), "12.50 %");
  EXPECT_EQ(ui::format_fixed_decimals(1.0 / 3.0, 4), "0.3333");
}

TEST(Controls, PercentParserAndFormatter) {
  struct Case {
    const char* text;
    std::optional<double> percent;
  };
  // Spaces and repeated percent signs are passed over. inf and nan are refused, though number
  // parsers commonly read them, so that typing them cannot put such a value into a field.
  const Case cases[] = {
      {"15%", 15.0},         {"  15 %% ", 15.0},     {"12.5%", 12.5},    {"abc", std::nullopt},
      {"inf", std::nullopt}, {"nan%", std::nullopt}, {"", std::nullopt}, {"%", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::parse_percent(c.text), c.percent) << c.text;
  EXPECT_EQ(ui::parse_percent_fraction("12.5%"), 0.125);
  EXPECT_EQ(ui::parse_percent_fraction("x"), std::nullopt);
  EXPECT_EQ(ui::percent_text(1.0), "100.00 %");
  EXPECT_EQ(ui::percent_text(0.125), "12.50 %");
  EXPECT_EQ(ui::parse_value_text(" -2.5 "), -2.5);
  // 1e400 is beyond the largest double, about 1.8e308, and gives no value instead of infinity.
  EXPECT_EQ(ui::parse_value_text("1e400"), std::nullopt);
}

TEST(Controls, FieldLookBordersBlendTowardTheirTargets) {
  // The triples are compared exactly, so a change of a base colour or of the rounding shows up
  // here, for both themes.
  const ui::FieldLook dark = ui::field_look(true);
  EXPECT_EQ(dark.border[0], (ui::Rgb{34, 34, 35}));
  EXPECT_EQ(dark.border[1], (ui::Rgb{70, 95, 133}));
  EXPECT_EQ(dark.border[2], (ui::Rgb{91, 115, 150}));
  EXPECT_EQ(dark.border[3], (ui::Rgb{70, 85, 107}));
  const ui::FieldLook light = ui::field_look(false);
  EXPECT_EQ(light.border[0], (ui::Rgb{229, 229, 229}));
  EXPECT_EQ(light.border[1], (ui::Rgb{169, 173, 177}));
  EXPECT_EQ(light.border[2], (ui::Rgb{133, 137, 139}));
  EXPECT_EQ(light.border[3], (ui::Rgb{158, 158, 158}));
}

// Drives one window of controls without a display: a test sets body, draws a frame with step, then
// drags, clicks or types by label. body must be set before the first frame, because calling an
// empty std::function throws. draw captures this, so a Panel must stay where it was built; a copy
// would still draw the first one's body.
struct Panel {
  ui::HeadlessFrame frame{ImVec2(640, 480)};
  std::function<void()> body;
  // A click opens the field; it takes the keyboard in the frames after.
  bool type_into(std::string_view label, std::string_view text, ui::Key end = ui::Key::Enter,
                 bool twice = false) {
    if (!(twice ? frame.double_click(label, draw) : frame.click(label, draw))) return false;
    frame.step(draw);
    frame.step(draw);
    // One Backspace has to clear the old text, which relies on the field selecting all of it on
    // opening; otherwise the typed text would be joined to it.
    frame.tap(ui::Key::Backspace);
    frame.type(text);
    frame.tap(end);
    frame.settle(draw);
    return true;
  }
  std::function<void(ui::Toolkit&)> draw = [this](ui::Toolkit&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(640, 480));
    ImGui::Begin("panel");
    body();
    ImGui::End();
  };
};

TEST(Controls, DragMovesBySpeedPerPointWithinTheRange) {
  Panel p;
  float fx = 1.0f;
  double aperture = 1.0;
  std::uint32_t octaves = 2;
  int changes = 0;
  p.body = [&] {
    if (ui::property_row(ui::row("fx:", fx, 0.002).label_width(28)).changed) ++changes;
    ui::fine_property_row(ui::row("Aperture", aperture, 0.5).range(0.01, 2.0));
    ui::fine_property_row(ui::row("Octaves", octaves, 0.1).range(1, 16).decimals(0));
  };
  p.frame.step(p.draw);
  ASSERT_TRUE(p.frame.drag("fx:", ImVec2(100, 0), p.draw, 5));
  // 100 points at 0.002 each add 0.2.
  EXPECT_NEAR(fx, 1.2f, 1e-5);
  EXPECT_GT(changes, 0);
  // Fine rows drag at a fifth of the speed; the range holds.
  ASSERT_TRUE(p.frame.drag("Aperture", ImVec2(-100, 0), p.draw));
  // A fine row moves 0.5 / 5 = 0.1 a point: 1 - 100 x 0.1 = -9, held at the lower end 0.01. The
  // next drag adds 10 x 0.1 and starts from the clamped value, not from -9.
  EXPECT_DOUBLE_EQ(aperture, 0.01);
  ASSERT_TRUE(p.frame.drag("Aperture", ImVec2(10, 0), p.draw));
  EXPECT_NEAR(aperture, 1.01, 1e-12);
  ASSERT_TRUE(p.frame.drag("Octaves", ImVec2(30, 0), p.draw));
  EXPECT_EQ(octaves, 3u);  // 2 + 30 x 0.02 = 2.6, rounded
  ASSERT_TRUE(p.frame.drag("Octaves", ImVec2(-400, 0), p.draw));
  // 3 - 400 x 0.02 = -5, held at 1.
  EXPECT_EQ(octaves, 1u);
}

TEST(Controls, ClickOrDoubleClickOpensTheFieldForTyping) {
  Panel p;
  double crop = 0.5;
  std::uint32_t seed = 0;
  float unbounded = 0.0f;
  p.body = [&] {
    // The value is a fraction but is shown and typed as a percentage, so the formatter and the
    // parser have to undo each other: 0.125 shows as 12.50 % and reads back as 0.125.
    ui::fine_property_row(ui::row("Crop X", crop, 0.01)
                              .range(0.0, 1.0)
                              .formatter(ui::percent_text)
                              .parser(ui::parse_percent_fraction));
    ui::fine_property_row(ui::row("Random Seed", seed, 0.5).range(0, 10000).decimals(0));
    ui::property_row(ui::row("px:", unbounded, 0.002));
  };
  p.frame.step(p.draw);
  ASSERT_TRUE(p.type_into("Crop X", "12.5%"));
  EXPECT_DOUBLE_EQ(crop, 0.125);

  // Text that is not a number keeps the value; the range clamps typed numbers.
  // Opening the field and taking its text unchanged keeps the value.
  ASSERT_TRUE(p.frame.click("Crop X", p.draw));
  // The same two frames as in type_into, but no Backspace and no text: Enter takes the shown 12.50
  // %, which must parse back to 0.125.
  p.frame.step(p.draw);
  p.frame.step(p.draw);
  p.frame.tap(ui::Key::Enter);
  p.frame.settle(p.draw);
  EXPECT_DOUBLE_EQ(crop, 0.125);
  ASSERT_TRUE(p.type_into("Crop X", "wide"));
  EXPECT_DOUBLE_EQ(crop, 0.125);
  // The last argument opens the field by double click. 20000.4 is beyond the range and is held at
  // 10000.
  ASSERT_TRUE(p.type_into("Random Seed", "20000.4", ui::Key::Enter, true));
  EXPECT_EQ(seed, 10000u);

  // Escape drops the typed text; rows without a range take negative values.
  ASSERT_TRUE(p.type_into("px:", "5", ui::Key::Escape));
  EXPECT_EQ(unbounded, 0.0f);
  ASSERT_TRUE(p.type_into("px:", "-7.25"));
  EXPECT_EQ(unbounded, -7.25f);
}

TEST(Controls, DisabledRowsNeitherDragNorType) {
  Panel p;
  double b1 = 1.25;
  p.body = [&] {
    ImGui::BeginDisabled(true);
    ui::fine_property_row(ui::row("B1", b1, 0.01).decimals(6));
    ImGui::EndDisabled();
  };
  p.frame.step(p.draw);
  ASSERT_NE(p.frame.probe().find("B1"), nullptr);
  EXPECT_FALSE(p.frame.probe().find("B1")->enabled);
  p.frame.drag("B1", ImVec2(100, 0), p.draw);
  p.type_into("B1", "9");
  EXPECT_EQ(b1, 1.25);
}

TEST(Controls, SwitchTogglesFromTheSwitchAndFromItsLabel) {
  Panel p;
  bool on = false;
  int changes = 0;
  p.body = [&] {
    if (ui::toggle_switch("Glow", on).changed) ++changes;
  };
  p.frame.step(p.draw);
  // The switch and its label are separate targets, and each click must flip the value once; the
  // count of 2 shows that no click was reported twice.
  ASSERT_TRUE(p.frame.click("Glow##switch", p.draw));
  EXPECT_TRUE(on);
  ASSERT_TRUE(p.frame.click("Glow", p.draw));
  EXPECT_FALSE(on);
  EXPECT_EQ(changes, 2);
}

TEST(Controls, SliderClampsAlwaysOrNever) {
  Panel p;
  float clamped = 12.0f, free = 12.0f;
  p.body = [&] {
    // The limits are 5 and 10, and the default clamping applies just by drawing: one frame without
    // input takes 12 down to 10. With Never the same frame leaves 12 alone.
    ui::NumericDragSpec<float> a{&clamped, 5.0f, 10.0f};
    ui::numeric_drag_value("Always", a);
    ui::NumericDragSpec<float> b{&free, 5.0f, 10.0f};
    b.clamping = ui::SliderClamping::Never;
    ui::numeric_drag_value("Never", b);
  };
  p.frame.step(p.draw);
  EXPECT_EQ(clamped, 10.0f);
  EXPECT_EQ(free, 12.0f);
}

TEST(PanelBlocks, IconTableKeepsItsUrisAndOrder) {
  EXPECT_EQ(ui::icon_entry(ui::PanelIcon::Aperture).uri,
            "bytes://../../assets/icons/aperture_icon.svg");
  EXPECT_EQ(ui::icon_entry(ui::PanelIcon::Medium).uri, "bytes://../../assets/icons/medium.svg");
  EXPECT_EQ(ui::icon_entry(ui::PanelIcon::StarburstTone).uri,
            "bytes://../../assets/icons/starburst_tone_icon.svg");
  for (std::size_t i = 0; i < ui::panel_icon_count; ++i) {
    EXPECT_NE(ui::icon_entry(ui::PanelIcon(i)).svg.find("<svg"), std::string_view::npos) << i;
  }
  EXPECT_FLOAT_EQ(ui::ease_out_cubic(0.0f), 0.0f);
  // 1 - (1 - 0.5)^3 = 0.875.
  EXPECT_FLOAT_EQ(ui::ease_out_cubic(0.5f), 0.875f);
  EXPECT_FLOAT_EQ(ui::ease_out_cubic(1.0f), 1.0f);
}

TEST(PanelBlocks, IconsArePreparedAFewAtATimeAtTheSizeTheyAreDrawn) {
  ui::HeadlessFrame frame;
  std::vector<std::pair<int, std::uint32_t>> rasterised;
  // Draws one frame and returns what prepare_icons reported, true once no icon is left for that
  // size.
  const auto prepare = [&](std::size_t count, float size) {
    bool all = false;
    frame.step([&](ui::Toolkit&) { all = ui::prepare_icons(count, size); });
    return all;
  };
  ui::set_icon_raster_source(nullptr);
  EXPECT_TRUE(prepare(4, 18.0f));  // nothing to do without a source
  ui::set_icon_raster_source([&](ui::PanelIcon icon, std::uint32_t pixels) {
    rasterised.emplace_back(int(icon), pixels);
  });
  // Seven a frame: every icon once, in order, then nothing more.
  EXPECT_FALSE(prepare(7, 18.0f));
  EXPECT_FALSE(prepare(7, 18.0f));
  // Three frames of seven cover 21 icons at most, so a longer icon table needs another false step
  // before this one.
  EXPECT_TRUE(prepare(7, 18.0f));
  EXPECT_TRUE(prepare(7, 18.0f));
  ASSERT_EQ(rasterised.size(), ui::panel_icon_count);
  for (std::size_t i = 0; i < rasterised.size(); ++i)
    EXPECT_EQ(rasterised[i], std::make_pair(int(i), 18u)) << i;
  // Another size starts again (a zoom changes the pixels the panels draw them at).
  rasterised.clear();
  EXPECT_FALSE(prepare(2, 24.0f));
  EXPECT_EQ(rasterised, (std::vector<std::pair<int, std::uint32_t>>{{0, 24u}, {1, 24u}}));
  // A new source has none of the pictures.
  rasterised.clear();
  ui::set_icon_raster_source([&](ui::PanelIcon icon, std::uint32_t pixels) {
    rasterised.emplace_back(int(icon), pixels);
  });
  EXPECT_FALSE(prepare(1, 24.0f));
  EXPECT_EQ(rasterised, (std::vector<std::pair<int, std::uint32_t>>{{0, 24u}}));
  // The source is kept outside the test and its lambda refers to the local vector, so it must be
  // cleared before the vector goes away.
  ui::set_icon_raster_source(nullptr);
}

TEST(PanelBlocks, BoolAnimationsRunTheEasedCurveEachWay) {
  // Frames of 1/60 s move the linear position by a fifth of the 1/12 s animation.
  ui::HeadlessFrame frame;
  const ImGuiID id = 0x5eed;
  std::vector<float> seen;
  const auto step = [&](bool value) {
    frame.step([&](ui::Toolkit&) { seen.push_back(ui::animate_bool(id, value)); });
  };
  step(false);  // first seen: at rest where it is
  // Five steps of a fifth reach the end and the sixth shows it resting there. On the way back the
  // same curve is applied to the falling position, so the values retrace the way up: 0.8, 0.6 and
  // 0.4, eased.
  for (int i = 0; i < 6; ++i) step(true);
  for (int i = 0; i < 3; ++i) step(false);
  const float expected[] = {0.0f,
                            ui::ease_out_cubic(0.2f),
                            ui::ease_out_cubic(0.4f),
                            ui::ease_out_cubic(0.6f),
                            ui::ease_out_cubic(0.8f),
                            1.0f,
                            1.0f,
                            ui::ease_out_cubic(0.8f),
                            ui::ease_out_cubic(0.6f),
                            ui::ease_out_cubic(0.4f)};
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-5f) << i;
  // 1 - 0.8^3 = 1 - 0.512 = 0.488.
  EXPECT_NEAR(seen[1], 0.488f, 1e-5f);  // well past the linear fifth after one frame
}

// There are two body ghosts but a body count of 1: index 1 is in the list yet not rendered, which
// a case below needs. Selections are indexes, not ids: lens selection 2 means the ghost with id 6.
core::GhostSetups three_lens_two_body() {
  core::GhostSetups s;
  s.lens_ghosts = {{0, core::GhostKind::Lens, {}},
                   {5, core::GhostKind::Lens, {}},
                   {6, core::GhostKind::Lens, {}}};
  s.lens_body_ghosts = {{100, core::GhostKind::LensBody, {}}, {101, core::GhostKind::LensBody, {}}};
  s.lens_ghost_render_count = 3;
  s.body_ghost_render_count = 1;
  return s;
}

TEST(PanelBlocks, SanitizeGhostView) {
  using F = core::GhostVisibilityFilter;
  const core::GhostSetups s = three_lens_two_body();
  struct Case {
    ui::GhostViewSelection before;
    ui::GhostViewSelection after;
    bool changed;
  };
  const Case cases[] = {
      // Direct light only keeps the direct path and forces the lens list.
      {{F::DirectLightOnly, core::GhostKind::LensBody, 0u, 0u},
       {F::DirectLightOnly, core::GhostKind::Lens, 0u, {}},
       true},
      {{F::DirectLightOnly, core::GhostKind::Lens, 0u, {}},
       {F::DirectLightOnly, core::GhostKind::Lens, 0u, {}},
       false},
      // Without it the direct path is never selected.
      {{F::None, core::GhostKind::Lens, 0u, {}}, {F::None, core::GhostKind::Lens, {}, {}}, true},
      // Beyond the rendered part of a list.
      {{F::None, core::GhostKind::LensBody, 2u, 1u},
       {F::None, core::GhostKind::LensBody, 2u, {}},
       true},
      // Isolation without a usable selection falls back to none.
      {{F::IsolateSelected, core::GhostKind::Lens, {}, 0u},
       {F::None, core::GhostKind::Lens, {}, 0u},
       true},
      {{F::IsolateSelected, core::GhostKind::Lens, 1u, {}},
       {F::IsolateSelected, core::GhostKind::Lens, 1u, {}},
       false},
  };
  for (const Case& c : cases) {
    // The function edits its argument and returns whether it changed something, so it works on a
    // copy and both results are checked.
    ui::GhostViewSelection v = c.before;
    EXPECT_EQ(ui::sanitize_ghost_view(v, s), c.changed);
    EXPECT_EQ(v.filter, c.after.filter);
    EXPECT_EQ(v.active_kind, c.after.active_kind);
    EXPECT_EQ(v.selected_lens_ghost, c.after.selected_lens_ghost);
    EXPECT_EQ(v.selected_lens_body_ghost, c.after.selected_lens_body_ghost);
  }
  core::GhostSetups shorter = s;
  shorter.lens_ghost_render_count = 1;
  // Index 1 was valid with a count of 3; the list still has three entries, but the count of 1 now
  // ends before it.
  ui::GhostViewSelection v{F::None, core::GhostKind::Lens, 1u, {}};
  EXPECT_TRUE(ui::sanitize_ghost_view(v, shorter));
  EXPECT_FALSE(v.selected_lens_ghost);
}

TEST(PanelBlocks, GlyphButtonsNoteTheirTooltipsAndObeyDisabling) {
  Panel p;
  int adds = 0, removes = 0;
  p.body = [&] {
    if (ui::glyph_button(ui::ButtonGlyph::Add, "Add element after selected element").clicked)
      ++adds;
    ImGui::SameLine();
    ImGui::BeginDisabled(true);
    if (ui::glyph_button(ui::ButtonGlyph::Remove, "Remove selected element").clicked) ++removes;
    ImGui::EndDisabled();
  };
  p.frame.step(p.draw);
  ASSERT_TRUE(p.frame.click("Add element after selected element", p.draw));
  // The click itself succeeds, because a disabled button is still found by its tooltip; it must
  // just not report clicked.
  ASSERT_TRUE(p.frame.click("Remove selected element", p.draw));
  EXPECT_EQ(adds, 1);
  EXPECT_EQ(removes, 0);
  EXPECT_FALSE(p.frame.probe().find("Remove selected element")->enabled);
  EXPECT_EQ(ui::glyph_text(ui::ButtonGlyph::Duplicate), "\xE2\xA7\x89");
}

}  // namespace
}  // namespace zelvik::gui

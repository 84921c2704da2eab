// The flare view panel without a GPU: its arithmetic, then every pointer gesture and the
// toolbar through headless frames over a real editor session with a stand-in engine.
#include <gtest/gtest.h>

#include <imgui.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/sim/mesh/half_float.hpp"
#include "gui/ui/headless_frame.hpp"
#include "gui/widgets/flare_view/flare_view_panel.hpp"
#include "gui/widgets/flare_view/tests/answering_engine.hpp"
#include "gui/widgets/flare_view/viewer_toolbar.hpp"

namespace zelvik::gui::flare_view {
namespace {

using core::GhostIdentity;
using core::GhostKind;

// ---- arithmetic ----

TEST(FlareViewArithmetic, BackgroundColoursOfBothThemes) {
  using C = std::array<std::uint8_t, 4>;
  // Each array runs from index 0 to 2, and the indices matter to the uniform test below, which
  // looks for dark[1] by its blue value of 44.
  const auto dark = view_background_colours(true);
  EXPECT_EQ(dark[0], (C{10, 10, 10, 255}));
  EXPECT_EQ(dark[1], (C{42, 42, 44, 255}));
  EXPECT_EQ(dark[2], (C{53, 53, 55, 255}));
  const auto light = view_background_colours(false);
  EXPECT_EQ(light[0], (C{112, 112, 112, 255}));
  EXPECT_EQ(light[1], (C{218, 218, 218, 255}));
  EXPECT_EQ(light[2], (C{216, 216, 216, 255}));
}

TEST(FlareViewArithmetic, AspectOfDegenerateSensorsAndOfThePlate) {
  struct Case {
    const char* what;
    core::SensorWindow window;
    std::optional<std::array<std::uint32_t, 2>> plate;
    float aspect;
  };
  core::SensorWindow flat;
  flat.format_height_px = 0;
  core::SensorWindow no_width;  // 0 px wide is taken as 0.01: a very tall sensor
  no_width.format_width_px = 0;
  core::SensorWindow standard;  // 1280 x 720, 36 mm wide
  // The aspect is width over height, with the height in mm derived from the pixel ratio. For the
  // zero width that gives 36 / (720 / 0.01 * 36) = 1/72000, so the division stays finite. A zero
  // height would divide by zero and gives 1 instead. A plate of 1000 x 500 replaces the sensor's
  // own ratio altogether.
  const Case cases[] = {
      {"sensor height 0 gives 1", flat, std::nullopt, 1.0f},
      {"format width 0 is 0.01", no_width, std::nullopt, 36.0f / (720.0f / 0.01f * 36.0f)},
      {"the sensor's own", standard, std::nullopt, 1280.0f / 720.0f},
      {"the plate's", standard, std::array<std::uint32_t, 2>{1000, 500}, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FLOAT_EQ(image_aspect(c.window, c.plate), c.aspect);
  }
}

TEST(FlareViewArithmetic, ZoomStopsAtItsLimitsAndPanningGoesOn) {
  FlareViewState view;
  // Right and up zoom in, left and down zoom out. The huge distances overshoot both limits, so the
  // exact comparisons hold only if the zoom is clamped to the limit itself.
  zoom_view(view, 100000.0f, -100000.0f);
  EXPECT_EQ(view.zoom, kMaxZoom);
  // Panning right lowers pan[0] and panning down raises pan[1]. Pan follows the view centre with y
  // pointing up, so the picture moves along with the pointer. Both directions are tried at a zoom
  // limit, where a step that rounds to nothing would show.
  pan_view(view, {400, 300}, 10, 0);
  EXPECT_LT(view.pan[0], 0.0f);
  zoom_view(view, -100000.0f, 100000.0f);
  EXPECT_EQ(view.zoom, kMinZoom);
  const float before = view.pan[1];
  pan_view(view, {400, 300}, 0, 10);
  EXPECT_GT(view.pan[1], before);
}

TEST(FlareViewArithmetic, TheLightCursorSitsWhereTheDragPutsTheLight) {
  // Dragging the screen-space light moves it by the pointer's movement, so its cursor follows.
  FlareViewState view;
  view.image_height = 8.4375f;
  core::RenderSettings rs;
  rs.light_type = core::LightType::ScreenSpaceLight;
  const std::array<float, 2> area{640, 360}, centre{320, 180};
  const auto before =
      light_screen_point(view, {rs.screen_light.x, rs.screen_light.y}, centre, area);
  // The light's y grows upwards while screen y grows downwards, so -40 points raises the light.
  // light_screen_point has to apply the exact inverse of the scaling in move_light, or the cursor
  // would drift away from the pointer during a drag.
  move_light(rs, view, area, 25.0f, -40.0f);
  const auto after = light_screen_point(view, {rs.screen_light.x, rs.screen_light.y}, centre, area);
  EXPECT_NEAR(after[0] - before[0], 25.0f, 1e-3f);
  EXPECT_NEAR(after[1] - before[1], -40.0f, 1e-3f);
  // The full view height moves y by H x ky / image height.
  const float y0 = rs.screen_light.y;
  move_light(rs, view, area, 0.0f, area[1]);
  EXPECT_NEAR(y0 - rs.screen_light.y,
              area[1] * view_units_per_point(area, view.zoom)[1] / view.image_height, 1e-5f);
}

TEST(FlareViewArithmetic, ViewMatrixOfEqualSpacesIsTheIdentity) {
  FlareViewState view;
  view.viewing_color_space = core::WorkingColorSpace::AcesCg;
  // Equal spaces have to give exact ones and zeros, hence EXPECT_EQ. A matrix product of a
  // conversion and its inverse would leave rounding errors here.
  const auto same = build_flare_view_callback(view, core::WorkingColorSpace::AcesCg, {100, 50},
                                              true, DisplayTransform::Raw);
  EXPECT_EQ(same.view_matrix, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  view.viewing_color_space = core::WorkingColorSpace::LinearP3D65;
  const auto p3 = build_flare_view_callback(view, core::WorkingColorSpace::LinearRec709, {100, 50},
                                            true, DisplayTransform::Raw);
  // This is the first row of the Rec.709 to P3-D65 conversion, so the matrix goes from the working
  // space to the viewing space and is stored row by row. A transposed matrix would have about
  // 0.0332 at index 1, and the opposite direction would start with about 1.2249. The row adds up
  // to 1, which keeps white white.
  EXPECT_NEAR(p3.view_matrix[0], 0.822462f, 1e-5f);
  EXPECT_NEAR(p3.view_matrix[1], 0.177538f, 1e-5f);
  EXPECT_NEAR(p3.view_matrix[2], 0.0f, 1e-6f);
  // The half height is 1 / zoom and the half width is that times the area's aspect: for 100 x 50
  // points at zoom 0.2 this gives 5 and 10.
  EXPECT_EQ(p3.half_extent, (std::array<float, 2>{2.0f / 0.2f, 1.0f / 0.2f}));
}

// Reads one float at a byte offset. memcpy avoids the alignment and aliasing rules that a cast of
// the byte pointer would break. The offset is not checked, so offset + 4 must stay within
// kGhostUniformBytes.
float uniform_at(const std::array<std::byte, kGhostUniformBytes>& bytes, std::size_t offset) {
  float v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// Pins the byte offsets of the uniform block, which the GPU side has to read at the same places.
// Moving a field means changing both sides together with this table. The input values mostly
// differ from each other, so swapped fields show up.
TEST(FlareViewArithmetic, ViewUniformsFollowTheirTable) {
  struct Case {
    const char* what;
    DisplayTransform transform;
    float mix, mix_seen, gamma;
    bool ocio;
  };
  const Case cases[] = {
      {"raw", DisplayTransform::Raw, 0.5f, 0.5f, 0.0f, false},
      {"gamma 2.2, mix below range", DisplayTransform::Gamma22, -1.0f, 0.0f, 2.2f, false},
      {"gamma 2.4, mix above range", DisplayTransform::Gamma24, 2.0f, 1.0f, 2.4f, false},
      {"gamma 2.6", DisplayTransform::Gamma26, 0.25f, 0.25f, 2.6f, false},
      {"OCIO applied", DisplayTransform::Ocio, 0.5f, 0.5f, 0.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlareViewCallback cb;
    cb.pan = {1, 2};
    cb.half_extent = {3, 4};
    cb.image_center = {5, 6};
    cb.image_size = {14, 16};
    cb.viewport_size = {0.5f, 300};
    cb.background = view_background_colours(true);
    cb.format_mix = c.mix;
    cb.format_blend = 2;
    cb.plate = 1;
    cb.display_transform = c.transform;
    cb.view_matrix = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const auto u = ghost_uniform_bytes(cb, false, c.ocio);
    EXPECT_EQ(uniform_at(u, 0), 1.0f);
    EXPECT_EQ(uniform_at(u, 12), 4.0f);
    EXPECT_EQ(uniform_at(u, 24), 7.0f);  // half the image size
    EXPECT_EQ(uniform_at(u, 28), 8.0f);
    EXPECT_EQ(uniform_at(u, 32), 1.0f);  // the viewport is at least 1
    EXPECT_EQ(uniform_at(u, 36), 300.0f);
    // The three background colours take 16 bytes each from offset 48, scaled from 0..255 to 0..1.
    // Offset 64 starts the second one and 8 bytes further lies its blue, 44.
    EXPECT_FLOAT_EQ(uniform_at(u, 64 + 8), 44.0f / 255.0f);
    EXPECT_EQ(uniform_at(u, 96), 1.0f);
    EXPECT_EQ(uniform_at(u, 100), 2.0f);
    EXPECT_EQ(uniform_at(u, 104), c.mix_seen);
    EXPECT_FLOAT_EQ(uniform_at(u, 112), c.gamma);
    EXPECT_EQ(uniform_at(u, 116), 0.0f);
    EXPECT_EQ(uniform_at(u, 120), c.ocio ? 1.0f : 0.0f);
    // Each matrix row is padded from 12 to 16 bytes. Row 1 starts at 128 + 16, so its middle
    // element, 5, lies 4 bytes in and its padding, 0, lies 12 bytes in. Row 2 starts at 160 and
    // ends with 9. Nine tightly packed floats would fail these checks.
    EXPECT_EQ(uniform_at(u, 128 + 16 + 4), 5.0f);
    EXPECT_EQ(uniform_at(u, 128 + 16 + 12), 0.0f);
    EXPECT_EQ(uniform_at(u, 160 + 8), 9.0f);
  }
}

// ---- the panel in headless frames ----

core::GhostSetups ghost_lists(std::vector<std::uint64_t> lens) {
  core::GhostSetups s;
  // Both lists are emptied first, so the setups hold just the given ids whatever a default
  // GhostSetups contains. The render counts are set to match the new list sizes.
  s.lens_ghosts.clear();
  s.lens_body_ghosts.clear();
  for (auto id : lens) s.lens_ghosts.push_back({id, GhostKind::Lens, std::nullopt});
  s.lens_ghost_render_count = lens.size();
  s.body_ghost_render_count = 0;
  return s;
}

// A ghost covering the sensor square (-1, -1)..(1, 1) mm, as bright as `colour`.
GhostSelectionMesh square_ghost(std::uint64_t path_id, float colour) {
  GhostSelectionMesh m;
  m.path_id = path_id;
  // The two triangles share the diagonal from (-1, -1) to (1, 1) and together cover the square
  // once. The previous positions lie 10 mm to the right, at x from 9 to 11, so a pick that used
  // them would miss at the centre of the view.
  for (bool upper : {false, true}) {
    GhostPickTriangle t;
    const std::array<std::array<float, 2>, 3> lower{{{-1, -1}, {1, -1}, {1, 1}}};
    const std::array<std::array<float, 2>, 3> top{{{-1, -1}, {1, 1}, {-1, 1}}};
    t.positions = upper ? top : lower;
    for (int i = 0; i < 3; ++i)
      t.previous_positions[i] = {t.positions[i][0] + 10.0f, t.positions[i][1]};
    for (auto& v : t.vertices) {
      v.color = core::pack_half3(colour, colour, colour);
      v.previous_color = core::pack_half3(colour, colour, colour);
    }
    m.triangles.push_back(t);
  }
  return m;
}

// Runs the real panel against a real session, one headless frame at a time. SetUp opens a session
// with four lens ghosts, and the gesture helpers then feed input and draw frames. Each frame reads
// the session, draws the panel and applies its report back to the session, so a test can check the
// document, scheduler and link right after a gesture.
class FlareViewPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Preset preset;
    preset.lens_system.label = "Flare view test";
    preset.ghost_setups = ghost_lists({0, 1, 2, 3});
    open(std::move(preset), std::nullopt);
  }

  void open(core::Preset preset, std::optional<HostInputs> host) {
    // The old session goes before the new one is built. From here until the panel pointer is
    // fetched again below, that pointer must not be used, and no frame may be drawn.
    session.reset();
    EditorSessionInputs inputs;
    inputs.preset = std::move(preset);
    inputs.origin = OriginFile{};
    inputs.host_inputs = std::move(host);
    inputs.engine_body = answer_everything;
    session = std::make_unique<EditorSession>(std::move(inputs), Instant{});
    // The first refresh and the retrace after it come back before the gestures start.
    for (int i = 0; i < 200 && (session->link.in_flight() || session->doc.pending_baseline); ++i) {
      // The session's clock stays at zero while the sleep passes real time for the answers to
      // arrive. The loop gives up after 200 rounds without failing, so an engine that never
      // answers shows up later as failed expectations.
      session->frame_step(Instant{});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    panel = &flare_view_panel(*session);
    frame.settle(draw);
    frame.settle(draw);
    // Drawing the first frames can itself ask for an update, because the preview size becomes
    // known there. Clearing it after the last frame lets the tests treat any pending update as the
    // result of their own gesture.
    session->scheduler.pending_update.reset();
  }

  const ui::ProbedItem& area() {
    const ui::ProbedItem* item = frame.probe().find("##flare_view_area");
    // EXPECT_NE records the failure but does not leave the function, so the empty static item
    // gives the caller something valid to refer to.
    EXPECT_NE(item, nullptr);
    static ui::ProbedItem none;
    return item ? *item : none;
  }
  std::array<float, 2> area_size() {
    const auto& a = area();
    return {a.max.x - a.min.x, a.max.y - a.min.y};
  }
  // Modifiers reach the frame along with a key event, so Insert is tapped just to carry them. They
  // stay in force until the next call, and hold({}) releases them. The frames drawn here let the
  // panel react to the change itself, which the Ctrl and Shift tests depend on.
  void hold(ui::Modifiers modifiers) {
    frame.key(ui::Key::Insert, true, modifiers);
    frame.key(ui::Key::Insert, false, modifiers);
    frame.settle(draw);
  }
  void click_at(ImVec2 at, int button = 0) {
    // Hover, press and release each get a frame of their own, and the pointer stays still between
    // press and release. That is what makes this a click rather than a drag.
    frame.move_to(at);
    frame.step(draw);
    frame.press(button);
    frame.step(draw);
    frame.release(button);
    frame.settle(draw);
  }
  void drag(ImVec2 delta, int button) {
    // The start is copied before any frame is drawn, and each step is computed from it. The
    // movement is split over four frames, for example (10, 6) each for a delta of (40, 24), so the
    // panel has to add up its steps to the full distance.
    const ImVec2 from = area().centre();
    frame.move_to(from);
    frame.step(draw);
    frame.press(button);
    frame.step(draw);
    for (int i = 1; i <= 4; ++i) {
      frame.move_to(ImVec2(from.x + delta.x * float(i) / 4, from.y + delta.y * float(i) / 4));
      frame.step(draw);
    }
    frame.release(button);
    frame.settle(draw);
  }
  // Opens a combo and picks an entry once the popup has found its place.
  bool choose(std::string_view combo, std::string_view entry) {
    if (!frame.click(combo, draw)) return false;
    frame.step(draw);
    frame.step(draw);
    if (!frame.click(entry, draw)) return false;
    frame.step(draw);  // the frame of the pick still drew the list
    return true;
  }
  std::optional<std::uint64_t> selected_path() const {
    auto s = effective_ghost_selection(session->doc.selection, session->doc.ghost_setups);
    return s ? std::optional(s->path_id) : std::nullopt;
  }

  ui::HeadlessFrame frame{ImVec2(900, 640)};
  std::unique_ptr<EditorSession> session;
  FlareViewPanel* panel = nullptr;
  // The lookup finds nothing for any name and the second service is null. The OCIO test relies on
  // both: no configuration is present, and "Load config..." has no dialog to open.
  FlareViewServices services{
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; }, nullptr};
  // Session and panel are read through `this` on every call, so the same function goes on working
  // after open() has replaced them.
  std::function<void(ui::Toolkit&)> draw = [this](ui::Toolkit& toolkit) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("flare_view_host", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    apply_flare_view_report(*session,
                            draw_flare_view(toolkit, flare_view_inputs(*session), *panel, services),
                            frame_instant(toolkit));
    ImGui::End();
  };
};

TEST_F(FlareViewPanelTest, PrimaryDragMovesTheLightAndTracesAtOnce) {
  const float x0 = session->doc.render_settings.screen_light.x,
              y0 = session->doc.render_settings.screen_light.y;
  const std::uint64_t sent = session->link.requested_task_id;
  const auto size = area_size();
  drag(ImVec2(40, 24), 0);
  // The zoom can be read after the drag because the primary button leaves it alone. Dividing by
  // the image size turns view units into the light's image-relative ones. The y sign flips: 24
  // points down lowers the light.
  const auto [kx, ky] = view_units_per_point(size, panel->view.zoom);
  EXPECT_NEAR(session->doc.render_settings.screen_light.x - x0, 40 * kx / panel->view.image_width,
              1e-4f);
  EXPECT_NEAR(session->doc.render_settings.screen_light.y - y0, -24 * ky / panel->view.image_height,
              1e-4f);
  EXPECT_GT(session->link.requested_task_id, sent);  // sent, not left pending
  EXPECT_TRUE(session->scheduler.settle_start.has_value());
  EXPECT_TRUE(is_dirty(session->doc));
}

TEST_F(FlareViewPanelTest, PrimaryDragMovesTheLight3DTenTimesAsFar) {
  session->doc.render_settings.light_type = core::LightType::Light3D;
  const float x0 = session->doc.render_settings.light_3d.x;
  const auto size = area_size();
  drag(ImVec2(-30, 0), 0);
  // The 3D light's position is not divided by the image size, unlike the screen-space one. The -30
  // points count ten times, hence -300, at the starting zoom of 0.2.
  EXPECT_NEAR(session->doc.render_settings.light_3d.x - x0,
              -300 * view_units_per_point(size, 0.2f)[0], 1e-4f);
}

TEST_F(FlareViewPanelTest, MiddleDragPansWithoutTouchingTheDocument) {
  const std::uint64_t sent = session->link.requested_task_id;
  const auto size = area_size();
  drag(ImVec2(30, -20), 2);
  const auto [kx, ky] = view_units_per_point(size, 0.2f);
  EXPECT_NEAR(panel->view.pan[0], -30 * kx, 1e-5f);
  EXPECT_NEAR(panel->view.pan[1], -20 * ky, 1e-5f);
  EXPECT_EQ(session->link.requested_task_id, sent);
  EXPECT_FALSE(session->scheduler.pending_update.has_value());
  EXPECT_FALSE(is_dirty(session->doc));
}

TEST_F(FlareViewPanelTest, CtrlMiddleDragMovesTheSensorUntilCtrlIsReleased) {
  const core::SensorWindow before = session->doc.render_settings.sensor_window;
  hold({.ctrl = true});
  drag(ImVec2(10, 5), 2);
  const core::SensorWindow& now = session->doc.render_settings.sensor_window;
  // The offset moves by 2/1000 of the sensor width per point, against the pointer in x and with it
  // in y. At a width of 36 mm, 10 points right give -0.72 mm and 5 points down give 0.36 mm.
  EXPECT_NEAR(now.offset_x_mm - before.offset_x_mm, -2 * 10 * before.width_mm * 0.001f, 1e-5f);
  EXPECT_NEAR(now.offset_y_mm - before.offset_y_mm, 2 * 5 * before.width_mm * 0.001f, 1e-5f);
  EXPECT_EQ(panel->view.pan, (std::array<float, 2>{0, 0}));
  // Drops the update left by the drag, so the Redraw expected below can only come from releasing
  // Ctrl.
  session->scheduler.pending_update.reset();
  hold({});
  EXPECT_EQ(session->doc.render_settings.sensor_window, before);
  EXPECT_EQ(session->scheduler.pending_update, PreviewUpdate::Redraw);
}

TEST_F(FlareViewPanelTest, SecondaryDragZoomsOrWithCtrlWidensTheSensor) {
  drag(ImVec2(50, -50), 1);
  // The zoom grows exponentially with the diagonal distance. For (50, -50) the exponent is 0.002 *
  // 200 / sqrt(2), about 0.283, which takes 0.2 to about 0.265.
  EXPECT_NEAR(panel->view.zoom, 0.2f * std::exp(0.002f * 200.0f / std::sqrt(2.0f)), 1e-5f);
  EXPECT_FALSE(is_dirty(session->doc));

  const float width = session->doc.render_settings.sensor_window.width_mm;
  hold({.ctrl = true});
  drag(ImVec2(10, 0), 1);
  // 0.1 mm per diagonal point while Ctrl is held.
  EXPECT_NEAR(session->doc.render_settings.sensor_window.width_mm - width,
              0.1f * 20.0f / std::sqrt(2.0f), 1e-4f);
  // The wider sensor, about 1.41 mm more here, lasts only while Ctrl is held. Releasing it brings
  // back the width from before the gesture.
  hold({});
  EXPECT_FLOAT_EQ(session->doc.render_settings.sensor_window.width_mm, width);
}

TEST_F(FlareViewPanelTest, ClicksCycleThroughOverlappingGhostsBrightestFirst) {
  // The meshes are listed in another order than their brightness, so the expected 1, 2, 3 cannot
  // come from list order. The fourth click wraps round to the brightest.
  session->pick_geometry = {square_ghost(2, 2.0f), square_ghost(1, 3.0f), square_ghost(3, 1.0f)};
  // Being off centre by (4, 3) keeps the spot away from the diagonal that the two triangles of
  // each square share.
  const ImVec2 spot(area().centre().x + 4, area().centre().y + 3);
  const std::optional<std::uint64_t> expected[] = {1, 2, 3, 1};
  for (const auto& path : expected) {
    session->scheduler.pending_update.reset();
    click_at(spot);
    EXPECT_EQ(selected_path(), path);
    EXPECT_TRUE(session->doc.selection.highlight_selected_ghost);
    EXPECT_EQ(session->scheduler.pending_update, PreviewUpdate::Redraw);
  }
  // More than 2 points away starts again at the brightest.
  click_at(spot);  // 2
  // The click before this one left ghost 2 selected. Carrying on the cycle would give 3, so
  // getting 1 shows that the 3 point move started it afresh.
  click_at(ImVec2(spot.x + 3, spot.y));
  EXPECT_EQ(selected_path(), 1u);
  // A click beside every ghost clears the selection.
  click_at(ImVec2(spot.x + 120, spot.y + 60));
  EXPECT_EQ(selected_path(), std::nullopt);
  EXPECT_FALSE(session->doc.selection.highlight_selected_ghost);
}

TEST_F(FlareViewPanelTest, ClickingTheOnlyHitThatIsSelectedClearsIt) {
  session->pick_geometry = {square_ghost(2, 1.0f)};
  const ImVec2 spot(area().centre().x - 5, area().centre().y + 2);
  click_at(spot);
  EXPECT_EQ(selected_path(), 2u);
  // With a single hit there is nothing to cycle to, and wrapping round would select the same ghost
  // again. The second click therefore acts as a switch.
  click_at(spot);
  EXPECT_EQ(selected_path(), std::nullopt);
}

TEST_F(FlareViewPanelTest, WithoutPickMeshesAClickChangesNothing) {
  click_at(area().centre());
  EXPECT_EQ(selected_path(), std::nullopt);
  EXPECT_FALSE(session->scheduler.pending_update.has_value());
}

TEST_F(FlareViewPanelTest, SecondaryClickTogglesTheHighlightOfTheSelection) {
  session->pick_geometry = {square_ghost(1, 1.0f)};
  click_at(area().centre());
  ASSERT_EQ(selected_path(), 1u);
  ASSERT_TRUE(session->doc.selection.highlight_selected_ghost);
  click_at(area().centre(), 1);
  EXPECT_FALSE(session->doc.selection.highlight_selected_ghost);
  click_at(area().centre(), 1);
  EXPECT_TRUE(session->doc.selection.highlight_selected_ghost);
  EXPECT_EQ(panel->view.zoom, 0.2f);  // a click is not a zoom
}

TEST_F(FlareViewPanelTest, ShiftHoverWheelsThroughTheHitsAndReleasingShiftSelects) {
  session->pick_geometry = {square_ghost(1, 3.0f), square_ghost(2, 2.0f), square_ghost(3, 1.0f)};
  frame.move_to(ImVec2(area().centre().x + 4, area().centre().y + 3));
  // Holding Shift makes the brightest hit under the pointer the candidate without any click or
  // movement.
  hold({.shift = true});
  ASSERT_TRUE(session->doc.selection.hovered_ghost);
  EXPECT_EQ(session->doc.selection.hovered_ghost->path_id, 1u);
  EXPECT_EQ(selected_path(), std::nullopt);  // only previewed so far
  struct Step {
    float wheel;
    std::uint64_t candidate;
  };
  // Wheeling up goes to the next dimmer hit and wheeling down to the next brighter one, wrapping
  // at both ends: 1 to 2, back to 1, round to 3, round to 1.
  for (const Step s : {Step{1.0f, 2}, Step{-1.0f, 1}, Step{-1.0f, 3}, Step{1.0f, 1}}) {
    frame.wheel(s.wheel);
    frame.settle(draw);
    ASSERT_TRUE(session->doc.selection.hovered_ghost);
    EXPECT_EQ(session->doc.selection.hovered_ghost->path_id, s.candidate) << s.wheel;
  }
  // Moves on to ghost 2 before Shift is released, so the selection below has to come from the
  // wheeled candidate and not from the brightest hit.
  frame.wheel(1.0f);
  frame.settle(draw);
  hold({});
  EXPECT_EQ(selected_path(), 2u);
  EXPECT_FALSE(session->doc.selection.hovered_ghost);
}

TEST_F(FlareViewPanelTest, ShiftWithCtrlClearsTheCandidate) {
  session->pick_geometry = {square_ghost(1, 3.0f)};
  frame.move_to(area().centre());
  hold({.shift = true});
  ASSERT_TRUE(session->doc.selection.hovered_ghost);
  hold({.ctrl = true, .shift = true});
  EXPECT_FALSE(session->doc.selection.hovered_ghost);
  // Releasing both keys must not select either: Ctrl has already dropped the candidate that
  // releasing Shift would have committed.
  hold({});
  EXPECT_EQ(selected_path(), std::nullopt);
}

TEST_F(FlareViewPanelTest, ACtrlWheelDoesNothing) {
  session->pick_geometry = {square_ghost(1, 3.0f), square_ghost(2, 2.0f)};
  frame.move_to(area().centre());
  hold({.ctrl = true});
  frame.wheel(1.0f);
  frame.settle(draw);
  EXPECT_EQ(panel->view.zoom, 0.2f);
  EXPECT_FALSE(session->doc.selection.hovered_ghost);
  EXPECT_FALSE(session->scheduler.pending_update.has_value());
}

TEST_F(FlareViewPanelTest, APreviewSizeChangeAsksForARedrawButKeepsAWaitingRetrace) {
  EXPECT_EQ(session->scheduler.view_render_size, (std::array<std::uint32_t, 2>{1280, 720}));
  struct Case {
    std::optional<PreviewUpdate> waiting;
    PreviewUpdate after;
  };
  float scale = 1.0f;
  for (const Case c : {Case{std::nullopt, PreviewUpdate::Redraw},
                       Case{PreviewUpdate::PostProcess, PreviewUpdate::Redraw},
                       Case{PreviewUpdate::Retrace, PreviewUpdate::Retrace}}) {
    // Halving the scale each time makes every case a real size change: 640 x 360, 320 x 180, then
    // 160 x 90. An unchanged size would not ask for anything. A waiting post-process is raised to
    // a redraw, but a waiting retrace must not be lowered to one.
    scale *= 0.5f;
    session->preview_scale = scale;
    session->scheduler.pending_update = c.waiting;
    // Set to a value so that the check below can see the size change clear it.
    session->scheduler.last_send = Instant{};
    frame.step(draw);
    EXPECT_EQ(session->scheduler.pending_update, c.after);
    EXPECT_FALSE(session->scheduler.last_send.has_value());
  }
  EXPECT_EQ(session->scheduler.view_render_size, (std::array<std::uint32_t, 2>{160, 90}));
}

TEST_F(FlareViewPanelTest, PreviewSizeRule) {
  struct Case {
    const char* what;
    core::RenderEngine engine;
    float scale;
    std::array<std::uint32_t, 2> expected;
  };
  session->doc.render_settings.sensor_window.format_width_px = 1920;
  session->doc.render_settings.sensor_window.format_height_px = 1080;
  for (const Case& c :
       {Case{"standard at half", core::RenderEngine::Standard, 0.5f, {960, 540}},
        Case{"legacy ignores the scale", core::RenderEngine::Legacy, 0.5f, {1920, 1080}},
        Case{"scale 0 still renders a pixel", core::RenderEngine::Standard, 0.0f, {1, 1}}}) {
    SCOPED_TRACE(c.what);
    // The cases share one session, so each sets both engine and scale and does not depend on the
    // one before. The size is never below 1 x 1, even at scale 0.
    session->doc.render_settings.rendering.engine = c.engine;
    session->preview_scale = c.scale;
    frame.step(draw);
    EXPECT_EQ(session->scheduler.view_render_size, c.expected);
  }
}

TEST_F(FlareViewPanelTest, TheStarburstSwitchAsksForARedraw) {
  const bool before = session->doc.render_settings.starburst.enabled;
  ASSERT_TRUE(frame.click("##starburst_switch", draw));
  EXPECT_NE(session->doc.render_settings.starburst.enabled, before);
  EXPECT_EQ(session->scheduler.pending_update, PreviewUpdate::Redraw);
  EXPECT_TRUE(is_dirty(session->doc));
  ASSERT_TRUE(frame.click("Glow Settings", draw));
  EXPECT_TRUE(panel->glow_window_open);
}

TEST_F(FlareViewPanelTest, TheViewingColourSpaceSendsNoJob) {
  const std::uint64_t sent = session->link.requested_task_id;
  ASSERT_TRUE(choose("##viewing_color_space", "ACEScg"));
  EXPECT_EQ(panel->view.viewing_color_space, core::WorkingColorSpace::AcesCg);
  EXPECT_EQ(frame.probe().find("Linear Rec.2020"), nullptr);  // the list closed
  // The combo itself is still found, which shows that the missing entry means a closed list and
  // not a frame that drew nothing.
  EXPECT_NE(frame.probe().find("##viewing_color_space"), nullptr);
  EXPECT_EQ(session->link.requested_task_id, sent);
  EXPECT_FALSE(session->scheduler.pending_update.has_value());
  EXPECT_FALSE(is_dirty(session->doc));
}

TEST_F(FlareViewPanelTest, ChoosingOcioWithoutAConfigurationOnlyOpensTheWindow) {
  // Starts from a transform other than OCIO, so a switch to it, or a fall back to some default,
  // would show in both the panel and the session.
  panel->ocio.display_transform = DisplayTransform::Gamma24;
  ASSERT_TRUE(choose("##display_transform", "OCIO..."));
  frame.settle(draw);
  EXPECT_TRUE(panel->ocio_window_open);
  EXPECT_NE(frame.probe().find("No OCIO config loaded"), nullptr);
  EXPECT_EQ(panel->ocio.display_transform, DisplayTransform::Gamma24);
  EXPECT_EQ(session->colour.display_transform, DisplayTransform::Gamma24);
  // Without a file dialog "Load config..." reports it and changes nothing else.
  ASSERT_TRUE(frame.click("Load config...", draw));
  EXPECT_EQ(panel->ocio.ocio_error, "no file dialog available");
  EXPECT_EQ(panel->ocio.display_transform, DisplayTransform::Gamma24);
}

TEST_F(FlareViewPanelTest, TheOpenFxButtonNeedsAHostSession) {
  const ui::ProbedItem* button = frame.probe().find("OpenFX");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->enabled);
  HostInputs host;
  host.session_id = 7;
  core::Preset preset;
  preset.ghost_setups = ghost_lists({0, 1});
  // The whole session is replaced, so the flag checked below belongs to the new session's panel.
  open(std::move(preset), host);
  ASSERT_TRUE(frame.click("OpenFX", draw));
  EXPECT_TRUE(panel->openfx_window_open);
}

TEST_F(FlareViewPanelTest, TheStatusCardFadesInWithTheProblem) {
  EXPECT_EQ(frame.probe().find("Lens element broken"), nullptr);
  session->engine_problem = TraceInputProblem{0, "Lens element broken", "Its radius is zero.", {}};
  // The fade follows the frame clock, which is moved by hand: 12 frames of 16 ms make 192 ms,
  // enough for the full fade. The exact comparisons with 1 and 0 need the fade to stop at its
  // ends.
  for (int i = 0; i < 12; ++i) {
    frame.advance(std::chrono::milliseconds(16));
    frame.step(draw);
  }
  EXPECT_NE(frame.probe().find("Lens element broken"), nullptr);
  // The problem names element index 0, and the card counts from 1.
  EXPECT_NE(frame.probe().find("Affected element: 1"), nullptr);
  EXPECT_EQ(panel->status_fade, 1.0f);
  session->engine_problem.reset();
  for (int i = 0; i < 12; ++i) {
    frame.advance(std::chrono::milliseconds(16));
    frame.step(draw);
  }
  EXPECT_EQ(panel->status_fade, 0.0f);
  EXPECT_EQ(frame.probe().find("Lens element broken"), nullptr);
}

}  // namespace
}  // namespace zelvik::gui::flare_view

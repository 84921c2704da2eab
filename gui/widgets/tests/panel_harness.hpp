/*
 * Runs the panel and its dialogs in headless frames over plain fields that a test can set and
 * inspect directly. The free functions build lens elements, and the harness passes its own records
 * to the panel each time draw runs. Clicks, keys and typing go through the headless frame, which
 * finds controls by label in what was last drawn. A test therefore needs a step after changing a
 * field by hand, before it clicks or probes. Reports and sort requests pile up until the test
 * clears them.
 */
#pragma once
// A Lens System panel on small model records, drawn in frames without a window.

#include <imgui.h>

#include <functional>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "gui/ui/headless_frame.hpp"
#include "gui/widgets/lens_system_panel.hpp"

namespace zelvik::gui::widgets::testing {

inline core::Element face(double radius, double aperture, core::Material medium,
                          double separation = 5.0) {
  core::Element e;
  e.default_separation_mm = separation;
  e.kind = core::LensSurface{core::SphericalLens{radius, aperture}};
  e.material_after = medium;
  return e;
}
inline core::Element iris(double radius, double separation = 5.0) {
  core::Element e;
  e.default_separation_mm = separation;
  e.kind = core::Iris{6, radius, 0.0, 0.5, 1.0};
  e.material_after = core::Air{};
  return e;
}
inline core::Element sensor() {
  core::Element e;
  e.kind = core::SensorElement{36.0, 24.0};
  e.material_after = core::Air{};
  return e;
}
// Two glass faces, an iris and the sensor.
inline std::vector<core::Element> small_lens() {
  return {face(40.0, 10.0, core::SimpleGlass{1.5, 0.02}, 4.0), face(-60.0, 10.0, core::Air{}, 10.0),
          iris(6.0), sensor()};
}

struct PanelHarness {
  explicit PanelHarness(std::vector<core::Element> lens = {}) : elements(std::move(lens)) {
    // The path numbers have gaps, so a row's index cannot be mistaken for its number: index 2 is
    // ghost 4. Both render counts equal their list lengths, so every ghost counts as rendered at
    // first.
    ghosts.lens_ghosts = {{0, core::GhostKind::Lens, {}},
                          {3, core::GhostKind::Lens, {}},
                          {4, core::GhostKind::Lens, {}},
                          {9, core::GhostKind::Lens, {}}};
    ghosts.lens_body_ghosts = {{100, core::GhostKind::LensBody, {}},
                               {101, core::GhostKind::LensBody, {}}};
    ghosts.lens_ghost_render_count = 4;
    ghosts.body_ghost_render_count = 2;
  }

  ui::HeadlessFrame frame{ImVec2(1280, 2400)};
  std::vector<core::Element> elements;
  core::GhostSetups ghosts;
  core::RenderEngine engine = core::RenderEngine::Standard;
  std::optional<std::size_t> selected_element;
  GhostSelectionState selection;
  AutomaticControlsState dialogs;
  bool element_picked = false;
  std::vector<GhostDrawSummary> summaries;
  // What the frames reported, merged since the last clear.
  ChangeReport report;
  std::vector<core::GhostKind> sorts;
  int frames = 0;

  // The lambda holds this, so a copied or moved harness would still draw from the original object.
  std::function<void(ui::Toolkit&)> draw = [this](ui::Toolkit& toolkit) {
    // The panel is fixed at the left edge with the frame's full height, which gives labels a
    // steady place and leaves 820 of the 1280 width beside it.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(460, 2400));
    ImGui::Begin("Lens System panel", nullptr, ImGuiWindowFlags_NoTitleBar);
    LensSystemPanelContext ctx{elements, ghosts,    selected_element, selection,
                               engine,   summaries, element_picked,   dialogs};
    const LensSystemKeys keys =
        lens_system_keys(toolkit.input(), ImGui::GetIO().WantTextInput, 2000.0f);
    LensSystemFrame f = draw_automatic_controls_windows(ctx, keys);
    ImGui::End();
    report.merge(f.report);
    sorts.insert(sorts.end(), f.sort_requests.begin(), f.sort_requests.end());
    ++frames;
  };

  void step() { frame.step(draw); }
  // A click, then a frame that lays out what it changed, so the next label is found where it is.
  bool click(std::string_view label) {
    // The extra frame runs even when the label was not found, and the result is the click's own.
    const bool found = frame.click(label, draw);
    frame.step(draw);
    return found;
  }
  void key(ui::Key k) {
    frame.tap(k);
    frame.settle(draw);
    frame.step(draw);
  }
  // Types into the labelled drag value (a click opens it for typing).
  bool type_into(std::string_view label, std::string_view text) {
    // A missing label returns false before anything is typed. True only means that the keys were
    // sent, so callers check the value themselves.
    if (!frame.click(label, draw)) return false;
    frame.step(draw);
    frame.step(draw);
    // The old text is cleared first so that the new digits do not join it.
    frame.tap(ui::Key::Backspace);
    frame.type(text);
    frame.tap(ui::Key::Enter);
    frame.settle(draw);
    frame.step(draw);
    return true;
  }
  // False covers both a disabled control and one that was not drawn at all; use shows to tell them
  // apart.
  bool enabled(std::string_view label) const {
    const ui::ProbedItem* item = frame.probe().find(label);
    return item && item->enabled;
  }
  bool shows(std::string_view label) const { return frame.probe().find(label) != nullptr; }
};

}  // namespace zelvik::gui::widgets::testing

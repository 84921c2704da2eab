/*
 * Lays out one strip of switches, buttons and combos by absolute screen position and applies the
 * user's input along the way. draw_viewer_toolbar walks a ToolbarRow from left to right: the
 * starburst and glow switches edit the document's render settings and put a redraw into the
 * returned report, while the colour combos edit the panel and ask the toolkit for a repaint. The
 * OCIO window is drawn in the middle of that walk; draw_ocio_config_picker gathers what was
 * picked, and the toolbar then has it applied with the GPU's OCIO context. An error set there can
 * show at the end of the row in the same frame.
 */
#include "gui/widgets/flare_view/viewer_toolbar.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <initializer_list>

#include <fmt/format.h>

#include "core/util/log.hpp"
#include "gui/ui/controls.hpp"
#include "gui/ui/fit_text.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/panel_blocks.hpp"
#include "gui/widgets/render_settings/render_settings_panel.hpp"

namespace zelvik::gui::flare_view {

namespace {

// One row of 28-point icon cells and controls, the controls centred on the icons' height.
class ToolbarRow {
 public:
  // The row starts at the current cursor and keeps its own x from then on. Controls move down by
  // half the height they lack: a frame 20 points high sits (28 - 20) / 2 = 4 points below the
  // icons' top, and one taller than 28 starts level with them.
  ToolbarRow()
      : x_(ImGui::GetCursorScreenPos().x),
        y_(ImGui::GetCursorScreenPos().y),
        control_y_(y_ + std::max(0.0f, (kCell - ImGui::GetFrameHeight()) * 0.5f)),
        gap_(ImGui::GetStyle().ItemSpacing.x) {}
  // icon() and control() place the next item but leave x_ alone; after(), after_item() or
  // advance() must follow, or the next item lands on the same spot.
  void icon() const { ImGui::SetCursorScreenPos(ImVec2(x_, y_)); }
  void control() const { ImGui::SetCursorScreenPos(ImVec2(x_, control_y_)); }
  void after(float right) { x_ = right + gap_; }
  // Reads the last submitted item, so it has to come straight after it: a right edge at 200 with a
  // spacing of 8 puts the next item at 208.
  void after_item() { after(ImGui::GetItemRectMax().x); }
  void advance(float width) { x_ += width + gap_; }
  float x() const { return x_; }
  void separator() {
    const ImVec2 top(x_, y_ + 4.0f);
    ImGui::GetWindowDrawList()->AddLine(top, ImVec2(top.x, y_ + kCell - 4.0f),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::SetCursorScreenPos(ImVec2(x_, y_));
    // A line in the draw list takes no layout space, so this item reserves it.
    ImGui::Dummy(ImVec2(1.0f, kCell));
    advance(1.0f);
  }

 private:
  static constexpr float kCell = 28.0f;
  float x_, y_, control_y_, gap_;
};

// A combo as wide as its widest entry needs, so that no choice is cut.
float combo_width_for(std::initializer_list<const char*> entries) {
  float widest = 0.0f;
  for (const char* entry : entries) widest = std::max(widest, ImGui::CalcTextSize(entry).x);
  // Padding on both sides plus a square arrow button: a widest text of 90 points with padding 4
  // and frame height 20 needs 90 + 8 + 20 = 118.
  return std::ceil(widest + ImGui::GetStyle().FramePadding.x * 2.0f + ImGui::GetFrameHeight());
}

void tooltip(const char* text) {
  // Refers to the last item, so the call must directly follow its control. The flag lets a
  // disabled control explain itself too, as the OpenFX button does.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

// Null means no configuration or no display of that name. Otherwise the result points into
// `config` and lasts no longer than its display list; of two equal names the first wins.
const colour::OcioDisplay* find_display(const std::optional<colour::OcioConfigInfo>& config,
                                        const std::string& name) {
  if (!config) return nullptr;
  for (const colour::OcioDisplay& d : config->displays) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Fills one row of an open three-column table. A pick is written to `chosen` at once, and the
// return value is true even when the entry picked was already the chosen one.
bool choice_row(const char* label, const char* id, const std::vector<std::string>& texts,
                std::string& chosen, const std::string& note) {
  bool changed = false;
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  ImGui::TableNextColumn();
  ImGui::SetNextItemWidth(230.0f);
  if (ImGui::BeginCombo(id, chosen.c_str())) {
    draw_ocio_choice_combos(texts, chosen, changed);
    ImGui::EndCombo();
  } else {
    // With the list closed, the combo itself is the last submitted item.
    ui::probe_last_item(id);
  }
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextDisabled("%s", note.c_str());
  return changed;
}

}  // namespace

// While OCIO is in use none of the four plain entries is highlighted, and picking one replaces it.
void draw_display_transform_combo(DisplayTransform& transform, bool& ocio_chosen) {
  for (DisplayTransform t : {DisplayTransform::Raw, DisplayTransform::Gamma22,
                             DisplayTransform::Gamma24, DisplayTransform::Gamma26}) {
    const char* text = colour::display_transform_entry(t);
    if (ImGui::Selectable(text, transform == t)) transform = t;
    ui::probe_last_item(text);
  }
  if (ImGui::Selectable("OCIO...", transform == DisplayTransform::Ocio)) ocio_chosen = true;
  ui::probe_last_item("OCIO...");
}

void draw_ocio_choice_combos(const std::vector<std::string>& texts, std::string& chosen,
                             bool& changed) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index is part of the id, so two entries with equal texts remain separate items.
    ImGui::PushID(int(i));
    if (ImGui::Selectable(texts[i].c_str(), texts[i] == chosen)) {
      chosen = texts[i];
      changed = true;
    }
    ui::probe_last_item(texts[i]);
    ImGui::PopID();
  }
}

// A picked file is only reported in the result, not loaded here, whereas the Source, Display and
// View choices are already in the state when their flags are raised. `dialog` may be null; the
// button then leaves an error text.
colour::OcioWindowResult draw_ocio_config_picker(FlareViewPanel& panel,
                                                 dialogs::FileDialogService* dialog) {
  colour::OcioWindowResult result;
  colour::OcioViewState& state = panel.ocio;
  const std::string path_line = colour::ocio_config_path_line(state);
  ImGui::TextWrapped("%s", path_line.c_str());
  ui::probe_last_item(path_line);
  ImGui::TextDisabled("Set the OCIO environment variable to load a config at startup.");
  ImGui::TextDisabled("Example: OCIO=\"C:\\path\\to\\config.ocio\"");
  if (auto line = colour::ocio_ready_line(state)) {
    ImGui::TextUnformatted(line->c_str());
    ui::probe_last_item(*line);
  }
  if (ui::probed_button("Load config...")) {
    if (dialog == nullptr) {
      state.ocio_error = "no file dialog available";
    } else {
      dialogs::FileDialogRequest request;
      request.kind = dialogs::FileDialogKind::OpenFile;
      request.title = "Load config...";
      const colour::FileDialogFilter filter = colour::ocio_config_file_filter();
      std::vector<std::string> patterns;
      // The request takes patterns, not bare extensions: "ocio" would become "*.ocio".
      for (const std::string& ext : filter.extensions) patterns.push_back("*." + ext);
      request.filter = dialogs::FileDialogFilter{filter.name, patterns};
      auto answer = dialog->ask(request);
      // Three outcomes: a failed dialog leaves its error text, a chosen file moves into the
      // result, and an answer without a file changes nothing, so an earlier error stays up.
      if (!answer) {
        state.ocio_error = answer.error();
      } else if (*answer) {
        result.picked = std::move(**answer);
      }
    }
  }
  if (panel.ocio_config && !panel.ocio_config->source_color_spaces.empty()) {
    ImGui::Separator();
    if (ImGui::BeginTable("##ocio_choices", 3, ImGuiTableFlags_SizingFixedFit)) {
      const std::string source_note =
          fmt::format("Should match with the viewing color space which is currently set to: {}.",
                      render_settings::working_color_space_text(panel.view.viewing_color_space));
      if (choice_row("Source", "##ocio_source", panel.ocio_config->source_color_spaces,
                     state.ocio_source_color_space, source_note)) {
        result.choice_changed = true;
      }
      std::vector<std::string> displays;
      for (const colour::OcioDisplay& d : panel.ocio_config->displays) displays.push_back(d.name);
      if (choice_row("Display", "##ocio_display", displays, state.ocio_display,
                     "Output display target.")) {
        result.display_changed = true;
      }
      // Looked up after the Display row, so the views listed belong to a display picked in this
      // very frame. A name the configuration lacks gives an empty list.
      const colour::OcioDisplay* display = find_display(panel.ocio_config, state.ocio_display);
      const std::vector<std::string> no_views;
      if (choice_row("View", "##ocio_view", display ? display->views : no_views, state.ocio_view,
                     "Display view transform.")) {
        result.choice_changed = true;
      }
      ImGui::EndTable();
    }
  }
  if (state.ocio_error) {
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(220, 92, 92, 255));
    ImGui::TextWrapped("%s", state.ocio_error->c_str());
    ImGui::PopStyleColor();
    ui::probe_last_item(*state.ocio_error);
  }
  return result;
}

ChangeReport draw_viewer_toolbar(ui::Toolkit& toolkit, const FlareViewInputs& in,
                                 FlareViewPanel& panel, const FlareViewServices& services) {
  ChangeReport report;
  core::RenderSettings& rs = in.doc.render_settings;
  // Merging lets several edits in one frame share the report.
  const auto edited_redraw = [&] {
    report.merge(ChangeReport{.mark_changed = true, .update = PreviewUpdate::Redraw});
  };

  // 1 to 4. The starburst and glow switches and their windows.
  ToolbarRow row;
  row.icon();
  const ui::Response starburst =
      ui::section_icon("##starburst_switch", ui::PanelIcon::Starburst, rs.starburst.enabled);
  // Names what a click would do, so it is chosen before the click below flips the switch.
  tooltip(rs.starburst.enabled ? "Disable starburst" : "Enable starburst");
  if (starburst.clicked) {
    rs.starburst.enabled = !rs.starburst.enabled;
    edited_redraw();
  }
  row.after(starburst.max.x);
  row.control();
  if (ui::probed_button("Starburst Settings")) panel.starburst_window_open = true;
  row.after_item();
  row.icon();
  const ui::Response glow = ui::section_icon("##glow_switch", ui::PanelIcon::Glow, rs.glow.enabled);
  tooltip(rs.glow.enabled ? "Disable glow" : "Enable glow");
  if (glow.clicked) {
    rs.glow.enabled = !rs.glow.enabled;
    edited_redraw();
  }
  row.after(glow.max.x);
  row.control();
  if (ui::probed_button("Glow Settings")) panel.glow_window_open = true;
  row.after_item();
  row.separator();

  // 6. The viewing colour space: the viewer's matrix only, rebuilt every frame.
  const core::WorkingColorSpace space_before = panel.view.viewing_color_space;
  row.control();
  // Measured over all four choices instead of the current one, so a new choice does not shift the
  // controls to its right.
  const float space_width = combo_width_for(
      {render_settings::working_color_space_text(core::WorkingColorSpace::LinearRec709),
       render_settings::working_color_space_text(core::WorkingColorSpace::LinearRec2020),
       render_settings::working_color_space_text(core::WorkingColorSpace::LinearP3D65),
       render_settings::working_color_space_text(core::WorkingColorSpace::AcesCg)});
  ImGui::SetNextItemWidth(space_width);
  if (ImGui::BeginCombo("##viewing_color_space", render_settings::working_color_space_text(
                                                     panel.view.viewing_color_space))) {
    render_settings::draw_working_color_space_combo(panel.view.viewing_color_space);
    ImGui::EndCombo();
  } else {
    ui::probe_last_item("##viewing_color_space");
    tooltip("Viewer-only linear color-space conversion applied before gamma or OCIO.");
  }
  // The report stays untouched here: a viewer-only choice repaints without marking the document as
  // changed.
  if (panel.view.viewing_color_space != space_before) toolkit.request_repaint();
  row.advance(space_width);

  // 7. The display transform.
  colour::OcioViewState& ocio = panel.ocio;
  const DisplayTransform transform_before = ocio.display_transform;
  bool ocio_chosen = false;
  row.control();
  // The closed combo shows these labels, while the open list takes its texts from
  // display_transform_entry.
  const float transform_width =
      combo_width_for({colour::display_transform_label(DisplayTransform::Raw),
                       colour::display_transform_label(DisplayTransform::Gamma22),
                       colour::display_transform_label(DisplayTransform::Gamma24),
                       colour::display_transform_label(DisplayTransform::Gamma26),
                       colour::display_transform_label(DisplayTransform::Ocio)});
  ImGui::SetNextItemWidth(transform_width);
  if (ImGui::BeginCombo("##display_transform",
                        colour::display_transform_label(ocio.display_transform))) {
    draw_display_transform_combo(ocio.display_transform, ocio_chosen);
    ImGui::EndCombo();
  } else {
    ui::probe_last_item("##display_transform");
    tooltip("Viewer-only display transform applied after the linear plate and flare composite.");
  }
  row.advance(transform_width);
  // The window opens in either case, but the transform switches only if a configuration is ready;
  // until then the former one stays in use.
  if (ocio_chosen) {
    panel.ocio_window_open = true;
    if (ocio.ocio_ready) ocio.display_transform = DisplayTransform::Ocio;
  }
  // Comparing with the value from before the combo saves the session on a real change, not on
  // every frame or on a repeated pick.
  if (ocio.display_transform != transform_before) {
    colour::persist_ocio_session(ocio, services.env);
    toolkit.request_repaint();
  }

  // 8. The OCIO window, and what it asked for.
  if (panel.ocio_window_open) {
    // 680 points wide, and as tall as its contents, which grow when a configuration is loaded.
    ImGui::SetNextWindowSizeConstraints(ImVec2(680, 0), ImVec2(FLT_MAX, FLT_MAX));
    bool open = true;
    colour::OcioWindowResult result;
    if (ImGui::Begin("OCIO Display Transform", &open,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize)) {
      result = draw_ocio_config_picker(panel, services.file_dialog);
    }
    // End must be called even when Begin returned false and the body was skipped.
    ImGui::End();
    if (!open) panel.ocio_window_open = false;
    // Applying a request needs the context from the GPU resources; without them the user gets an
    // error text instead.
    if (result.picked || result.display_changed || result.choice_changed) {
      if (panel.gpu) {
        colour::OcioDisplayContext context = panel.gpu->ocio_context();
        if (colour::apply_ocio_window_result(ocio, panel.ocio_config, context, result,
                                             services.env)) {
          toolkit.request_repaint();
        }
      } else {
        ocio.ocio_error = std::string("the flare view's GPU resources are not ready");
      }
    }
  }
  row.separator();

  // 10. The OpenFX window.
  row.control();
  if (!in.host_inputs) {
    // A disabled button cannot be clicked, so the window flag stays as it is without host inputs.
    ImGui::BeginDisabled();
    ImGui::Button("OpenFX");
    ui::probe_last_item("OpenFX", false);
    ImGui::EndDisabled();
    tooltip(
        "Active when the editor is opened from an OpenFX host. When available, it fetches "
        "plugged-in OpenFX "
        "input textures.");
  } else {
    if (ui::probed_button("OpenFX")) panel.openfx_window_open = true;
    tooltip("OpenFX context");
  }
  row.after_item();

  // 11. A colour-management failure (a configuration that would not load) shows beside the
  // colour controls, not only in the log or the closed OCIO window; a click opens that window.
  if (ocio.ocio_error) {
    row.separator();
    row.control();
    const std::string& text = *ocio.ocio_error;
    // The space left in screen coordinates: a window at 100 whose content ends at 900, with the
    // row at 800, leaves 200, of which 192 remain for text with padding 4 on each side.
    const float room = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x - row.x();
    const float pad = ImGui::GetStyle().FramePadding.x * 2.0f;
    // The configuration of the session's start is named by its file, which fits where the
    // whole message would not.
    std::string label = text;
    // The texts are compared so that a different, later error shows its own message and not the
    // name of the startup file.
    if (in.colour.failed_config && in.colour.error_text == text) {
      label = std::filesystem::path(*in.colour.failed_config).filename().string() + " failed";
    }
    // The floor of 40 points keeps the width positive when the row has already used up the window.
    const std::string shown = ui::fit_text("\xE2\x97\x8F " + label, std::max(room - pad, 40.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(220, 92, 92, 255));
    // A transparent button reads as plain red text until the pointer is over it.
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    if (ImGui::Button((shown + "##ocio_problem").c_str())) panel.ocio_window_open = true;
    ImGui::PopStyleColor(2);
    ui::probe_last_item(text);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s\nClick to choose another OCIO configuration.", text.c_str());
  }
  return report;
}

}  // namespace zelvik::gui::flare_view

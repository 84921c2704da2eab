/*
 * Draws the controls for the captured clips and the manual pinhole values in ImGui's immediate
 * mode, editing the caller's settings in place. Nothing is kept here between frames: what happened
 * goes out through the report objects, which the caller must clear once handled. The panel enables
 * its controls according to which clip sizes are present, and hands the blend mode to its own
 * helper, which shares the panel's display flag. The pinhole grid is independent of the panel and
 * merges its edits into a ChangeReport.
 */
#include "gui/widgets/texture_inputs.hpp"

#include <imgui.h>

#include <cstdio>

#include "gui/ui/controls.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/panel_blocks.hpp"

namespace zelvik::gui::widgets {

void draw_format_blend_options(FormatBlendMode& mode, bool& display_changed) {
  static const std::pair<const char*, FormatBlendMode> options[] = {
      {"Format", FormatBlendMode::Format},
      {"Mix", FormatBlendMode::Mix},
      {"Add", FormatBlendMode::Add}};
  bool first = true;
  for (const auto& [label, value] : options) {
    if (!first) ImGui::SameLine();
    first = false;
    const std::string id = std::string(label) + "##blend";
    // The width is measured from the bare label, since a width of 0 would stretch the first choice
    // over the rest of the line and the "##blend" suffix is never displayed. Picking the mode
    // already in use reports nothing.
    if (ImGui::Selectable(id.c_str(), mode == value, 0, ImVec2(ImGui::CalcTextSize(label).x, 0)) &&
        mode != value) {
      mode = value;
      display_changed = true;
    }
    ui::probe_item(id);
  }
}

void draw_texture_inputs_panel(const TextureInputView& view, OpenFxViewSettings& s,
                               PixelSize current_format_size, TextureInputReports& reports) {
  if (view.snapshot_frame) {
    char text[64];
    std::snprintf(text, sizeof text, "Snapshot frame %.3f", *view.snapshot_frame);
    ui::probed_text(text);
  } else {
    ui::probed_text("No render snapshot yet");
  }
  ImGui::Separator();
  // Only presence counts here; a plate of 1920 x 0 still enables the controls.
  const bool has_format = view.format_size.has_value();
  ImGui::BeginDisabled(!has_format);
  if (ui::check_box("Inherit format resolution", s.inherit_format_resolution).changed) {
    reports.inputs_changed = true;
    // The setting already holds its new value here. Switching on saves the current size, say 1280
    // x 720, and requests the plate's; switching off requests the saved size and then forgets it.
    if (s.inherit_format_resolution) {
      s.saved_format_size = current_format_size;
      // The dereference relies on the disabled block above, which keeps the box from changing
      // without a plate.
      const PixelSize plate = *view.format_size;
      reports.format_size_request =
          plate.first > 0 && plate.second > 0 ? std::optional<PixelSize>(plate) : std::nullopt;
    } else {
      reports.format_size_request = s.saved_format_size;
      s.saved_format_size.reset();
    }
  }
  if (ui::check_box("Display format texture", s.display_format_texture).changed)
    reports.display_changed = true;
  ImGui::EndDisabled();
  // A second block, because the display switch itself must stay clickable while it is off.
  ImGui::BeginDisabled(!(has_format && s.display_format_texture));
  draw_format_blend_options(s.format_blend_mode, reports.display_changed);
  ui::NumericDragSpec<float> mix{&s.format_mix_factor, 0.0f, 1.0f};
  mix.text = "Mix factor";
  if (ui::numeric_drag_value("Mix factor", mix).changed) reports.display_changed = true;
  ImGui::EndDisabled();
  ImGui::Separator();
  ImGui::BeginDisabled(!view.iris_size);
  if (ui::check_box("Use iris texture", s.use_iris_texture).changed) {
    // The iris raises both flags, which sets it apart from the dirtmap and barrel switches: those
    // only report changed inputs.
    reports.iris_changed = true;
    reports.inputs_changed = true;
  }
  ImGui::EndDisabled();
  ImGui::BeginDisabled(!view.dirtmap_size);
  if (ui::check_box("Use dirtmap texture", s.use_dirtmap_texture).changed)
    reports.inputs_changed = true;
  ImGui::EndDisabled();
  ImGui::BeginDisabled(!view.barrel_size);
  if (ui::check_box("Use barrel texture", s.use_barrel_texture).changed)
    reports.inputs_changed = true;
  ImGui::EndDisabled();
  ImGui::Separator();
  ui::texture_input_row("Format", view.format_size);
  ui::texture_input_row("Iris", view.iris_size);
  ui::texture_input_row("Dirtmap", view.dirtmap_size);
  ui::texture_input_row("Barrel", view.barrel_size);
}

void draw_manual_projection_grid(core::RenderSettings& settings, ChangeReport& report) {
  core::PinHoleModel& m = settings.projection.pinhole_model;
  struct Row {
    const char* label;
    float* field;
    const char* tooltip;
  };
  // Cells fill left to right, so this order puts fx and fy on the first line, px and py on the
  // second.
  const Row rows[] = {
      {"fx:", &m.fx,
       "Manual horizontal projection scale. Higher values make the same screen-space move map to a "
       "smaller 3D shift."},
      {"fy:", &m.fy,
       "Manual vertical projection scale. Higher values make the same screen-space move map to a "
       "smaller 3D shift."},
      {"px:", &m.px,
       "Manual horizontal projection center. Use it to bias the screen-space light conversion left "
       "or right."},
      {"py:", &m.py,
       "Manual vertical projection center. Use it to bias the screen-space light conversion up or "
       "down."},
  };
  // Pushed before BeginTable, which reads the padding when the table starts. The pop sits outside
  // the if so the style stack stays balanced when BeginTable returns false; EndTable may run only
  // when it returned true.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 4));  // 12 x 8 between cells
  if (ImGui::BeginTable("manual_projection_grid", 2, ImGuiTableFlags_SizingStretchSame)) {
    for (const Row& r : rows) {
      ImGui::TableNextColumn();
      const ui::Response response =
          ui::property_row(ui::row(r.label, *r.field, 0.002).label_width(28));
      ui::on_hover_text(response, r.tooltip);
      if (response.changed) report.merge(element_edit_report());
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace zelvik::gui::widgets

/*
 * Draws the render settings panel from top to bottom and gathers what the edits call for in one
 * ChangeReport. Each section writes straight into the settings, the lens elements or the cursor it
 * was given, and passes its edits to `changed`, which picks how much of the preview has to be
 * redone and whether the edit counts as a change to mark. The legacy quality choice is the only
 * state kept between frames: it sits in a mutex-guarded map keyed by ImGui context, is read at the
 * start of `simulation` and is stored again at its end.
 */
#include "gui/widgets/render_settings/render_settings_panel.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <mutex>
#include <unordered_map>

#include "gui/ui/controls.hpp"
#include "gui/ui/fit_text.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/panel_blocks.hpp"
#include "gui/widgets/texture_inputs.hpp"

namespace zelvik::gui::render_settings {
namespace {

using ui::property_row;
using ui::row;

// ---- the quality memory, one per GUI context, dropped with the context -----------------------

std::mutex memory_mutex;
// Callers must hold `memory_mutex` for as long as they use the returned reference or an iterator
// from it.
std::unordered_map<ImGuiContext*, QualityChoiceMemory>& memories() {
  static std::unordered_map<ImGuiContext*, QualityChoiceMemory> map;
  return map;
}

// Runs when the context shuts down. Without the erase, a later context allocated at the same
// address would inherit the old choice, and store_memory would take it for a known one and add no
// hook.
void forget_context(ImGuiContext* context, ImGuiContextHook*) {
  std::lock_guard lock(memory_mutex);
  memories().erase(context);
}

void store_memory(const QualityChoiceMemory& memory) {
  ImGuiContext* context = ImGui::GetCurrentContext();
  std::lock_guard lock(memory_mutex);
  // try_emplace leaves an existing entry untouched and tells through `fresh` whether this is the
  // first store for the context. Only that first store adds the shutdown hook; doing it on each
  // call would pile up one hook per frame.
  auto [it, fresh] = memories().try_emplace(context, memory);
  if (fresh) {
    // A local is enough here, because AddContextHook copies the hook into the context.
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = forget_context;
    ImGui::AddContextHook(context, &hook);
  } else {
    it->second = memory;
  }
}

// ---- small pieces ------------------------------------------------------------------------------

void tooltip(const ui::Response& r, const char* text) {
  ui::on_hover_text(r, text);
}

// Flags are only added, so a later unedited control cannot take back an earlier request. With
// `mark` false the preview is still refreshed, but the edit does not set `mark_changed`; `sync`
// also asks for the sensor elements to be brought in line.
void changed(ChangeReport& report, bool edited, PreviewUpdate level, bool mark = true,
             bool sync = false) {
  if (!edited) return;
  report.mark_changed |= mark;
  report.sync_sensor_elements |= sync;
  report.raise(level);
}

// Edits the three floats in place. NoInputs and NoLabel leave just the colour swatch, so the
// caller prints its own caption and `id` serves only as the ImGui ID and probe name.
bool colour_button(const char* id, std::array<float, 3>& colour) {
  const bool edited = ImGui::ColorEdit3(id, colour.data(),
                                        ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel);
  ui::probe_last_item(id);
  return edited;
}

// A wrap position of 0 wraps the text at the right edge of the window's content area.
void weak_label(const char* text) {
  ImGui::PushTextWrapPos(0.0f);
  ui::probed_weak_text(text);
  ImGui::PopTextWrapPos();
}

void heading(const char* text) {
  ui::heading_label(text);
}

// A combo over an enumeration: edits a copy, reports a change when the value after differs.
template <class E, std::size_t N>
bool enum_combo(const char* label, E& value,
                const std::array<std::pair<E, const char*>, N>& items) {
  // Working on a copy makes picking the entry already in use count as no edit. A value missing
  // from `items` shows an empty preview and is kept until another entry is picked.
  E copy = value;
  const char* shown = "";
  for (const auto& [v, text] : items)
    if (v == copy) shown = text;
  // EndCombo belongs inside the test, since it may only be called when BeginCombo returned true;
  // the entries are submitted, and probed, only while the list is open.
  if (ImGui::BeginCombo(label, shown)) {
    for (const auto& [v, text] : items) {
      if (ImGui::Selectable(text, v == copy)) copy = v;
      ui::probe_last_item(text);
    }
    ImGui::EndCombo();
  }
  ui::probe_last_item(label);
  const bool edited = copy != value;
  value = copy;
  return edited;
}

// The size is taken from the text so that several of these fit on one line; a Selectable without a
// size would take the full width. The caller decides what is selected, as the click is only
// reported.
bool selectable_button(const char* label, bool selected) {
  const bool clicked = ImGui::Selectable(label, selected, 0, ImGui::CalcTextSize(label));
  ui::probe_last_item(label);
  return clicked;
}

// ---- sections ----------------------------------------------------------------------------------

void lighting(ChangeReport& report, core::RenderSettings& s, core::PresetCursorSettings& cursor) {
  ui::section_title("Lighting", ui::PanelIcon::Light);
  ImGui::TextUnformatted("Tint:");
  ImGui::SameLine();
  const bool tint = colour_button("##Tint", s.light.color);
  // IsItemHovered asks about the item submitted last, so this test has to stay directly behind the
  // colour button.
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip(
        "Tint of the incoming light. This colors every traced ghost and flare generated from the "
        "light source.");
  changed(report, tint, PreviewUpdate::Retrace);
  ImGui::Dummy(ImVec2(0, 5));
  // enum_combo writes `s.light_type` at once, so the branch below already draws the controls of
  // the newly picked type in this frame.
  const bool type = enum_combo<core::LightType, 2>(
      "Light Type", s.light_type,
      {{{core::LightType::Light3D, "3D"}, {core::LightType::ScreenSpaceLight, "ScreenSpace"}}});
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip(
        "3D places the light directly in lens space. ScreenSpace pins the light to image "
        "coordinates and converts it back into 3D for tracing.");
  changed(report, type, PreviewUpdate::Retrace);
  ImGui::Dummy(ImVec2(0, 5));

  // Only the controls of the active light type are drawn. The values of the other type are left as
  // they are and come back when the type is switched again.
  if (s.light_type == core::LightType::ScreenSpaceLight) {
    auto r = property_row(row("X:", s.screen_light.x, 0.0002));
    tooltip(r,
            "Horizontal image position of the light. 0 is left, 1 is right, and values outside "
            "that range move the source off-frame.");
    changed(report, r.changed, PreviewUpdate::Retrace);
    ImGui::SameLine();
    r = property_row(row("Y:", s.screen_light.y, 0.0002));
    tooltip(r,
            "Vertical image position of the light. 0 is bottom, 1 is top, matching the OpenFX host "
            "coordinate convention. Values outside that range move the source off-frame.");
    changed(report, r.changed, PreviewUpdate::Retrace);
    // Rows that would be cut at the panel's edge continue on the next line instead.
    ui::same_line_if_fits(ImGui::CalcTextSize("Distance: 00000.00 mm").x +
                          2.0f * ImGui::GetStyle().FramePadding.x);
    r = property_row(row("Distance:", s.screen_light.d, 0.22).suffix(" mm"));
    tooltip(r,
            "Virtual distance in front of the lens used when converting the screen position into a "
            "3D light. Larger values make the source behave farther away.");
    changed(report, r.changed, PreviewUpdate::Retrace);
    weak_label(
        "Use ScreenSpace mode when you want the flare source locked to a spot in the image.");

    ImGui::Separator();
    heading("Cursor");
    ImGui::TextUnformatted("Color:");
    ImGui::SameLine();
    const bool colour = colour_button("##Cursor Color", cursor.color);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip(
          "Color of the on-image cursor that marks the screen-space light position. This is only a "
          "guide overlay.");
    // The cursor is an overlay on the view, so its colour, scale and visibility ask for a Redraw
    // rather than the Retrace that moving the light needs. They still count as changes to mark.
    changed(report, colour, PreviewUpdate::Redraw);
    ImGui::SameLine();
    r = property_row(row("Scale:", cursor.scale, 0.002).range(0.1, 10).decimals(2));
    tooltip(r,
            "Size of the screen-space light cursor overlay. It does not change the traced flare.");
    changed(report, r.changed, PreviewUpdate::Redraw);
    // Estimates the width of the switch, a gap and the label. With a frame height of 20 and a
    // spacing of 8 that is 34 + 8 plus the text width; if the line has less left, the switch goes
    // to the next one.
    ui::same_line_if_fits(1.7f * ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.x +
                          ImGui::CalcTextSize("Render Cursor").x);
    r = ui::toggle_switch("Render Cursor", cursor.render);
    tooltip(r,
            "Shows or hides the light-position cursor in the flare view. It is not rendered into "
            "the flare simulation.");
    changed(report, r.changed, PreviewUpdate::Redraw);

    ImGui::Separator();
    heading("Projection");
    r = ui::toggle_switch("Auto Find Pinhole Parameters",
                          s.projection.auto_find_pinhole_parameters);
    tooltip(r,
            "Automatically estimates the lens projection used to turn screen-space X/Y into a "
            "traced 3D light position.");
    changed(report, r.changed, PreviewUpdate::Retrace);
    // Read after the switch, so the note and the greyed-out grid follow a click in the same frame.
    const bool automatic = s.projection.auto_find_pinhole_parameters;
    if (automatic)
      weak_label(
          "Auto projection follows the current lens; manual values are used only when auto is off "
          "or cannot solve.");
    ImGui::BeginDisabled(automatic);
    // The grid records its edits in `report` itself, which is why no `changed` call follows. It is
    // drawn in automatic mode too, so the manual values stay visible while they are disabled.
    widgets::draw_manual_projection_grid(s, report);
    ImGui::EndDisabled();
  } else {
    heading("3D Position");
    struct Row {
      const char* label;
      float* value;
      const char* tip;
    };
    // The rows point into `s`, so the drag below edits the light position directly and nothing has
    // to be copied back.
    const Row rows[] = {
        {"Light X Pos:", &s.light_3d.x,
         "Moves the physical light left or right in lens space. Dragging the flare view in 3D mode "
         "edits X and Y directly."},
        {"Light Y Pos:", &s.light_3d.y, "Moves the physical light up or down in lens space."},
        {"Light Z Pos:", &s.light_3d.z,
         "Depth of the physical light along the optical axis. More negative values place it "
         "farther in front of the lens."},
    };
    // The loop variable cannot be called `row`: that would hide the function of that name, which
    // the next line calls.
    for (const auto& rw : rows) {
      auto r = property_row(row(rw.label, *rw.value, 0.2).suffix(" mm"));
      tooltip(r, rw.tip);
      changed(report, r.changed, PreviewUpdate::Retrace);
    }
    weak_label(
        "Use 3D mode when you want the light to behave like a real source in front of the lens.");
  }
}

void sensor(ChangeReport& report, core::RenderSettings& s) {
  ui::section_title("Sensor", ui::PanelIcon::Sensor);
  auto& w = s.sensor_window;
  // Every edit in this section goes through here, because a change to the sensor window has to
  // retrace and also set `sync_sensor_elements`. A control that called `changed` with its defaults
  // would leave out the sync.
  auto edit = [&](const ui::Response& r, const char* tip) {
    tooltip(r, tip);
    changed(report, r.changed, PreviewUpdate::Retrace, true, true);
  };
  edit(property_row(row("Sensor Width:", w.width_mm, 0.02).range(0.1, 10000).suffix(" mm")),
       "Physical width of the sensor window in millimeters. Wider values see more of the lens "
       "projection; narrower values feel more cropped-in.");
  edit(property_row(row("Format Width (px):", w.format_width_px, 0.2).range(1, 32768).decimals(0)),
       "Output width in pixels. Together with Format Height, this sets the image aspect and the "
       "sensor's derived physical height.");
  edit(
      property_row(row("Format Height (px):", w.format_height_px, 0.2).range(1, 32768).decimals(0)),
      "Output height in pixels. Changing this also changes the physical sensor height because "
      "height is derived from the format aspect ratio.");
  // The setting is a fraction from 0 to 1, and the range applies to that fraction, not to the
  // percentage. Only the text is converted, so formatter and parser have to agree, or typing back
  // the shown text would change the value.
  auto percent = [](float& v, const char* label) {
    return property_row(
        row(label, v, 0.0002)
            .range(0, 1)
            .formatter([](double x) { return ui::percent_text(x); })
            .parser([](std::string_view t) { return ui::parse_percent_fraction(t); }));
  };
  edit(percent(w.crop_x, "Crop X:"),
       "Horizontally crops the physical sensor window before tracing and rendering. Use it to "
       "narrow or widen the captured view without changing the output pixel size.");
  // Keeps the offset on the line of the crop for the same axis.
  ImGui::SameLine();
  edit(property_row(row("Offset X:", w.offset_x_mm, 0.02).suffix(" mm")),
       "Moves the cropped sensor window left or right in lens space. Useful for off-center framing "
       "and matching a shifted capture area.");
  edit(percent(w.crop_y, "Crop Y:"),
       "Vertically crops the physical sensor window before tracing and rendering. Pair it with "
       "Crop X to reshape the capture area.");
  ImGui::SameLine();
  edit(property_row(row("Offset Y:", w.offset_y_mm, 0.02).suffix(" mm")),
       "Moves the cropped sensor window up or down in lens space. This shifts what part of the "
       "lens projection lands in frame.");
  weak_label(
      "Crop X/Y can help emulate anamorphic squeeze or desqueeze by reshaping the sensor window.");
}

void aperture(ChangeReport& report, std::span<core::Element> elements) {
  ui::section_title("Aperture", ui::PanelIcon::Aperture);
  // get_if gives null for an element of another kind, so `iris` ends up null unless the loop
  // breaks at a match. Only the first iris in the list is edited; later ones are not shown.
  core::Iris* iris = nullptr;
  for (auto& e : elements)
    if ((iris = std::get_if<core::Iris>(&e.kind))) break;
  // Has to come before the rows below, which all dereference `iris`.
  if (!iris) {
    ui::probed_text("No aperture.");
    return;
  }
  auto r = ui::fine_property_row(
      row("Radius:", iris->default_opening_radius_mm, 0.02).range(0.01, 1e10).suffix(" mm"));
  changed(report, r.changed, PreviewUpdate::Retrace);
  // This spec and the two after it hold a pointer to the iris member, so dragging changes the lens
  // element itself rather than anything in the render settings.
  ui::NumericDragSpec<std::uint32_t> blades{
      &iris->blade_count, 3, 32, 0.1, {}, "Blade Count", true, true, ui::SliderClamping::Always};
  changed(report, ui::numeric_drag_value("Blade Count", blades).changed, PreviewUpdate::Retrace);
  ui::NumericDragSpec<double> roundness{
      &iris->roundness, 0.0, 1.0, 0.01, {}, "Roundness", false, true, ui::SliderClamping::Always};
  changed(report, ui::numeric_drag_value("Roundness", roundness).changed, PreviewUpdate::Retrace);
  ui::NumericDragSpec<double> rotation{
      &iris->rotation,           -360.0, 360.0, 0.1, " deg", "Rotation", false, true,
      ui::SliderClamping::Always};
  changed(report, ui::numeric_drag_value("Rotation", rotation).changed, PreviewUpdate::Retrace);
}

void image_and_color(ChangeReport& report, core::RenderSettings& s) {
  ui::section_title("Image & Color", ui::PanelIcon::Image);
  ImGui::Dummy(ImVec2(0, 5));
  // The list function returns nothing, so a change is found by comparing this copy with the
  // setting after the combo has been drawn.
  core::WorkingColorSpace space = s.working_color_space;
  if (ImGui::BeginCombo("Working Color Space", working_color_space_text(space))) {
    draw_working_color_space_combo(space);
    ImGui::EndCombo();
  }
  ui::probe_last_item("Working Color Space");
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("Scene-linear RGB space used for spectral conversion.");
  // The comparison must stay ahead of the assignment below; once the copy is stored, the two are
  // equal and the edit would go unreported.
  changed(report, space != s.working_color_space, PreviewUpdate::Retrace);
  s.working_color_space = space;
  ImGui::Dummy(ImVec2(0, 5));
  auto& im = s.image;
  // Exposure and highlight limit ask for the PostProcess level and the two filters below for
  // Redraw, so none of them requests a Retrace as the working colour space does.
  changed(
      report,
      property_row(row("Flare Exposure:", im.exposure, 0.02).range(0, 1e10).decimals(3)).changed,
      PreviewUpdate::PostProcess);
  changed(report, ui::check_box("Enable Highlight Limit", im.highlight_limit_enabled).changed,
          PreviewUpdate::PostProcess);
  // The check box has already been drawn, so a click unlocks the limit in this same frame.
  // Disabling greys the row out but keeps its value.
  ImGui::BeginDisabled(!im.highlight_limit_enabled);
  changed(
      report,
      property_row(row("Highlight Limit:", im.clamping, 0.1).range(0, 1e10).decimals(3)).changed,
      PreviewUpdate::PostProcess);
  ImGui::EndDisabled();
  ImGui::Separator();
  changed(report, ui::check_box("Dark Pixel Filter", im.dark_pixel_filter_enabled).changed,
          PreviewUpdate::Redraw);
  ImGui::BeginDisabled(!im.dark_pixel_filter_enabled);
  ui::NumericDragSpec<float> dark{
      &im.dark_pixel_filter_strength, 0.0f, 1.0f, 0.02, {}, "Strength", false, true,
      ui::SliderClamping::Always};
  // ImGui hides what follows `##` but uses it for the ID. Both filters have a row named
  // "Strength", and without the suffixes the two would share an ID in this window.
  changed(report, ui::numeric_drag_value("Strength##dark", dark).changed, PreviewUpdate::Redraw);
  ImGui::EndDisabled();
  ImGui::Separator();
  changed(report, ui::check_box("Diffraction Filter", im.diffraction_filter).changed,
          PreviewUpdate::Redraw);
  ImGui::BeginDisabled(!im.diffraction_filter);
  ui::NumericDragSpec<float> diffraction{
      &im.diffraction_filter_strength, 0.0f, 1.0f, 0.01, {}, "Strength", false, true,
      ui::SliderClamping::Always};
  changed(report, ui::numeric_drag_value("Strength##diffraction", diffraction).changed,
          PreviewUpdate::Redraw);
  ImGui::EndDisabled();
}

// Starts a table row, puts the label in its first column and leaves the cursor in the second, so
// the control submitted next lands beside its label. Must be called between BeginTable and
// EndTable.
void label_cell(const char* text) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted(text);
  ImGui::TableNextColumn();
}

void standard_engine(ChangeReport& report, core::RenderSettings& s) {
  auto& st = s.rendering.standard;
  ImGui::TextUnformatted("Edge Refinement:");
  // Both buttons work on this local copy, which is compared with the setting before being stored.
  // Clicking "Preview" clears it before "Final" is drawn, so "Final" already appears unselected in
  // that frame.
  bool refine = st.additional_refinement;
  // The group turns both buttons into one item, so the hover test after EndGroup covers the pair
  // and the space between them.
  ImGui::BeginGroup();
  if (selectable_button("Preview", !refine)) refine = false;
  ImGui::SameLine();
  if (selectable_button("Final", refine)) refine = true;
  ImGui::EndGroup();
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip(
        "Final enables additional refinement around ghost edges for smoother outlines. It can "
        "improve difficult shapes at the cost of GPU performance and memory.");
  // Passes `mark` as false, as the interpolation, quality and batch rows below do: these edits
  // refresh the preview without setting `mark_changed`. The wavelength row keeps the default and
  // does set it.
  changed(report, refine != st.additional_refinement, PreviewUpdate::Redraw, false);
  st.additional_refinement = refine;
  if (refine) {
    ImGui::TextColored(ImVec4(1.0f, 180 / 255.0f, 64 / 255.0f, 1.0f),
                       "Final refinement selected. This will make the render slower.");
    ui::probe_last_item("Final refinement selected. This will make the render slower.");
  }
  ImGui::Dummy(ImVec2(0, 4));
  // The table's edits are collected separately and merged into `report` once the table is closed.
  ChangeReport grid;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 3));
  if (ImGui::BeginTable("##standard_engine_grid", 2)) {
    label_cell("Wavelength Count:");
    // The legacy section edits this same count. If High was chosen there with 8 wavelengths and
    // this row sets 9, the values no longer match a preset, and decide_quality shows Custom the
    // next time that section is drawn.
    ui::NumericDragSpec<std::uint64_t> wl{
        &s.simulation.wavelength_count, 5, 10, 0.1, {}, {}, true, true, ui::SliderClamping::Never};
    auto r = ui::numeric_drag_value("Wavelength Count##standard", wl);
    tooltip(r,
            "Number of evenly spaced wavelengths sampled across the visible spectrum. This is "
            "shared with the Legacy renderer.");
    changed(grid, r.changed, PreviewUpdate::Retrace);
    label_cell("Spectral Interpolation Steps:");
    ui::NumericDragSpec<std::uint32_t> steps{
        &st.spectral_interpolation_steps, 1, 10, 0.1, {}, {}, true, false,
        ui::SliderClamping::Never};
    // The `##standard` suffix keeps the ID apart from the legacy row with the same visible name,
    // which edits a different setting.
    r = ui::numeric_drag_value("Spectral Interpolation Steps##standard", steps);
    tooltip(r,
            "Adds intermediate spectrum samples between wavelengths to make color transitions "
            "smoother.");
    changed(grid, r.changed, PreviewUpdate::Redraw, false);
    label_cell("Quality:");
    ui::NumericDragSpec<std::uint32_t> quality{
        &st.quality, 0, 100, std::nullopt, "%", {}, false, true, ui::SliderClamping::Always};
    r = ui::numeric_drag_value("Quality##standard", quality);
    tooltip(r,
            "Controls ray density. Higher quality adds detail and may take longer to render. "
            "Combine with additional refinement to get a good balance.");
    changed(grid, r.changed, PreviewUpdate::Redraw, false);
    label_cell("Batch Size:");
    ui::NumericDragSpec<std::uint32_t> batch{
        &st.ghost_batch_size, 1, 128, std::nullopt, {}, {}, true, true, ui::SliderClamping::Never};
    r = ui::numeric_drag_value("Batch Size##standard", batch);
    tooltip(
        r,
        "How many ghosts the GPU works on at once. Larger batches can render faster, while smaller "
        "batches use less temporary GPU memory and can be more reliable on modest graphics cards.");
    changed(grid, r.changed, PreviewUpdate::Redraw, false);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  report.merge(grid);
}

void simulation(ChangeReport& report, core::RenderSettings& s) {
  ui::section_title("Simulation", ui::PanelIcon::Simulation);
  // The choice is worked out again each frame, since the settings may have been changed elsewhere
  // since the last store, for instance by the wavelength row of the standard engine.
  const QualityDecision decided = decide_quality(quality_choice_memory(), s);
  const QualityChoice shown = decided.shown;
  QualityValues custom = decided.custom;
  // Taken before the buttons can write a preset, so it still holds the artist's own values when
  // Custom is left.
  const QualityValues at_start = current_quality(s);
  ImGui::TextUnformatted("Quality:");
  ImGui::SameLine(0, 4);
  // `chosen` follows the clicks while `shown` keeps the state at the start of the frame; the
  // difference between them is what triggers a write below.
  QualityChoice chosen = shown;
  for (QualityChoice c : {QualityChoice::Low, QualityChoice::Medium, QualityChoice::High,
                          QualityChoice::Ultra, QualityChoice::Custom}) {
    if (c != QualityChoice::Low) ImGui::SameLine();
    if (selectable_button(quality_choice_text(c), chosen == c)) chosen = c;
  }
  ImGui::Separator();
  if (chosen != shown) {
    // Leaving Custom saves its values first. Going from Custom with 7 wavelengths to High keeps
    // the 7 in `custom` and writes 8 with the rest of that preset; a later click on Custom writes
    // the 7 back.
    if (shown == QualityChoice::Custom) custom = at_start;
    write_quality(s, chosen == QualityChoice::Custom ? custom : preset_values(chosen));
    changed(report, true, PreviewUpdate::Retrace);
  }
  // Uses the choice after the click, so picking Custom unlocks the controls at once. Under a
  // preset they stay visible but disabled, showing the values it has set.
  const bool is_custom = chosen == QualityChoice::Custom;
  if (!is_custom) {
    ImGui::Dummy(ImVec2(0, 4));
    ui::probed_text("Choose Custom to fine-tune the simulation settings manually.");
  }
  ImGui::BeginDisabled(!is_custom);
  ImGui::TextUnformatted("Wavelength Count:");
  ImGui::SameLine();
  ui::NumericDragSpec<std::uint64_t> wl{
      &s.simulation.wavelength_count, 5, 10, 0.1, {}, {}, true, true, ui::SliderClamping::Never};
  auto r = ui::numeric_drag_value("Wavelength Count##legacy", wl);
  tooltip(r,
          "Number of evenly spaced wavelengths sampled across the visible spectrum. More "
          "wavelengths improve spectral accuracy. 5–9 are typically sufficient for low-dispersion "
          "lenses, while 12+ are recommended for high-dispersion lenses.");
  changed(report, r.changed, PreviewUpdate::Retrace);
  ImGui::TextUnformatted("Spectral Interpolation Steps:");
  ImGui::SameLine();
  // This row edits `instance_count`, while the row of the same name in the standard engine edits
  // `spectral_interpolation_steps`. Only this one is part of the quality presets and sets
  // `mark_changed`.
  ui::NumericDragSpec<std::uint64_t> inst{
      &s.simulation.instance_count, 1, 10, 0.1, {}, {}, true, false, ui::SliderClamping::Never};
  r = ui::numeric_drag_value("Spectral Interpolation Steps##legacy", inst);
  tooltip(
      r,
      "Renders interpolated wavelengths between the primary samples to smooth the spectrum with "
      "minimal performance overhead. Higher values are recommended when using fewer wavelengths.");
  changed(report, r.changed, PreviewUpdate::Redraw);
  auto& q = s.rendering.legacy.quality;
  r = property_row(row("Min Detail Size:", q.smallest_detail_size, 0.02)
                       .range(0, 1e10)
                       .decimals(1)
                       .suffix(" Pixels"));
  tooltip(r,
          "Smallest on-screen ghost detail, in pixels, that the renderer will refine. This value "
          "can go below 1 pixel");
  changed(report, r.changed, PreviewUpdate::Retrace);
  r = property_row(row("Refinement Steps:", q.refinement_steps, 0.016).range(0, 5).decimals(0));
  tooltip(r,
          "Additional adaptive refinement passes for ghosts that require more detail. Increasing "
          "this value can significantly improve difficult cases, but at a substantial performance "
          "cost. 2–3 passes are suitable for most scenes, while 4–5 should only be used for "
          "particularly challenging scenes.");
  changed(report, r.changed, PreviewUpdate::Retrace);
  r = property_row(row("Sampling Density:", q.sampling_density, 0.02).range(1, 500).decimals(0));
  tooltip(r,
          "Initial ray count density. Render cost scales quadratically with this value. Normal "
          "values span from 5 to 50 and more in special cases.");
  changed(report, r.changed, PreviewUpdate::Retrace);
  ImGui::EndDisabled();
  // Placed after the controls to pick up this frame's edits. It is limited to Custom because under
  // a preset it would replace the saved custom values with the preset's.
  if (is_custom) custom = current_quality(s);
  // Stored whenever this section is drawn, edited or not, so the next frame's decide_quality
  // starts from the choice made here.
  store_memory({custom, chosen});
}

void render_engine(ChangeReport& report, core::RenderSettings& s) {
  ui::section_title("Render Engine", ui::PanelIcon::Simulation);
  // A copy, so that the switch can be detected below by comparing it with the stored engine.
  core::RenderEngine engine = s.rendering.engine;
  // Grouping the buttons lets the row have a hover text of its own, tested after EndGroup, besides
  // the text of each button.
  ImGui::BeginGroup();
  if (selectable_button("STANDARD", engine == core::RenderEngine::Standard))
    engine = core::RenderEngine::Standard;
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("The primary GPU renderer. Its render settings are stored with this preset.");
  ImGui::SameLine();
  if (selectable_button("LEGACY", engine == core::RenderEngine::Legacy))
    engine = core::RenderEngine::Legacy;
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("The previous hybrid tracer and renderer, retained for its distinct look.");
  ImGui::EndGroup();
  // The row's own hover text, under a button's when one is hovered too.
  ui::Response row;
  // Only the hover flag is filled in, as the group is a plain ImGui item with no Response of its
  // own to hand to `tooltip`.
  row.hovered = ImGui::IsItemHovered();
  tooltip(row, "Choose the engine used to render the preview.");
  // Switching engines asks for a Retrace but, with `mark` false, does not set `mark_changed`.
  changed(report, engine != s.rendering.engine, PreviewUpdate::Retrace, false);
  s.rendering.engine = engine;
  // Tests the new choice, so the matching controls appear in the frame of the click. With the
  // standard engine active `simulation` does not run, and the remembered quality choice stays as
  // it was last stored.
  if (engine == core::RenderEngine::Standard) {
    standard_engine(report, s);
  } else {
    ImGui::Separator();
    simulation(report, s);
  }
}

}  // namespace

// A value outside the listed cases gives an empty string, so callers can pass the result to ImGui
// without a null check.
const char* working_color_space_text(core::WorkingColorSpace space) {
  switch (space) {
    case core::WorkingColorSpace::LinearRec709:
      return "Linear Rec.709";
    case core::WorkingColorSpace::LinearRec2020:
      return "Linear Rec.2020";
    case core::WorkingColorSpace::LinearP3D65:
      return "Linear P3-D65";
    case core::WorkingColorSpace::AcesCg:
      return "ACEScg";
  }
  return "";
}

// Draws only the entries, so the caller has to have an open combo around it. A pick is written
// straight to `space`; a caller that needs to know about a change compares the value before and
// after.
void draw_working_color_space_combo(core::WorkingColorSpace& space) {
  for (auto v : {core::WorkingColorSpace::AcesCg, core::WorkingColorSpace::LinearRec2020,
                 core::WorkingColorSpace::LinearP3D65, core::WorkingColorSpace::LinearRec709}) {
    const char* text = working_color_space_text(v);
    if (ImGui::Selectable(text, space == v)) space = v;
    ui::probe_last_item(text);
  }
}

// Returns a copy made under the lock, so the caller holds nothing that points into the map. The
// result is empty until the legacy section has been drawn once in the current context, which
// decide_quality handles as having no memory.
std::optional<QualityChoiceMemory> quality_choice_memory() {
  std::lock_guard lock(memory_mutex);
  const auto it = memories().find(ImGui::GetCurrentContext());
  if (it == memories().end()) return std::nullopt;
  return it->second;
}

// The sections appear in the order of these calls and add to the same report. `elements` is used
// by the aperture section alone and `cursor` by lighting alone; the others edit only `settings`.
ChangeReport render_settings_panel(core::RenderSettings& settings,
                                   std::span<core::Element> elements,
                                   core::PresetCursorSettings& cursor) {
  ChangeReport report;
  ui::panel_title("Render Settings");
  ImGui::Separator();
  lighting(report, settings, cursor);
  ImGui::Separator();
  sensor(report, settings);
  ImGui::Separator();
  aperture(report, elements);
  ImGui::Separator();
  image_and_color(report, settings);
  ImGui::Separator();
  render_engine(report, settings);
  return report;
}

}  // namespace zelvik::gui::render_settings

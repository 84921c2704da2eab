/*
 * Draws the two floating dialogs that edit the glow and starburst settings in place, and turns a
 * frame's edits and button presses into a ChangeReport. glow_window and starburst_window hand
 * their window state, settings group and body function to settings_window, which runs the body
 * between Begin and End and then passes the collected flags to PostProcessWindow::finish_frame.
 * The bodies only raise flags and write values; undoing an edit relies on the backup that
 * PostProcessWindow::open took, so a window draws nothing until open has been called.
 */
#include "gui/widgets/render_settings/post_process_windows.hpp"

#include <imgui.h>

#include "gui/ui/controls.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/panel_blocks.hpp"

namespace zelvik::gui::render_settings {
namespace {

using ui::property_row;
using ui::row;

// A two-column grid (12 x 8 points apart); `cells` are drawn two to a row.
template <class F>
void grid(const char* id, F&& cells) {
  // Cell padding applies on both sides of a cell, so 6 x 4 leaves 12 x 8 between neighbours. The
  // push and pop sit outside the BeginTable test to stay balanced when the table is skipped, while
  // EndTable may only follow a BeginTable that returned true.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 4));
  if (ImGui::BeginTable(id, 2)) {
    cells();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void cell() {
  ImGui::TableNextColumn();
}

}  // namespace

// A flag is raised on a click and left alone otherwise, so the caller has to start both at false
// for the frame.
void apply_cancel_buttons(bool& apply, bool& cancel) {
  if (ui::probed_button("Apply")) apply = true;
  ImGui::SameLine();
  if (ui::probed_button("Cancel")) cancel = true;
}

void draw_glow_settings(bool& changed, core::RenderSettings& settings, bool& apply, bool& cancel) {
  auto& g = settings.glow;
  // `|=` evaluates its right side even when `changed` is already true. A short-circuiting `||`
  // would stop drawing the controls that follow an edited one.
  changed |= ui::toggle_switch("Enabled", g.enabled).changed;
  ImGui::Separator();
  ui::section_header("Glow", ui::PanelIcon::Glow);
  grid("##glow_grid", [&] {
    cell();
    changed |= property_row(row("Scale:", g.placement.scale, 0.002).range(0, 100)).changed;
    cell();
    // The ranges of Aspect and Response start at 0.01, which leaves zero out, while Scale and
    // Brightness may go down to 0.
    changed |= property_row(row("Aspect:", g.placement.aspect, 0.002).range(0.01f, 100)).changed;
    cell();
    changed |= property_row(row("Brightness:", g.brightness, 0.002).range(0, 100)).changed;
    cell();
    changed |= property_row(row("Response:", g.gamma, 0.002).range(0.01f, 10)).changed;
  });
  ImGui::Dummy(ImVec2(0, 8));
  apply_cancel_buttons(apply, cancel);
}

void draw_starburst_settings(bool& changed, core::RenderSettings& settings, bool& apply,
                             bool& cancel) {
  auto& s = settings.starburst;
  changed |= ui::toggle_switch("Enabled", s.enabled).changed;
  ImGui::SameLine(0, 10);
  ImGui::TextUnformatted("Resolution:");
  // `text` serves as both the label and the probe name, and `value` is what lands in `fft_size`. A
  // size without a colour keeps the current text colour; 4k is drawn in orange and 8k in red.
  struct Size {
    const char* text;
    std::uint32_t value;
    std::optional<ImVec4> colour;
  };
  const Size sizes[] = {{"1k", 1024, std::nullopt},
                        {"2k", 2048, std::nullopt},
                        {"4k", 4096, ImVec4(1.0f, 160 / 255.0f, 64 / 255.0f, 1.0f)},
                        {"8k", 8192, ImVec4(1.0f, 88 / 255.0f, 88 / 255.0f, 1.0f)}};
  for (const auto& size : sizes) {
    ImGui::SameLine();
    // The pop below has to repeat this same test, or the style stack goes out of balance for the
    // uncoloured sizes.
    if (size.colour) ImGui::PushStyleColor(ImGuiCol_Text, *size.colour);
    // The explicit size keeps the item as narrow as its text. By default a Selectable fills the
    // remaining width, which would leave no room for the next size on the line.
    const bool clicked =
        ImGui::Selectable(size.text, s.fft_size == size.value, 0, ImGui::CalcTextSize(size.text));
    if (size.colour) ImGui::PopStyleColor();
    ui::probe_last_item(size.text);
    // Clicking the size in use reports nothing: with `fft_size` at 2048, "2k" leaves `changed` as
    // it was, while "4k" stores 4096 and raises it.
    if (clicked && s.fft_size != size.value) {
      s.fft_size = size.value;
      changed = true;
    }
  }

  ImGui::Separator();
  ui::section_header("Aperture", ui::PanelIcon::StarburstAperture);
  auto& a = s.aperture;
  grid("##starburst_aperture", [&] {
    cell();
    changed |= property_row(row("Radius:", a.radius, 0.002).range(0, 10)).changed;
    cell();
    changed |= ui::check_box("Use Lens Aperture", a.use_lens_system_aperture).changed;
    // Read after the check box, so a click greys out the blade count, rotation and roundness in
    // the same frame. Radius is not tied to it and stays editable.
    const bool from_lens = a.use_lens_system_aperture;
    cell();
    ImGui::BeginDisabled(from_lens);
    changed |=
        property_row(row("Blade Count:", a.blade_count, 0.2).range(3, 32).decimals(0)).changed;
    ImGui::EndDisabled();
    cell();
    ImGui::BeginDisabled(from_lens);
    changed |= property_row(row("Rotation:", a.rotation_deg, 0.05).suffix(" deg")).changed;
    ImGui::EndDisabled();
    cell();
    ImGui::BeginDisabled(from_lens);
    changed |= property_row(row("Roundness:", a.roundness, 0.002).range(0, 1)).changed;
    ImGui::EndDisabled();
  });

  ImGui::Separator();
  ui::section_header("Imperfections", ui::PanelIcon::StarburstImperfections);
  auto& im = s.imperfections;
  grid("##starburst_imperfections", [&] {
    cell();
    changed |= property_row(row("Strength:", im.strength, 0.002).range(0, 1)).changed;
    cell();
    changed |= property_row(row("Octaves:", im.density, 0.002).range(1, 8)).changed;
    cell();
    changed |= property_row(row("Scale:", im.scale, 0.002).range(0, 100)).changed;
    cell();
    // The top of the range is the largest unsigned 32-bit number, and seeds are shown as whole
    // numbers.
    changed |= property_row(row("Seed:", im.seed, 0.2).range(0, 4294967295.0).decimals(0)).changed;
    cell();
    changed |= property_row(row("Rotation:", im.rotation_deg, 0.05).suffix(" deg")).changed;
  });

  ImGui::Separator();
  ui::section_header("Zoom Blur", ui::PanelIcon::StarburstBlur);
  grid("##starburst_blur", [&] {
    cell();
    changed |= property_row(row("Strength:", s.blur.strength, 0.002).range(0, 0.8f)).changed;
  });

  ImGui::Separator();
  ui::section_header("Placement", ui::PanelIcon::StarburstPlacement);
  auto& p = s.placement;
  grid("##starburst_placement", [&] {
    cell();
    changed |= property_row(row("Center X:", p.center_x, 0.0002).range(-10, 10)).changed;
    cell();
    changed |= property_row(row("Center Y:", p.center_y, 0.0002).range(-10, 10)).changed;
    cell();
    changed |= property_row(row("Scale:", p.scale, 0.002).range(0, 100)).changed;
    cell();
    changed |= property_row(row("Aspect:", p.aspect, 0.002).range(0.01f, 100)).changed;
  });
  ui::probed_weak_text("Higher scale values can cause artifacts due to pixelation.");

  ImGui::Separator();
  ui::section_header("Image", ui::PanelIcon::StarburstTone);
  grid("##starburst_tone", [&] {
    cell();
    changed |= property_row(row("Brightness:", s.brightness, 0.002).range(0, 100)).changed;
    cell();
    changed |= property_row(row("Response:", s.gamma, 0.002).range(0.01f, 10)).changed;
    cell();
    changed |= property_row(row("Fade:", s.fade, 0.002).range(0, 20)).changed;
    cell();
    changed |= property_row(row("Highlight Limit:", s.clamping, 0.02).range(0, 1000)).changed;
    cell();
    changed |=
        property_row(row("Chromatic:", s.chromatic_aberration, 0.0002).range(-10, 10)).changed;
  });
  ImGui::Dummy(ImVec2(0, 8));
  apply_cancel_buttons(apply, cancel);
}

namespace {

// `group` must be the member of `settings` that `body` edits: the body writes through `settings`,
// but the backup is restored into `group`. Sharing `T` between `window` and `group` makes the
// compiler reject a glow window paired with the starburst group.
template <class T, class Body>
ChangeReport settings_window(const char* title, float width, PostProcessWindow<T>& window, T& group,
                             core::RenderSettings& settings, Body body) {
  if (!window.is_open()) return {};
  bool open = true, changed = false, apply = false, cancel = false;
  // A height of 0 lets the window fit its content, while the width is set again each frame.
  ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
  // Begin clears `open` when the close box is clicked, and returns false when the content is not
  // visible. The body is then skipped with its flags still false, but End is required either way.
  if (ImGui::Begin(title, &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize))
    body(changed, settings, apply, cancel);
  ImGui::End();
  // Called even when the body was skipped, so that the close box still takes effect.
  return window.finish_frame(group, changed, apply, cancel, !open);
}

}  // namespace

ChangeReport glow_window(PostProcessWindow<core::GlowSettings>& window,
                         core::RenderSettings& settings) {
  return settings_window("Glow Settings", 300, window, settings.glow, settings, draw_glow_settings);
}

ChangeReport starburst_window(PostProcessWindow<core::StarburstSettings>& window,
                              core::RenderSettings& settings) {
  return settings_window("Starburst Settings", 360, window, settings.starburst, settings,
                         draw_starburst_settings);
}

}  // namespace zelvik::gui::render_settings

/*
 * Lays out the lens view for one frame and collects what the GPU side needs to render it.
 * draw_lens_view places the composited picture, covers it with an invisible button for clicks and
 * drags, fills the callback, then draws the overlays on top. The callback carries the camera as it
 * stood before this frame's input, so button presses and drags show from the next frame on. The
 * overlays edit the caller's LensViewState and RayVizSettings directly.
 */
#include "gui/widgets/lens/view.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "gui/ui/controls.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/widgets/lens/preparation.hpp"

namespace zelvik::gui::lens {
namespace {

// The ray controls' column: the spectrum, the wavelength and the two switches.
constexpr float kRayStripWidth = 190.0f;

bool overlay_button(const char* label, float width) {
  const bool clicked = ImGui::Button(label, ImVec2(width, 0));
  ui::probe_last_item(label);
  return clicked;
}

// An overlay's size: its maximum, limited to the view; false when nothing of it is left.
bool overlay_size(ImVec2 view_min, ImVec2 view_max, ImVec2 max_size, ImVec2& size) {
  // A view of 100 x 300 with a maximum of 130 x 130 gives 100 x 130.
  const ImVec2 view_size(view_max.x - view_min.x, view_max.y - view_min.y);
  size = ImVec2(std::min(max_size.x, view_size.x), std::min(max_size.y, view_size.y));
  return size.x > 0 && size.y > 0;
}

// A child region whose outer corner sits 5 points in from the view's corner.
bool begin_overlay(const char* id, ImVec2 view_min, ImVec2 view_max, ImVec2 max_size, bool right,
                   bool bottom, ImVec2& size) {
  // On false no child was begun, so callers may call EndChild only after true. The size is handed
  // back because the camera buttons are placed from its far edges.
  if (!overlay_size(view_min, view_max, max_size, size)) return false;
  const float x = right ? view_max.x - 5.0f - size.x : view_min.x + 5.0f;
  const float y = bottom ? view_max.y - 5.0f - size.y : view_min.y + 5.0f;
  ImGui::SetCursorScreenPos(ImVec2(x, y));
  ImGui::BeginChild(id, size, false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_NoScrollWithMouse);
  return true;
}

// Scales all four bytes, alpha included, rounding to nearest: at factor 0.55 a channel of 200
// becomes 110 and an alpha of 255 becomes 140.
ImU32 scaled(ImU32 colour, float factor) {
  ImU32 out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const float c = static_cast<float>((colour >> shift) & 0xFF) * factor + 0.5f;
    out |= static_cast<ImU32>(std::clamp(static_cast<int>(c), 0, 255)) << shift;
  }
  return out;
}

ImU32 wavelength_tint(const std::array<float, 3>& weights) {
  int c[3];
  for (int i = 0; i < 3; ++i) {
    // Gamma-encodes a linear weight with an exponent of about 1 / 2.2, so 0.5 becomes 186. The
    // clamp comes first because pow of a negative base would give NaN.
    const float v = std::pow(std::clamp(weights[i], 0.0f, 1.0f), 0.45454544f) * 255.0f;
    c[i] = std::clamp(static_cast<int>(std::round(v)), 0, 255);
  }
  return IM_COL32(c[0], c[1], c[2], 255);
}

// Every BeginDisabled needs its EndDisabled, whether or not the switch is enabled. A change is
// reported only for an enabled switch.
bool toggle(const char* label, bool& value, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool changed = ui::toggle_switch(label, value).changed;
  ImGui::EndDisabled();
  return changed && enabled;
}

}  // namespace

// The explicit text sizes matter: a Selectable without one fills the rest of the row and would
// leave no room for the second label.
void ray_spectrum_combo(RayVizSpectrum& spectrum) {
  // Two selectable labels side by side, each as wide as its text.
  if (ImGui::Selectable("RGB", spectrum == RayVizSpectrum::Rgb, 0, ImGui::CalcTextSize("RGB")))
    spectrum = RayVizSpectrum::Rgb;
  ui::probe_last_item("RGB");
  ImGui::SameLine();
  if (ImGui::Selectable("Laser", spectrum == RayVizSpectrum::Laser, 0,
                        ImGui::CalcTextSize("Laser")))
    spectrum = RayVizSpectrum::Laser;
  ui::probe_last_item("Laser");
}

void draw_gpu_preparation_notice(bool failed) {
  const char* text = failed ? preparation_failed_notice : preparing_notice;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size = ImGui::CalcTextSize(text);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Centres the text; the lower limit of 0 keeps its start inside the region when the text is
  // larger than the space.
  ImGui::SetCursorScreenPos(ImVec2(at.x + std::max(0.0f, (avail.x - size.x) * 0.5f),
                                   at.y + std::max(0.0f, (avail.y - size.y) * 0.5f)));
  ImGui::TextDisabled("%s", text);
  ui::probe_last_item(text);
}

LensViewCallback draw_lens_view(LensViewState& state, RayVizSettings& rays,
                                const LensViewInputs& in) {
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 region = ImGui::GetContentRegionAvail();
  const ImVec2 region_min = ImGui::GetCursorScreenPos();
  // The ray controls get a strip of their own left of the picture, so that they never cover
  // the lens; only a view too narrow for both draws them over it.
  const float strip =
      in.has_visible_selected_ghost && region.x >= 3.0f * kRayStripWidth ? kRayStripWidth : 0.0f;
  const ImVec2 avail(region.x - strip, region.y);
  // The fit must come before the snapshot, or the callback would still carry the unfitted camera.
  // It uses the width left beside the strip.
  if (state.fit_pending) fit_lens_view(state, build_lens_scene(in.elements), avail.x, avail.y);
  const LensViewState snapshot = state;

  const ImVec2 view_min(region_min.x + strip, region_min.y);
  ImGui::SetCursorScreenPos(view_min);
  const ImVec2 view_size(std::max(avail.x, 0.0f), std::max(avail.y, 0.0f));
  const ImVec2 view_max(view_min.x + view_size.x, view_min.y + view_size.y);
  // A display scale of 0 counts as 1, so the target size is not computed from a zero scale.
  const float ppp = io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1.0f;
  const std::uint32_t target_w = physical_pixels(view_size.x, ppp),
                      target_h = physical_pixels(view_size.y, ppp);

  // The picture first, then the interactive region over it.
  if (in.image_for_size) {
    if (ImTextureID image = in.image_for_size(target_w, target_h))
      ImGui::GetWindowDrawList()->AddImage(image, view_min, view_max);
  }
  bool clicked = false, active = false;
  // ImGui asserts on an InvisibleButton with a zero side, so a collapsed view gets none and can be
  // neither clicked nor dragged.
  if (view_size.x > 0 && view_size.y > 0) {
    // All three mouse buttons are accepted so that the item stays active during orbit, zoom and
    // pan drags alike.
    clicked = ImGui::InvisibleButton(
        "##lens_view", view_size,
        ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
            ImGuiButtonFlags_MouseButtonMiddle | ImGuiButtonFlags_AllowItemOverlap);
    ui::probe_last_item("##lens_view");
    active = ImGui::IsItemActive();
    // The ray display's rows are drawn over the view in the same window: they take the pointer.
    ImGui::SetItemAllowOverlap();
  }
  // A click, not the end of an orbit drag.
  clicked = clicked &&
            io.MouseDragMaxDistanceSqr[0] <= io.MouseDragThreshold * io.MouseDragThreshold &&
            ImGui::IsMouseReleased(ImGuiMouseButton_Left);

  LensViewCallback cb;
  cb.pick_sender = in.pick_sender;
  const LensScene scene = build_lens_scene(in.elements);
  cb.bodies = scene.bodies;
  cb.barrels = scene.barrels;
  cb.sensor = scene.sensor;
  cb.iris = scene.iris;
  cb.target_width = target_w;
  cb.target_height = target_h;
  cb.aspect = view_size.y > 0 ? view_size.x / view_size.y : 1.0f;
  const ImVec2 p = io.MousePos;
  // The position is checked again because a release can be reported with the pointer outside the
  // view or without a valid position.
  if (clicked && ImGui::IsMousePosValid(&p) && p.x >= view_min.x && p.y >= view_min.y &&
      p.x <= view_max.x && p.y <= view_max.y)
    cb.pick =
        pick_request_at({p.x, p.y}, {view_min.x, view_min.y}, {view_size.x, view_size.y}, ppp);
  cb.camera = snapshot;
  cb.barrel_opacity = snapshot.barrel_opacity;
  cb.half_length = lens_half_length(in.elements);
  if (in.selected_ghost_rays) cb.ray_paths = *in.selected_ghost_rays;
  cb.selected_element = in.selected_element.value_or(no_selection);
  cb.cross_section = snapshot.cross_section ? 1 : 0;
  cb.dark_mode = in.dark_mode ? 1 : 0;
  cb.element_count = static_cast<std::uint32_t>(in.elements.size());

  // The overlays move the layout cursor; it is put back to this point afterwards so that later
  // items follow the view and not the last overlay.
  const ImVec2 after_view = ImGui::GetCursorScreenPos();
  if (view_size.x > 0 && view_size.y > 0) {
    ImVec2 size;
    // Camera buttons, bottom-up from the bottom-right corner.
    if (begin_overlay("##lens_camera", view_min, view_max, ImVec2(130, 130), true, true, size)) {
      const float w = 100.0f;
      const float row = ImGui::GetFrameHeightWithSpacing();
      // Rows are counted up from the lower edge: with a height of 130 and rows of 23 the buttons
      // sit at 107, 84 and 61.
      float y = size.y - row;
      ImGui::SetCursorPos(ImVec2(size.x - w, y));
      if (overlay_button("Reset", w)) reset_camera(state);
      y -= row;
      ImGui::SetCursorPos(ImVec2(size.x - w, y));
      // The label names the mode a click switches to, not the current one.
      if (overlay_button(state.cross_section ? "Full View" : "Cross Section", w))
        state.cross_section = !state.cross_section;
      y -= row;
      ImGui::SetCursorPos(ImVec2(size.x - w, y));
      if (overlay_button(view_toggle_label(state), w)) toggle_side_top(state);
      ImGui::EndChild();
    }
    // The opacity control appears only when the lens has at least one body barrel to apply it to.
    const bool has_barrel = std::any_of(
        in.elements.begin(), in.elements.end(),
        [](const core::Element& e) { return std::holds_alternative<core::BodyBarrel>(e.kind); });
    if (has_barrel &&
        begin_overlay("##lens_barrels", view_min, view_max, ImVec2(220, 54), true, false, size)) {
      ui::NumericDragSpec<float> opacity{&state.barrel_opacity, 0.0f, 1.0f};
      opacity.text = "Barrel Opacity";
      ui::numeric_drag_value("Barrel Opacity", opacity);
      ImGui::EndChild();
    }
    // The ray display takes at most 180 x 74 at the top of its column (over the picture only when
    // the view is too narrow for one); its rows flow on below that rather than being cut off.
    if (in.has_visible_selected_ghost &&
        overlay_size(region_min, view_max, ImVec2(kRayStripWidth - 10.0f, 74), size)) {
      // Placed from region_min, not view_min, which puts it in the strip; without a strip the two
      // are the same point. A group does not clip its rows as a child window would.
      ImGui::SetCursorScreenPos(ImVec2(region_min.x + 5.0f, region_min.y + 5.0f));
      ImGui::BeginGroup();
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 2));
      ray_spectrum_combo(rays.spectrum);
      if (rays.spectrum == RayVizSpectrum::Laser) {
        ImGui::TextUnformatted("Ray Wavelength");
        // SliderInt needs an int, so the value goes through a copy. The clamp to 400..700 also
        // holds for typed input, so the cast back to 16 bits loses nothing.
        int nm = rays.wavelength_nm;
        // Counts the pushed colours so that the pop below matches; without a colour function it
        // pops none.
        int pushed = 0;
        if (in.wavelength_color_weights) {
          const ImU32 c = wavelength_tint(in.wavelength_color_weights(static_cast<float>(nm)));
          ImGui::PushStyleColor(ImGuiCol_FrameBg, scaled(c, 0.55f));
          ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, scaled(c, 0.75f));
          ImGui::PushStyleColor(ImGuiCol_FrameBgActive, scaled(c, 1.0f));
          pushed = 3;
        }
        ImGui::SetNextItemWidth(size.x);
        if (ImGui::SliderInt("##Ray Wavelength", &nm, 400, 700, "%d nm",
                             ImGuiSliderFlags_AlwaysClamp))
          rays.wavelength_nm = static_cast<std::uint16_t>(nm);
        ui::probe_last_item("Ray Wavelength");
        ImGui::PopStyleColor(pushed);
      }
      // Showing a single alive ray excludes dead rays: switching it on clears the other setting,
      // and the next switch stays disabled while it is on.
      if (toggle("One alive ray", rays.show_single_alive_ray, true) && rays.show_single_alive_ray)
        rays.draw_dead_rays = false;
      toggle("Draw dead rays", rays.draw_dead_rays, !rays.show_single_alive_ray);
      ImGui::PopStyleVar();
      ImGui::EndGroup();
    }
  }
  ImGui::SetCursorScreenPos(after_view);

  // Runs last, so the drag changes the state but not the callback built above.
  if (active) {
    ImVec2 d = io.MouseDelta;
    // ImGui marks a missing pointer with a huge negative position, which can turn into a senseless
    // jump; such a delta is dropped.
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || d.x < -1e6f) d = ImVec2(0, 0);
    if (ImGui::IsMouseDown(ImGuiMouseButton_Left) && (d.x != 0 || d.y != 0))
      orbit_drag(state, d.x, d.y);
    if (ImGui::IsMouseDown(ImGuiMouseButton_Right) && (d.x != 0 || d.y != 0))
      zoom_drag(state, d.x, d.y);
    if (ImGui::IsMouseDown(ImGuiMouseButton_Middle) && (d.x != 0 || d.y != 0))
      pan_drag(state, d.x, d.y);
  }
  return cb;
}

}  // namespace zelvik::gui::lens

/*
 * Batch edits for a lens: coatings, dispersions and offsets over a range of faces, and generating,
 * modifying or removing body barrels. A menu entry saves a backup and opens a window; the window
 * previews straight into the live element list, and each preview is computed from the backup, so
 * repeated edits do not pile up. Face tools back up single faces, barrel tools the whole list,
 * since they can change its length. Both the menu and the dialogs return a ChangeReport telling
 * the caller what to refresh.
 */
#include "gui/widgets/lens_system_controls.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "gui/ui/controls.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/panel_blocks.hpp"
#include "gui/widgets/preview_dialog.hpp"

namespace zelvik::gui::widgets {

using core::Element;

// True while an open window could still put the lens back. Both halves are needed: a closed
// window's leftover backup does not count, nor does an open window without one.
bool AutomaticControlsState::holds_backup() const {
  return (coatings.open && coatings.backup) || (dispersions.open && dispersions.backup) ||
         (offsets.open && offsets.backup) || (generate_barrels.open && generate_barrels.backup) ||
         (modify_barrels.open && modify_barrels.backup) ||
         (remove_barrels.open && remove_barrels.backup);
}

// Hashes the seed and n into a number from -1 to 1. It keeps no state, so the same pair gives the
// same value on every preview and the lens does not jump between frames. The unsigned products
// wrap modulo 2^64 by design of the type.
double automatic_control_jitter(std::uint32_t seed, std::uint64_t n) {
  const std::uint64_t s = std::uint64_t(seed) * 0x18E572A2C7DF3AB1ull + 0x14057B7EF767814Full +
                          n * 0x5851F42D4C957F2Dull;
  std::uint64_t v = (s ^ (s >> 33)) * 0xFF51AFD7ED558CCDull;
  v ^= v >> 33;
  // Maps the 64-bit value onto 0 to 1; the largest values round up to exactly 1 in a double, so
  // both ends of the final range can occur.
  const double u = static_cast<double>(v) * 0x1p-64;
  return 2.0 * u - 1.0;
}

namespace {

bool is_face(const Element& e) {
  return std::holds_alternative<core::LensSurface>(e.kind);
}
bool is_barrel(const Element& e) {
  return std::holds_alternative<core::BodyBarrel>(e.kind);
}

// The shared preview steps: start from the values the faces had when the window opened, take a
// backup over the current range, then write the new values computed from the restored ones.
template <class Write>
void preview_faces(std::optional<FaceBackupSet>& backup, std::uint64_t first, std::uint64_t last,
                   std::vector<Element>& elements, Write write) {
  // Elements are numbered from 1 in the range, so 0 is read as 1.
  first = first == 0 ? 1 : first;
  last = last == 0 ? 1 : last;
  if (!backup) backup = collect_lens_faces(elements, elements.size(), first, last);
  // Restoring must come before the second collection, or the previous preview would be saved as
  // the original. It also frees faces that left the range: going from 1-5 to 1-3 puts faces 4 and
  // 5 back, and the new backup then covers only 1 to 3.
  restore_lens_faces(*backup, elements);
  backup = collect_lens_faces(elements, elements.size(), first, last);
  if (elements.empty()) return;
  // The writer gets the element's index in the whole list, so a face keeps its jitter when the
  // range moves.
  for (const FaceBackup& face : backup->faces) {
    if (face.element_index < elements.size() && is_face(elements[face.element_index])) {
      write(elements[face.element_index], face.element_index);
    }
  }
}

}  // namespace

// Copies the editable values of the lens faces numbered a to b, in either order. Numbers start at
// 1 while the stored element_index starts at 0: a range of 2 to 4 looks at indices 1 to 3.
// Elements of other kinds inside the range are skipped, so the set may be empty.
FaceBackupSet collect_lens_faces(const std::vector<Element>& elements, std::size_t count,
                                 std::uint64_t a, std::uint64_t b) {
  FaceBackupSet set;
  set.first = std::min(a, b);
  set.last = std::max(a, b);
  // A count beyond the list is cut back to its size, which keeps the indexing below in bounds.
  count = std::min(count, elements.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t number = i + 1;
    if (number < set.first || number > set.last || !is_face(elements[i])) continue;
    const Element& e = elements[i];
    set.faces.push_back(FaceBackup{e.coating, e.material_after, i, e.offset_x_mm, e.offset_y_mm});
  }
  return set;
}

// Writes back only coating, medium and offsets; shape and separation are left alone.
void restore_lens_faces(const FaceBackupSet& backup, std::vector<Element>& elements) {
  for (const FaceBackup& face : backup.faces) {
    // The list may have become shorter since the backup was taken, so indices past its end are
    // skipped.
    if (face.element_index >= elements.size()) continue;
    Element& e = elements[face.element_index];
    // Glass and coatings belong on lens faces only, whatever else may sit at that index now.
    if (!is_face(e)) continue;
    e.coating = face.coating;
    e.material_after = face.material_after;
    e.offset_x_mm = face.offset_x_mm;
    e.offset_y_mm = face.offset_y_mm;
  }
}

// Emptying the slot makes a second call do nothing and lets the next preview take a fresh backup.
void cancel_automatic_control(std::optional<FaceBackupSet>& slot, std::vector<Element>& elements) {
  if (!slot) return;
  restore_lens_faces(*slot, elements);
  slot.reset();
}

// Gives each face in the range a coating of the set thickness plus its own share of the
// randomness: 100 nm with randomness 20 and a jitter of -0.5 gives 90 nm.
void preview_automatic_control(SetCoatingsState& state, std::vector<Element>& elements) {
  const double t = state.thickness_nm, r = state.randomness_nm;
  preview_faces(state.backup, state.first, state.last, elements, [&](Element& e, std::uint64_t i) {
    // The element was restored just before, so this is the original coating's index; an uncoated
    // face gets 1.38.
    const double index = e.coating ? e.coating->refractive_index : 1.38;
    // fmax drops a NaN, so a thickness that is not a number is written as 0.
    const double thickness = r == 0.0
                                 ? std::fmax(t, 0.0)
                                 : std::fmax(t + r * automatic_control_jitter(state.seed, i), 0.0);
    e.coating = core::Coating{thickness, index};
  });
}

// Sets the dispersion of faces with simple glass or a plain refractive index, keeping their index
// of refraction. Plain-index glass becomes SimpleGlass in the process; the backup holds the old
// medium.
void preview_lens_dispersions(SetDispersionsState& state, std::vector<Element>& elements) {
  const double d = state.dispersion, r = state.randomness;
  preview_faces(state.backup, state.first, state.last, elements, [&](Element& e, std::uint64_t i) {
    double ior;
    if (const auto* simple = std::get_if<core::SimpleGlass>(&e.material_after)) {
      ior = simple->ior;
    } else if (const auto* index = std::get_if<core::RefractiveIndex>(&e.material_after)) {
      ior = index->value;
    } else {
      return;  // air and Sellmeier glass keep their media
    }
    const double wanted = r == 0.0 ? d : d + r * automatic_control_jitter(state.seed, i);
    // The result is held within 0 to 1: a dispersion of 0.9 with randomness 0.4 and jitter 0.5
    // comes to 1.1 and is stored as 1.
    e.material_after = core::SimpleGlass{ior, std::clamp(wanted, 0.0, 1.0)};
  });
}

// Replaces the offsets instead of adding to them, so a multiplier of 0 centres the face on that
// axis.
void preview_automatic_control_alt(SetOffsetsState& state, std::vector<Element>& elements) {
  const double x = state.x_multiplier_mm, y = state.y_multiplier_mm;
  preview_faces(state.backup, state.first, state.last, elements, [&](Element& e, std::uint64_t i) {
    // Even numbers serve x and odd ones y, so the two axes get separate draws and no two faces
    // share one: index 3 uses 6 and 7.
    e.offset_x_mm = x != 0.0 ? x * automatic_control_jitter(state.seed, 2 * i) : 0.0;
    e.offset_y_mm = y != 0.0 ? y * automatic_control_jitter(state.seed, 2 * i + 1) : 0.0;
  });
}

// Returns a copy in the same order and leaves the input as it is, so it can be applied to a
// backup.
std::vector<Element> without_body_barrels(const std::vector<Element>& elements) {
  std::vector<Element> out;
  for (const Element& e : elements) {
    if (!is_barrel(e)) out.push_back(e);
  }
  return out;
}

// Rebuilds the whole list from the backup and puts a barrel into each air gap that qualifies.
// Starting from the backup keeps barrels of an earlier preview from being added again.
void preview_generated_body_barrels(GenerateBarrelsState& state, std::vector<Element>& elements) {
  if (!state.backup) state.backup = elements;
  std::vector<Element> source =
      state.remove_previous ? without_body_barrels(*state.backup) : *state.backup;
  // Only lens surfaces and irises have an aperture here. Other kinds give no value, which rules
  // out any gap that borders on them, including one next to a barrel that was kept.
  const auto aperture = [](const Element& e) -> std::optional<double> {
    if (const auto* s = std::get_if<core::LensSurface>(&e.kind)) {
      return std::visit([](const auto& v) { return v.aperture_radius_mm; }, *s);
    }
    if (const auto* iris = std::get_if<core::Iris>(&e.kind)) return iris->default_opening_radius_mm;
    return std::nullopt;
  };
  std::vector<Element> out;
  for (std::size_t j = 0; j < source.size(); ++j) {
    out.push_back(source[j]);
    // The last element has no neighbour to span to, so it is copied without a barrel.
    if (j + 1 >= source.size()) continue;
    const Element& a = source[j];
    const Element& b = source[j + 1];
    const double gap = a.default_separation_mm;
    const auto aa = aperture(a), ab = aperture(b);
    // The gap test is written as a negation so that a NaN separation is skipped along with zero
    // and negative ones.
    if (!std::holds_alternative<core::Air>(a.material_after) || !(gap > 0.0) || !aa || !ab)
      continue;
    // Both limits are inclusive, and a negative or NaN limit counts as 0. With limits 1 and 20 a
    // gap of 20 gets a barrel and one of 0.5 does not; a minimum above the maximum lets none
    // through.
    if (!(std::fmax(state.min_barrel_length, 0.0) <= gap &&
          gap <= std::fmax(state.max_barrel_length, 0.0)))
      continue;
    // The previous element's aperture is the default: for apertures 10 and 14 the choices give 10,
    // 14 or their average 12.
    double radius_source = *aa;
    if (state.radius_source == RadiusSource::Next) radius_source = *ab;
    if (state.radius_source == RadiusSource::Average) radius_source = (*aa + *ab) * 0.5;
    core::BodyBarrel barrel;
    // The minimum only ever raises the radius: 12 with a minimum of 15 becomes 15. A NaN minimum
    // is ignored.
    barrel.radius_mm = std::isnan(state.min_barrel_radius)
                           ? radius_source
                           : std::fmax(radius_source, std::fmax(state.min_barrel_radius, 0.0));
    barrel.offset_z_mm = 0.0;
    barrel.forward_ext_mm = 0.0;
    // The barrel comes after the full gap, at the next element's place, so it has to reach
    // backward over the gap's length to fill it.
    barrel.backward_ext_mm = gap;
    barrel.texture_strength = state.texture_strength;
    barrel.edge_fade = state.edge_fade;
    barrel.base_reflectance = state.base_reflectance;
    barrel.fresnel_strength = state.fresnel_strength;
    barrel.absorbance = state.absorbance;
    Element generated;
    generated.kind = barrel;
    // The preceding element keeps its separation, so anything above 0 here would push the rest of
    // the lens back.
    generated.default_separation_mm = 0.0;
    // The barrel is centred midway between its two neighbours: offsets of 0 and 0.4 give 0.2.
    generated.offset_x_mm = (a.offset_x_mm + b.offset_x_mm) * 0.5;
    generated.offset_y_mm = (a.offset_y_mm + b.offset_y_mm) * 0.5;
    generated.material_after = core::Air{};
    out.push_back(std::move(generated));
  }
  elements = std::move(out);
}

// Scales the barrel materials from the backup's values, so moving a multiplier from 2 to 3 gives
// three times the original and not six. Results are limited to 0 to 1: 0.6 doubled is stored as 1.
void preview_modified_barrel_materials(ModifyBarrelsState& state, std::vector<Element>& elements) {
  if (!state.backup) state.backup = elements;
  std::vector<Element> out = *state.backup;
  for (Element& e : out) {
    if (auto* b = std::get_if<core::BodyBarrel>(&e.kind)) {
      b->base_reflectance =
          std::clamp(b->base_reflectance * state.base_reflectance_multiplier, 0.0, 1.0);
      b->fresnel_strength =
          std::clamp(b->fresnel_strength * state.fresnel_strength_multiplier, 0.0, 1.0);
      b->absorbance = std::clamp(b->absorbance * state.absorbance_multiplier, 0.0, 1.0);
    }
  }
  elements = std::move(out);
}

// Fits a remembered range to the current lens, which may have fewer elements than when the range
// was set. For 10 elements, 4-50 becomes 4-10 and 12-5 becomes 10-10. An empty lens counts as one
// element, so the result is always at least 1.
void normalise_face_range(std::uint64_t& first, std::uint64_t& last, std::size_t element_count) {
  const std::uint64_t m = std::max<std::uint64_t>(element_count, 1);
  first = first == 0 ? 1 : std::min(first, m);
  last = std::max(first, std::min(last, m));
}

namespace {

// The popup closes on any click, also when the tool's window is already open and the caller
// ignores the click.
bool menu_item(const char* label) {
  const bool clicked = ImGui::Button(label);
  ui::probe_item(label);
  if (clicked) ImGui::CloseCurrentPopup();
  return clicked;
}

// Barrel tools can add or remove elements, so they report a structural change rather than an
// element edit, and also ask for all body ghosts to be shown.
ChangeReport barrel_report() {
  ChangeReport r = structural_report();
  r.show_all_body_ghosts = true;
  return r;
}

}  // namespace

// Each entry works only while its own window is closed. Otherwise a second click would save the
// previewed lens as the original and Cancel could no longer bring the real one back.
ChangeReport draw_automatic_controls_menu(AutomaticControlsState& d,
                                          std::vector<Element>& elements) {
  ChangeReport report;
  const std::size_t n = elements.size();
  if (menu_item("Set Coatings") && !d.coatings.open) {
    normalise_face_range(d.coatings.first, d.coatings.last, n);
    // The backup must be taken before the first preview writes to the elements.
    d.coatings.backup = collect_lens_faces(elements, n, d.coatings.first, d.coatings.last);
    d.coatings.open = true;
    preview_automatic_control(d.coatings, elements);
    // Makes the dialog's first frame report a change as well, even if nothing is edited in it.
    d.coatings.needs_retrace = true;
    report.merge(element_edit_report());
  }
  // Opening this window changes no glass yet: there is no preview here, so nothing is reported.
  if (menu_item("Set Lens Dispersions") && !d.dispersions.open) {
    normalise_face_range(d.dispersions.first, d.dispersions.last, n);
    d.dispersions.backup = collect_lens_faces(elements, n, d.dispersions.first, d.dispersions.last);
    d.dispersions.open = true;
  }
  if (menu_item("Set Lens Offsets") && !d.offsets.open) {
    normalise_face_range(d.offsets.first, d.offsets.last, n);
    d.offsets.backup = collect_lens_faces(elements, n, d.offsets.first, d.offsets.last);
    d.offsets.open = true;
    preview_automatic_control_alt(d.offsets, elements);
    // Its first preview is reported at once: the window has no later report of its own for it.
    report.merge(element_edit_report());
  }
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 4));
  ui::probed_text("Advanced body barrel tools:");
  ui::probed_weak_text("Rarely needed. These can take time to tune and may add confusing ghosts.");
  ui::probed_weak_text("In simpler terms: this can eat your afternoon if you click it casually!");
  ImGui::Dummy(ImVec2(0, 4));
  // The barrel entries add nothing to this report; needs_retrace passes their opening preview on
  // to draw_automatic_controls_dialogs, which reports it with the barrel flags.
  if (menu_item("Generate Body Barrels (Advanced)") && !d.generate_barrels.open) {
    d.generate_barrels.backup = elements;
    d.generate_barrels.open = true;
    preview_generated_body_barrels(d.generate_barrels, elements);
    d.generate_barrels.needs_retrace = true;
  }
  if (menu_item("Modify Barrel Materials (Advanced)") && !d.modify_barrels.open) {
    d.modify_barrels.backup = elements;
    d.modify_barrels.open = true;
    preview_modified_barrel_materials(d.modify_barrels, elements);
    d.modify_barrels.needs_retrace = true;
  }
  // This tool has no settings, so the barrels are taken out once here and its dialog needs no
  // preview of its own.
  if (menu_item("Remove Body Barrels") && !d.remove_barrels.open) {
    d.remove_barrels.backup = elements;
    d.remove_barrels.open = true;
    elements = without_body_barrels(elements);
    d.remove_barrels.needs_retrace = true;
  }
  return report;
}

// Edits a range of element numbers from 1 to count and returns whether it changed. With no
// elements it shows a text instead and leaves the range untouched.
bool lens_system_controls_row(std::size_t count, std::uint64_t& first, std::uint64_t& last) {
  if (count == 0) {
    ui::probed_text("No elements available.");
    return false;
  }
  const double n = double(count);
  const bool a =
      ui::fine_property_row(ui::row("From Element", first, 0.05).range(1.0, n).decimals(0)).changed;
  ImGui::SameLine();
  const bool b =
      ui::fine_property_row(ui::row("To Element", last, 0.05).range(1.0, n).decimals(0)).changed;
  // Limits both ends again after the rows, so a range left over from a longer lens cannot point
  // past the end.
  first = first == 0 ? 1 : std::min<std::uint64_t>(first, count);
  last = last == 0 ? 1 : std::min<std::uint64_t>(last, count);
  // An inverted range is swapped and counts as a change: 8 to 3 becomes 3 to 8.
  if (last < first) {
    std::swap(first, last);
    return true;
  }
  return a || b;
}

namespace {

bool button(const char* label, const char* hover = nullptr) {
  const bool clicked = ImGui::Button(label);
  ui::probe_item(label);
  if (hover && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover);
  return clicked;
}

// Only records the clicks; the backup and the elements are handled later, when the finished frame
// reaches run_preview_dialog.
void apply_cancel_buttons(DialogFrame& f) {
  if (button("Apply")) f.apply = true;
  ImGui::SameLine();
  if (button("Cancel")) f.cancel = true;
}

void wrapped(const char* text, bool small = false) {
  // A wrap position of 0 wraps at the window's right edge. The push and pop must stay paired on
  // both branches.
  ImGui::PushTextWrapPos(0.0f);
  if (small) {
    ui::probed_weak_text(text);
  } else {
    ui::probed_text(text);
  }
  ImGui::PopTextWrapPos();
}

void draw_set_coatings_dialog(std::size_t count, SetCoatingsState& s, DialogFrame& f) {
  wrapped("Automatically batch-apply coatings to the selected lens faces.");
  ImGui::Dummy(ImVec2(0, 6));
  static const char* const presets[] = {"Custom", "Blue", "Green/Purple", "Mixed", "Golden/Purple"};
  ImGui::SetNextItemWidth(160);
  // The stored preset is limited to 4, the last entry, so an out-of-range value cannot read past
  // the array.
  const bool open = ImGui::BeginCombo("Preset", presets[std::min<int>(s.preset, 4)]);
  ui::probe_item("Preset");
  if (open) {
    for (std::uint8_t i = 0; i < 5; ++i) {
      // Picking the current preset again does nothing, so it causes no new preview.
      if (ImGui::Selectable(presets[i], s.preset == i) && s.preset != i) {
        s.preset = i;
        f.changed = true;
        // Thickness and randomness for each preset, in the order of the labels. Green/Purple, for
        // example, spreads the faces between 734 - 41 = 693 and 734 + 41 = 775 nm. Every preset
        // but Custom also widens the range to the whole lens; Custom keeps the current values.
        static const double values[5][2] = {{0, 0}, {325, -1}, {734, 41}, {830, 41}, {92, 19}};
        if (i != 0) {
          s.first = 1;
          s.last = std::max<std::uint64_t>(count, 1);
          s.thickness_nm = values[i][0];
          s.randomness_nm = values[i][1];
        }
      }
      ui::probe_item(presets[i]);
    }
    ImGui::EndCombo();
  }
  bool edited = lens_system_controls_row(count, s.first, s.last);
  // The results are combined with |= because || would skip drawing the later rows as soon as one
  // had changed.
  edited |=
      ui::fine_property_row(ui::row("Coating Thickness (nm)", s.thickness_nm, 1.0).range(0.0, 1e10))
          .changed;
  edited |= ui::fine_property_row(ui::row("Randomness (nm)", s.randomness_nm, 1.0)).changed;
  edited |=
      ui::fine_property_row(ui::row("Random Seed", s.seed, 0.5).range(0.0, 10000.0).decimals(0))
          .changed;
  // Any manual edit moves the selection back to Custom, since the values no longer match a preset.
  if (edited) {
    s.preset = 0;
    f.changed = true;
  }
  ImGui::Dummy(ImVec2(0, 8));
  if (button("Remove Coatings", "Remove all coatings from the selected lens faces."))
    f.remove = true;
  ImGui::SameLine();
  apply_cancel_buttons(f);
}

void draw_set_dispersions_dialog(std::size_t count, SetDispersionsState& s, DialogFrame& f) {
  wrapped(
      "Automatically batch-apply dispersion to selected lens faces that already use simple "
      "dispersion.");
  ImGui::Dummy(ImVec2(0, 6));
  if (lens_system_controls_row(count, s.first, s.last)) f.changed = true;
  if (ui::fine_property_row(ui::row("Dispersion", s.dispersion, 0.002).range(0.0, 2.0)).changed)
    f.changed = true;
  if (ui::fine_property_row(ui::row("Randomness", s.randomness, 0.002)).changed) f.changed = true;
  if (ui::fine_property_row(ui::row("Random Seed", s.seed, 0.5).range(0.0, 10000.0).decimals(0))
          .changed)
    f.changed = true;
  ImGui::Dummy(ImVec2(0, 8));
  // The button only sets a flag; draw_automatic_controls_dialogs replaces the glass once the
  // dialog step reports Removed.
  if (button("Remove Dispersion",
             "Replace dispersion with a fixed refractive index on the selected lens faces.")) {
    f.remove = true;
  }
  ImGui::SameLine();
  apply_cancel_buttons(f);
}

void draw_set_offsets_dialog(std::size_t count, SetOffsetsState& s, DialogFrame& f) {
  wrapped("Apply random X/Y offsets to selected lens faces.");
  ImGui::Dummy(ImVec2(0, 6));
  if (lens_system_controls_row(count, s.first, s.last)) f.changed = true;
  if (ui::fine_property_row(ui::row("X Multiplier (mm)", s.x_multiplier_mm, 0.001)).changed)
    f.changed = true;
  if (ui::fine_property_row(ui::row("Y Multiplier (mm)", s.y_multiplier_mm, 0.001)).changed)
    f.changed = true;
  if (ui::fine_property_row(ui::row("Random Seed", s.seed, 0.5).range(0.0, 10000.0).decimals(0))
          .changed)
    f.changed = true;
  ImGui::Dummy(ImVec2(0, 8));
  apply_cancel_buttons(f);
}

// One setting with its tooltip, limited to 0..max. It raises the frame's changed flag and never
// clears it, so calls can follow one another in any order.
void tip_row(DialogFrame& f, const char* label, double& value, double max, double speed,
             const char* tooltip) {
  const ui::Response r =
      ui::fine_property_row(ui::row(label, value, speed).range(0.0, max).decimals(3));
  ui::on_hover_text(r, tooltip);
  if (r.changed) f.changed = true;
}

void draw_generate_body_barrels_dialog(GenerateBarrelsState& s, DialogFrame& f) {
  wrapped("Advanced, rarely needed workflow for experienced lens tuning.");
  wrapped(
      "Body barrels can take a lot of trial and error. Skip this unless you specifically need "
      "lens-body ghost paths.",
      true);
  wrapped(
      "Generate body barrel elements into air gaps, excluding the final gap before the sensor. "
      "This can still generate wrong placements, so hand tuning is needed after.");
  ui::probed_text("Body radius source:");
  static const char* const sources[] = {"Use previous surface aperture",
                                        "Use next surface aperture",
                                        "Average previous and next aperture"};
  for (int i = 0; i < 3; ++i) {
    // The loop index is cast straight to RadiusSource, so the labels must stay in the order of its
    // enumerators.
    if (ImGui::RadioButton(sources[i], int(s.radius_source) == i)) {
      s.radius_source = RadiusSource(i);
      f.changed = true;
    }
    ui::probe_item(sources[i]);
  }
  if (ui::check_box("Remove all previous body barrels first", s.remove_previous).changed)
    f.changed = true;
  tip_row(f, "Base Reflectance", s.base_reflectance, 1.0, 0.01,
          "Straight-on reflectance before the Fresnel boost. Lower values keep the barrel dim when "
          "viewed from the front.");
  tip_row(f, "Fresnel Strength", s.fresnel_strength, 1.0, 0.01,
          "Controls how much reflectance rises at side/grazing angles.");
  tip_row(f, "Absorbance", s.absorbance, 1.0, 0.01,
          "Keeps this fraction of reflected ray energy after a body-barrel hit. 0.0 keeps all "
          "reflected energy, 1.0 absorbs it all.");
  tip_row(f, "Texture Strength", s.texture_strength, 1.0, 0.01,
          "0.0 ignores the barrel texture multiplier, 1.0 applies it fully.");
  tip_row(f, "Edge Fade", s.edge_fade, 1e10, 0.01,
          "Controls how softly barrel ghosts fade near the barrel edge.");
  tip_row(f, "Min Barrel Length", s.min_barrel_length, 1e10, 0.1,
          "Skips generated body barrels whose forward plus backward extents are shorter than this "
          "length in millimeters.");
  tip_row(f, "Max Barrel Length", s.max_barrel_length, 1e10, 0.1,
          "Skips generated body barrels whose forward plus backward extents are longer than this "
          "length in millimeters.");
  tip_row(f, "Min Barrel Radius", s.min_barrel_radius, 1e10, 0.1,
          "Generated body barrels use at least this radius in millimeters.");
  wrapped(
      "Generated barrels are inserted with Separation = 0, Forward Ext = 0, and Backward Ext = the "
      "air-gap distance.",
      true);
  wrapped(
      "together they define the barrel's simple dielectric Fresnel reflection, which matters for "
      "lens-body ghost paths.",
      true);
  ImGui::Dummy(ImVec2(0, 8));
  apply_cancel_buttons(f);
}

void draw_modify_barrel_materials_dialog(ModifyBarrelsState& s, DialogFrame& f) {
  wrapped("Advanced, rarely needed workflow for experienced lens tuning.");
  wrapped("Use this only when body barrels are intentionally part of the lens-body ghost setup.",
          true);
  ImGui::Dummy(ImVec2(0, 6));
  wrapped("Multiply the material properties of every body barrel in the current lens system.");
  ImGui::Dummy(ImVec2(0, 6));
  // The multipliers go up to 10, but the preview limits the resulting material values to 0 to 1.
  tip_row(f, "Base Reflectance Multiplier", s.base_reflectance_multiplier, 10.0, 0.01,
          "Scales each barrel's straight-on reflectance. Final values are clamped into the valid "
          "0.0 to 1.0 range.");
  tip_row(f, "Fresnel Strength Multiplier", s.fresnel_strength_multiplier, 10.0, 0.01,
          "Scales how strongly barrel reflectance rises at grazing angles. Final values are "
          "clamped into the valid 0.0 to 1.0 range.");
  tip_row(f, "Absorbance Multiplier", s.absorbance_multiplier, 10.0, 0.01,
          "Scales how much reflected energy each barrel keeps after a hit. Final values are "
          "clamped into the valid 0.0 to 1.0 range.");
  ImGui::Dummy(ImVec2(0, 6));
  wrapped(
      "A multiplier of 1.0 keeps the current values unchanged, 0.5 halves them, and 2.0 doubles "
      "them before clamping.",
      true);
  ImGui::Dummy(ImVec2(0, 8));
  apply_cancel_buttons(f);
}

// There is nothing to edit, so it never sets changed; only its two buttons or closing the window
// have an effect.
void draw_remove_body_barrels_prompt(DialogFrame& f) {
  wrapped("Preview removing all body barrel elements from the current lens system.");
  ImGui::Dummy(ImVec2(0, 6));
  wrapped("Apply keeps the barrel-free version. Cancel restores the original lens system.", true);
  ImGui::Dummy(ImVec2(0, 8));
  apply_cancel_buttons(f);
}

// One floating window; false when it is not shown this frame.
template <class Body>
DialogFrame window(const char* title, float width, Body body) {
  // Runs the body into a fresh DialogFrame, so no click carries over from an earlier frame.
  DialogFrame f;
  bool window_open = true;
  // The size applies only to a window ImGui has no saved size for; a height of 0 fits the
  // contents.
  ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_FirstUseEver);
  // The body is skipped when the window is collapsed or fully clipped, but End must be called in
  // either case.
  if (ImGui::Begin(title, &window_open, ImGuiWindowFlags_NoCollapse)) body(f);
  ImGui::End();
  // Begin clears window_open when the title bar's close button is pressed.
  f.closed = !window_open;
  return f;
}

}  // namespace

// Draws every open tool window and applies what was done in it. Several can be open at once; they
// run in a fixed order on the same element list, face tools first.
ChangeReport draw_automatic_controls_dialogs(AutomaticControlsState& d,
                                             std::vector<Element>& elements) {
  bool face_acted = false, barrel_acted = false;
  // Taken once for the face dialogs' ranges. That holds because the barrel dialogs, which can
  // change the length, come after them.
  const std::size_t n = elements.size();
  const auto restore_faces = [&](const FaceBackupSet& backup) {
    restore_lens_faces(backup, elements);
  };
  // Moves the saved list back instead of copying it, so the backup's contents must not be used
  // after this.
  const auto restore_list = [&](std::vector<Element>& backup) { elements = std::move(backup); };
  // One open window's frame: what it did, and whether the lens changed (the first frame after
  // opening reports the opening's preview).
  const auto step = [&](auto& s, const DialogFrame& f, auto preview, auto restore) {
    // Reads and clears the flag in one go, so the opening is reported by a single frame.
    const bool reported = std::exchange(s.needs_retrace, false);
    const DialogOutcome outcome = run_preview_dialog(s.backup, s.open, f, preview, restore);
    return std::pair{outcome, reported || outcome != DialogOutcome::Unchanged};
  };
  // Uses the range as it stands after this frame's edits and returns its own list, so the elements
  // can be changed while looping over it.
  const auto faces_of = [&](const auto& s) {
    return collect_lens_faces(elements, elements.size(), s.first, s.last).faces;
  };

  if (d.coatings.open) {
    auto& s = d.coatings;
    const DialogFrame f =
        window("Set Coatings", 320, [&](DialogFrame& f) { draw_set_coatings_dialog(n, s, f); });
    const auto [outcome, acted] = step(
        s, f, [&] { preview_automatic_control(s, elements); }, restore_faces);
    // Removal is done here, after the step, because only this tool knows which value to clear.
    if (outcome == DialogOutcome::Removed) {
      for (const FaceBackup& face : faces_of(s)) elements[face.element_index].coating.reset();
    }
    face_acted = acted;
  }
  if (d.dispersions.open) {
    auto& s = d.dispersions;
    const DialogFrame f = window("Set Lens Dispersions", 320,
                                 [&](DialogFrame& f) { draw_set_dispersions_dialog(n, s, f); });
    const auto [outcome, acted] = step(
        s, f, [&] { preview_lens_dispersions(s, elements); }, restore_faces);
    if (outcome == DialogOutcome::Removed) {
      for (const FaceBackup& face : faces_of(s)) {
        Element& e = elements[face.element_index];
        // Keeps the index of refraction and drops only the dispersion. Faces with another kind of
        // medium are left as they are.
        if (const auto* simple = std::get_if<core::SimpleGlass>(&e.material_after)) {
          e.material_after = core::RefractiveIndex{simple->ior};
        }
      }
    }
    face_acted = face_acted || acted;
  }
  if (d.offsets.open) {
    auto& s = d.offsets;
    const DialogFrame f =
        window("Set Lens Offsets", 320, [&](DialogFrame& f) { draw_set_offsets_dialog(n, s, f); });
    // The step stands first in the || so that it runs even when an earlier window already acted;
    // swapping the operands would skip it in those frames.
    face_acted = step(
                     s, f, [&] { preview_automatic_control_alt(s, elements); }, restore_faces)
                     .second ||
                 face_acted;
  }
  if (d.generate_barrels.open) {
    auto& s = d.generate_barrels;
    const DialogFrame f = window("Generate Body Barrels (Advanced)", 360,
                                 [&](DialogFrame& f) { draw_generate_body_barrels_dialog(s, f); });
    barrel_acted = step(
                       s, f, [&] { preview_generated_body_barrels(s, elements); }, restore_list)
                       .second;
  }
  if (d.modify_barrels.open) {
    auto& s = d.modify_barrels;
    const DialogFrame f = window("Modify Barrel Materials (Advanced)", 360, [&](DialogFrame& f) {
      draw_modify_barrel_materials_dialog(s, f);
    });
    barrel_acted = step(
                       s, f, [&] { preview_modified_barrel_materials(s, elements); }, restore_list)
                       .second ||
                   barrel_acted;
  }
  if (d.remove_barrels.open) {
    auto& s = d.remove_barrels;
    const DialogFrame f = window("Remove Body Barrels", 320,
                                 [&](DialogFrame& f) { draw_remove_body_barrels_prompt(f); });
    // The preview is empty because the menu already removed the barrels when it opened the window;
    // restoring puts the full list back.
    barrel_acted = step(
                       s, f, [] {}, restore_list)
                       .second ||
                   barrel_acted;
  }
  // However many windows acted, each kind of report is merged at most once per frame. With no
  // change the caller gets a default report.
  ChangeReport report;
  if (face_acted) report.merge(element_edit_report());
  if (barrel_acted) report.merge(barrel_report());
  return report;
}

}  // namespace zelvik::gui::widgets

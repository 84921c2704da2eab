/*
 * Draws the editor for the selected lens element with Dear ImGui, and holds the conversions
 * between element kinds, face shapes and glass types that its combos apply. The panel lets the
 * kind combo and then the sections for that kind edit one element in place, and folds what they
 * changed into a single ChangeReport. Rows are built after the combos have run, so a new choice
 * shows its own rows in the same frame. Nothing is kept here between frames: replaced or disabled
 * parameters are remembered in the element itself, and open sections by ImGui.
 */
#include "gui/widgets/element_editor_panel.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/ui/controls.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/panel_blocks.hpp"

namespace zelvik::gui::widgets {

using core::Element;

// Maps the position of the held type in the kind variant to the combo's numbering, and the two
// orders differ: a lens face is variant index 0 but choice 2. Reordering the variant's types would
// silently mislabel elements, because nothing here ties the cases to the types by name.
ElementKindChoice element_kind_choice(const Element& e) {
  switch (e.kind.index()) {
    case 0:
      return ElementKindChoice::LensFace;
    case 1:
      return ElementKindChoice::BodyBarrel;
    case 2:
      return ElementKindChoice::Iris;
    default:
      return ElementKindChoice::Sensor;
  }
}

// Whatever is neither Air nor Sellmeier counts as Simple, RefractiveIndex included, so code that
// handles Simple has to look for that type as well as SimpleGlass.
GlassTypeChoice glass_type_choice(const core::Material& m) {
  if (std::holds_alternative<core::Air>(m)) return GlassTypeChoice::Air;
  if (std::holds_alternative<core::SellmeierCoefficients>(m)) return GlassTypeChoice::Sellmeier;
  return GlassTypeChoice::Simple;
}

LensFaceChoice lens_face_choice(const core::LensSurface& s) {
  if (std::holds_alternative<core::FlatLens>(s)) return LensFaceChoice::Flat;
  if (std::holds_alternative<core::CylindricalLens>(s)) return LensFaceChoice::Cylindrical;
  return LensFaceChoice::Spherical;
}

namespace {

// Start values for an element that becomes a barrel with no earlier barrel remembered.
core::BodyBarrel default_body_barrel() {
  core::BodyBarrel b;
  b.radius_mm = 14.0;
  b.offset_z_mm = 0.0;
  b.forward_ext_mm = 5.0;
  b.backward_ext_mm = 5.0;
  b.texture_strength = 0.0;
  b.edge_fade = 0.1;
  b.base_reflectance = 0.05;
  b.fresnel_strength = 1.0;
  b.absorbance = 0.95;
  return b;
}

// Relies on each face type of the variant having an aperture_radius_mm member; a new face type
// without one fails to compile here.
double aperture_of(const core::LensSurface& s) {
  return std::visit([](const auto& v) { return v.aperture_radius_mm; }, s);
}

}  // namespace

// The order of the two steps matters: the outgoing parameters are saved first, because assigning
// e.kind destroys them. Remembered values are copied out, not emptied, and are overwritten the
// next time the element leaves that kind.
void change_element_kind(Element& e, ElementKindChoice to) {
  if (element_kind_choice(e) == to) return;
  // Remember what the element is leaving.
  if (auto* surface = std::get_if<core::LensSurface>(&e.kind)) {
    // Medium and coating are saved along with the shape because the last two statements of this
    // function replace them for the other kinds. A coated face of index 1.7 turned into an iris
    // and back thus gets its 1.7 and its coating again.
    e.remembered_lens_face = core::RememberedLensFace{*surface, e.material_after, e.coating};
  } else if (auto* barrel = std::get_if<core::BodyBarrel>(&e.kind)) {
    e.remembered_body_barrel = *barrel;
  } else if (auto* iris = std::get_if<core::Iris>(&e.kind)) {
    e.remembered_iris = *iris;
  } else if (auto* sensor = std::get_if<core::SensorElement>(&e.kind)) {
    e.remembered_sensor = *sensor;
  }
  switch (to) {
    case ElementKindChoice::LensFace:
      if (e.remembered_lens_face) {
        e.kind = e.remembered_lens_face->surface;
        e.material_after = e.remembered_lens_face->material_after;
        e.coating = e.remembered_lens_face->coating;
      } else {
        e.kind = core::LensSurface{core::SphericalLens{50.0, 10.0}};
        e.material_after = core::SimpleGlass{1.65, 0.0};
        e.coating.reset();
      }
      // Leaves the function rather than just the switch, so the medium and coating set above are
      // not overwritten by the air and empty coating below.
      return;
    case ElementKindChoice::BodyBarrel:
      e.kind = e.remembered_body_barrel.value_or(default_body_barrel());
      break;
    case ElementKindChoice::Iris:
      e.kind = e.remembered_iris.value_or(core::Iris{6, 5.0, 0.0, 0.2, 1.0});
      break;
    case ElementKindChoice::Sensor:
      e.kind = e.remembered_sensor.value_or(core::SensorElement{36.0, 24.0});
      break;
  }
  e.material_after = core::Air{};
  e.coating.reset();
}

// Values the source shape lacks start from radius 50 and axis 0. A cylinder with radius 30,
// aperture 8 and axis 45 made flat keeps the 8 alone, so turning it back gives radius 50, aperture
// 8 and axis 0.
core::LensSurface convert_lens_face(const core::LensSurface& s, LensFaceChoice to) {
  const double aperture = aperture_of(s);
  double radius = 50.0;
  if (const auto* sph = std::get_if<core::SphericalLens>(&s)) radius = sph->curvature_radius_mm;
  if (const auto* cyl = std::get_if<core::CylindricalLens>(&s)) radius = cyl->curvature_radius_mm;
  switch (to) {
    case LensFaceChoice::Spherical:
      return core::SphericalLens{radius, aperture};
    case LensFaceChoice::Cylindrical: {
      const auto* cyl = std::get_if<core::CylindricalLens>(&s);
      return core::CylindricalLens{radius, aperture, cyl ? cyl->axis_deg : 0.0};
    }
    case LensFaceChoice::Flat:
      break;
  }
  return core::FlatLens{aperture};
}

// Uses B1 and C1 only. The index is the square root of 1 + B1, so B1 = 1.25 gives 1.5, and the max
// keeps a B1 below -1 from reaching the root as a negative number. C1 = 0.005 gives dispersion
// 0.5, and from 0.01 up the dispersion is capped at 1.
core::SimpleGlass simple_glass_from_sellmeier(const core::SellmeierCoefficients& c) {
  return {std::sqrt(std::max(1.0 + c.B1, 0.0)), std::clamp(100.0 * c.C1, 0.0, 1.0)};
}

// Inverts the index formula: index 1.5 gives B1 = 1.5 * 1.5 - 1 = 1.25. Dispersion 0.05 gives C1 =
// 0.005, which the function above reads as 0.5. A fixed index sets B1 alone, and existing
// Sellmeier coefficients pass through unchanged.
core::SellmeierCoefficients sellmeier_from_medium(const core::Material& m) {
  core::SellmeierCoefficients c;
  if (const auto* simple = std::get_if<core::SimpleGlass>(&m)) {
    c.B1 = simple->ior * simple->ior - 1.0;
    // Dispersion maps to C1 / 10 here, while reading it back multiplies C1 by 100: the two
    // directions are kept as the artists' presets were tuned with them.
    c.C1 = std::clamp(simple->dispersion, 0.0, 1.0) / 10.0;
  } else if (const auto* index = std::get_if<core::RefractiveIndex>(&m)) {
    c.B1 = index->value * index->value - 1.0;
  } else if (const auto* sellmeier = std::get_if<core::SellmeierCoefficients>(&m)) {
    c = *sellmeier;
  }
  return c;
}

// Unlike a change of element kind, nothing is remembered: glass turned to Air and back to Simple
// starts at index 1 with no dispersion.
core::Material convert_medium(const core::Material& m, GlassTypeChoice to) {
  switch (to) {
    case GlassTypeChoice::Air:
      return core::Air{};
    case GlassTypeChoice::Simple:
      if (std::holds_alternative<core::Air>(m)) return core::SimpleGlass{1.0, 0.0};
      if (const auto* index = std::get_if<core::RefractiveIndex>(&m))
        return core::SimpleGlass{index->value, 0.0};
      if (const auto* c = std::get_if<core::SellmeierCoefficients>(&m))
        return simple_glass_from_sellmeier(*c);
      return m;
    case GlassTypeChoice::Sellmeier:
      return sellmeier_from_medium(m);
  }
  // The cases above cover the three enumerators, so this serves only a value cast from outside
  // their range.
  return m;
}

namespace {

// A collapsing section: toggle, icon at 18 x 18, then the title. The open state is kept by the
// toolkit per section name.
bool section(const char* title, ui::PanelIcon icon, bool open_at_first) {
  // With NoTreePushOnOpen an open section pushes nothing on ImGui's stacks, so callers must not
  // call TreePop.
  ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_NoTreePushOnOpen;
  if (open_at_first) flags |= ImGuiTreeNodeFlags_DefaultOpen;
  // The six spaces keep room for the icon drawn over the label. ImGui takes the ID from the ###
  // part on, so changing the padding does not lose the open state.
  const std::string label = std::string("      ") + title + "###" + title;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool open = ImGui::TreeNodeEx(label.c_str(), flags);
  ui::probe_item(title);
  // The icon goes into a row that is already laid out, so the cursor is saved here and put back
  // afterwards; otherwise the section's content would continue from the icon.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  // Horizontally the icon starts past the toggle arrow; vertically it is centred in the frame
  // height and then nudged. With a frame height of 22 and a vertical padding of 3 it sits 2 - 3 +
  // 2 = 1 pixel below the row's top.
  ImGui::SetCursorScreenPos(ImVec2(
      at.x + ImGui::GetFontSize() + ImGui::GetStyle().FramePadding.x,
      at.y + (ImGui::GetFrameHeight() - 18.0f) * 0.5f - ImGui::GetStyle().FramePadding.y + 2.0f));
  ui::draw_icon(icon);
  ImGui::SetCursorScreenPos(after);
  return open;
}

// A row's change folds into the section's report.
void note(ChangeReport& report, const ui::Response& r) {
  if (r.changed) report.merge(element_edit_report());
}

// The value is both the current index and the result, so items must be in the order of the enum
// the caller casts it to, and count must fit in eight bits. Picking the current entry again
// returns false, so it makes no edit.
template <class Item>
bool choice_combo(const char* label, const char* preview, const Item* items, std::size_t count,
                  std::uint8_t& value) {
  bool changed = false;
  // Sixty percent of the free width, at most 180 pixels: 250 free gives 150, 400 free gives 180.
  ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x * 0.6f, 180.0f));
  const bool open = ImGui::BeginCombo(label, preview);
  ui::probe_item(label);
  if (open) {
    for (std::size_t i = 0; i < count; ++i) {
      if (ImGui::Selectable(items[i], value == i)) {
        if (value != i) changed = true;
        value = std::uint8_t(i);
      }
      ui::probe_item(items[i]);
    }
    // ImGui wants EndCombo only after a BeginCombo that returned true.
    ImGui::EndCombo();
  }
  return changed;
}

ChangeReport geometry_rows(Element& e, std::size_t count) {
  ChangeReport report;
  ImGui::PushID("geometry");
  if (auto* surface = std::get_if<core::LensSurface>(&e.kind)) {
    static const char* const items[] = {"Spherical", "Cylindrical", "Flat"};
    // The items follow the numeric values of LensFaceChoice, which lets the choice index the array
    // and be cast back.
    std::uint8_t choice = std::uint8_t(lens_face_choice(*surface));
    if (choice_combo("Lens Face", items[choice], items, 3, choice)) {
      *surface = convert_lens_face(*surface, LensFaceChoice(choice));
      report.merge(element_edit_report());
    }
    // The shape is looked up after the combo, since a conversion may have put another type into
    // the variant. The surface pointer stays good because that variant is assigned in place.
    if (auto* sph = std::get_if<core::SphericalLens>(surface)) {
      note(report, ui::fine_property_row(ui::row("Radius", sph->curvature_radius_mm, 0.5)));
      note(report, ui::fine_property_row(
                       ui::row("Aperture", sph->aperture_radius_mm, 0.5).range(0.01, 1e10)));
    } else if (auto* cyl = std::get_if<core::CylindricalLens>(surface)) {
      note(report, ui::fine_property_row(ui::row("Radius", cyl->curvature_radius_mm, 0.5)));
      note(report, ui::fine_property_row(
                       ui::row("Aperture", cyl->aperture_radius_mm, 0.5).range(0.01, 1e10)));
      note(report, ui::fine_property_row(ui::row("Cylinder Axis Rotation", cyl->axis_deg, 0.5)));
    } else if (auto* flat = std::get_if<core::FlatLens>(surface)) {
      note(report, ui::fine_property_row(
                       ui::row("Aperture", flat->aperture_radius_mm, 0.5).range(0.01, 1e10)));
    }
  } else if (auto* barrel = std::get_if<core::BodyBarrel>(&e.kind)) {
    note(report, ui::fine_property_row(ui::row("Barrel Radius", barrel->radius_mm, 0.5)));
    note(report, ui::fine_property_row(ui::row("Barrel Offset Z", barrel->offset_z_mm, 0.5)));
    note(report, ui::fine_property_row(ui::row("Forward Ext", barrel->forward_ext_mm, 0.5)));
    note(report, ui::fine_property_row(ui::row("Backward Ext", barrel->backward_ext_mm, 0.5)));
  }
  // A sensor gets a note instead of the offset rows, but it still has the separation row below
  // when there are two or more elements.
  const bool sensor = std::holds_alternative<core::SensorElement>(e.kind);
  if (sensor) {
    ui::probed_text("Sensor settings are defined in the render settings.");
  } else {
    note(report, ui::fine_property_row(ui::row("Offset X", e.offset_x_mm, 0.001)));
    note(report, ui::fine_property_row(ui::row("Offset Y", e.offset_y_mm, 0.001)));
    // The hint is for curved faces: sliding a flat face within its own plane moves its aperture
    // but not the surface that bends the light.
    if (const auto* surface = std::get_if<core::LensSurface>(&e.kind);
        surface && !std::holds_alternative<core::FlatLens>(*surface)) {
      ui::probed_weak_text(
          "Modifying XY offset is useful for emulating imperfections and getting a natural, "
          "organic lens feel.");
    }
  }
  // Every element has a separation once there are two, the last one included.
  if (count >= 2) {
    note(report, ui::fine_property_row(
                     ui::row("Separation", e.default_separation_mm, 0.5).range(0.0, 1e10)));
  }
  ImGui::PopID();
  return report;
}

// Only the rows that match the stored type can be edited: index and dispersion for simple glass,
// the six coefficients for Sellmeier. The others are greyed and show values derived into a local
// copy. Air has no index rows, just greyed coefficients.
ChangeReport medium_rows(Element& e) {
  ChangeReport report;
  ImGui::PushID("medium");
  static const char* const items[] = {"Air", "Simple", "Sellmeier"};
  std::uint8_t choice = std::uint8_t(glass_type_choice(e.material_after));
  if (choice_combo("Glass Type", items[choice], items, 3, choice)) {
    e.material_after = convert_medium(e.material_after, GlassTypeChoice(choice));
    report.merge(element_edit_report());
  }
  // Read after the combo so that the rows fit the medium as just converted.
  const auto choice_now = GlassTypeChoice(choice);
  if (choice_now == GlassTypeChoice::Simple) {
    // A fixed index is shown as simple glass without dispersion; it becomes simple glass only
    // when a row is edited, so looking at a face never edits the document.
    core::SimpleGlass glass;
    if (const auto* simple = std::get_if<core::SimpleGlass>(&e.material_after)) glass = *simple;
    if (const auto* index = std::get_if<core::RefractiveIndex>(&e.material_after))
      glass = {index->value, 0.0};
    // Both rows are drawn before either result is tested; joining the two calls with || would
    // leave out the second row in a frame where the first one changed.
    const ui::Response ior =
        ui::fine_property_row(ui::row("Refractive Index", glass.ior, 0.002).range(1.0, 3.0));
    const ui::Response dispersion = ui::fine_property_row(
        ui::row("Dispersion", glass.dispersion, 0.001).range(0.0, 1.0).decimals(3));
    if (ior.changed || dispersion.changed) {
      e.material_after = glass;
      report.merge(element_edit_report());
    }
  } else if (choice_now == GlassTypeChoice::Sellmeier) {
    // std::get throws when another type is held. It cannot here, because the choice was either
    // read from this medium or just used to convert it to Sellmeier.
    core::SimpleGlass shown =
        simple_glass_from_sellmeier(std::get<core::SellmeierCoefficients>(e.material_after));
    ImGui::BeginDisabled(true);
    ui::fine_property_row(ui::row("Refractive Index", shown.ior, 0.002).range(1.0, 3.0));
    ui::fine_property_row(
        ui::row("Dispersion", shown.dispersion, 0.001).range(0.0, 1.0).decimals(3));
    ImGui::EndDisabled();
  }
  ImGui::Separator();
  ui::probed_text("Sellmeier Coefficients");
  if (auto* c = std::get_if<core::SellmeierCoefficients>(&e.material_after)) {
    if (sellmeier_coefficient_rows(*c, true)) report.merge(element_edit_report());
  } else {
    // The result is ignored because the greyed rows report no change, and shown is thrown away at
    // the end of the block.
    core::SellmeierCoefficients shown = sellmeier_from_medium(e.material_after);
    sellmeier_coefficient_rows(shown, false);
  }
  ImGui::PopID();
  return report;
}

// Switching the coating off discards its values: one set to 300 nm, switched off and on again,
// restarts at 250 nm and index 1.38. Bump and texture mapping, by contrast, keep theirs while
// switched off.
ChangeReport coating_rows(Element& e) {
  ChangeReport report;
  // The Medium section has a Refractive Index row too; separate ID scopes keep ImGui from taking
  // the two for one control.
  ImGui::PushID("coating");
  bool enabled = e.coating.has_value();
  if (ui::check_box("Enable Coating", enabled).changed) {
    if (enabled && !e.coating) e.coating = core::Coating{250.0, 1.38};
    if (!enabled) e.coating.reset();
    report.merge(element_edit_report());
  }
  // Tested after the check box, so the rows appear or vanish in the frame of the click.
  if (e.coating) {
    ImGui::BeginDisabled(!enabled);
    note(report, ui::fine_property_row(
                     ui::row("Thickness (nm)", e.coating->thickness_nm, 0.5).range(1.0, 1e9)));
    note(report,
         ui::fine_property_row(
             ui::row("Refractive Index", e.coating->refractive_index, 0.001).range(1.0, 3.0)));
    ImGui::EndDisabled();
  }
  ImGui::PopID();
  return report;
}

// Takes the second font of the atlas as the bold one and keeps the current font when fewer than
// two are loaded. Push and pop share one test, so the font stack stays balanced.
void bold_label(const char* text) {
  ImGuiIO& io = ImGui::GetIO();
  ImFont* bold = io.Fonts->Fonts.Size > 1 ? io.Fonts->Fonts[1] : nullptr;
  if (bold) ImGui::PushFont(bold);
  ui::probed_text(text);
  if (bold) ImGui::PopFont();
}

// Bump and texture mapping are optionals whose presence is the on switch. Switching one off moves
// its values to the matching disabled_ field, and switching it on takes them back, so the settings
// travel with the element rather than with the panel.
ChangeReport surface_rows(Element& e) {
  ChangeReport report;
  auto* barrel = std::get_if<core::BodyBarrel>(&e.kind);
  if (!barrel) return report;
  ImGui::PushID("surface");
  bold_label("Bump");
  bool bump = barrel->bump.has_value();
  // The second test compares the tick with the stored state, so the swap runs only for a real
  // transition and saved values are not overwritten by an empty optional.
  if (ui::check_box("Enable Bump", bump).changed && bump != barrel->bump.has_value()) {
    if (!bump) {
      barrel->disabled_bump = barrel->bump;
      barrel->bump.reset();
    } else {
      barrel->bump = barrel->disabled_bump.value_or(core::Bump{5.0, 10.0, 2, 0.001});
      barrel->disabled_bump.reset();
    }
    report.merge(element_edit_report());
  }
  if (barrel->bump) {
    // Bump and texture mapping both have Scale X and Scale Y rows, so each pair needs an ID scope
    // of its own.
    ImGui::PushID("bump");
    note(report,
         ui::fine_property_row(ui::row("Scale X", barrel->bump->scale_x, 0.1).range(0.0, 1e10)));
    note(report,
         ui::fine_property_row(ui::row("Scale Y", barrel->bump->scale_y, 0.1).range(0.0, 1e10)));
    note(report, ui::fine_property_row(
                     ui::row("Octaves", barrel->bump->octaves, 0.1).range(1.0, 16.0).decimals(0)));
    note(report,
         ui::fine_property_row(
             ui::row("Strength", barrel->bump->strength, 0.0005).range(0.0, 1.0).decimals(4)));
    ImGui::PopID();
  } else {
    ui::probed_text("Enable to simulate small surface bump imperfections.");
    ui::probed_text(
        "Warning: Bump will need great level of refinement which can be heavy on performance!");
  }
  ImGui::Separator();
  bold_label("Texture Mapping");
  ui::probed_text("This texture is wired through the OpenFX node.");
  bool mapping = barrel->texture_mapping.has_value();
  if (ui::check_box("Enable Texture Mapping", mapping).changed &&
      mapping != barrel->texture_mapping.has_value()) {
    if (!mapping) {
      barrel->disabled_texture_mapping = barrel->texture_mapping;
      barrel->texture_mapping.reset();
    } else {
      barrel->texture_mapping =
          barrel->disabled_texture_mapping.value_or(core::TextureMapping{1.0, 1.0});
      barrel->disabled_texture_mapping.reset();
    }
    report.merge(element_edit_report());
  }
  // Drawn whether or not the mapping is enabled, because the strength belongs to the barrel and
  // not to the optional mapping.
  const ui::Response strength = ui::fine_property_row(
      ui::row("Texture Strength", barrel->texture_strength, 0.01).range(0.0, 1.0).decimals(3));
  ui::on_hover_text(strength, "0.0 ignores the barrel texture multiplier, 1.0 applies it fully.");
  note(report, strength);
  if (barrel->texture_mapping) {
    ImGui::PushID("mapping");
    note(report, ui::fine_property_row(
                     ui::row("Scale X", barrel->texture_mapping->scale_x, 0.1).range(0.0, 1e10)));
    note(report, ui::fine_property_row(
                     ui::row("Scale Y", barrel->texture_mapping->scale_y, 0.1).range(0.0, 1e10)));
    ImGui::PopID();
  } else {
    ui::probed_text("Enable to scale the barrel texture UV mapping.");
  }
  ImGui::PopID();
  return report;
}

// The rows come from a table of pointers into the barrel, so another parameter takes one more
// entry. The pointers hold only while e.kind keeps this barrel, which nothing in the loop changes.
ChangeReport barrel_material_rows(Element& e) {
  ChangeReport report;
  auto* barrel = std::get_if<core::BodyBarrel>(&e.kind);
  if (!barrel) return report;
  ImGui::PushID("material");
  struct Row {
    const char* label;
    double* field;
    double max;
    const char* tooltip;
  };
  const Row rows[] = {
      {"Base Reflectance", &barrel->base_reflectance, 1.0,
       "Straight-on reflectance before the Fresnel boost. Lower values keep the barrel dim when "
       "viewed from the front."},
      {"Fresnel Strength", &barrel->fresnel_strength, 1.0,
       "Controls how much reflectance rises at side/grazing angles."},
      {"Absorbance", &barrel->absorbance, 1.0,
       "Keeps this fraction of reflected ray energy after a body-barrel hit. 0.0 keeps all "
       "reflected energy, 1.0 absorbs it all."},
      {"Edge Fade", &barrel->edge_fade, 1e10,
       "Controls how softly barrel ghosts fade near the barrel edge."},
  };
  for (const Row& r : rows) {
    const ui::Response response =
        ui::fine_property_row(ui::row(r.label, *r.field, 0.01).range(0.0, r.max).decimals(3));
    ui::on_hover_text(response, r.tooltip);
    note(report, response);
  }
  ImGui::PushTextWrapPos(0.0f);
  ui::probed_text(
      "together they define the barrel's simple dielectric Fresnel reflection, which matters for "
      "lens-body ghost paths.");
  ImGui::PopTextWrapPos();
  ImGui::PopID();
  return report;
}

}  // namespace

// Serves both stored and derived coefficients. With enabled false the result is false whatever the
// rows report, so a caller that shows a temporary copy records no edit.
bool sellmeier_coefficient_rows(core::SellmeierCoefficients& c, bool enabled) {
  bool changed = false;
  ImGui::PushID("sellmeier");
  ImGui::BeginDisabled(!enabled);
  struct Row {
    const char* label;
    double* field;
    double speed;
  };
  // The C values step 100 times finer than the B values, 0.0001 against 0.01, and six decimals
  // keep such small steps visible.
  const Row rows[] = {{"B1", &c.B1, 0.01},   {"B2", &c.B2, 0.01},   {"B3", &c.B3, 0.01},
                      {"C1", &c.C1, 0.0001}, {"C2", &c.C2, 0.0001}, {"C3", &c.C3, 0.0001}};
  for (const Row& r : rows) {
    if (ui::fine_property_row(ui::row(r.label, *r.field, r.speed).decimals(6)).changed && enabled)
      changed = true;
  }
  ImGui::EndDisabled();
  ImGui::PopID();
  return changed;
}

// An empty element in the result tells the caller that there is nothing to store. The two early
// returns come before the first PushID, so ImGui's ID stack stays balanced on each path.
ElementEditResult element_editor_panel(const ElementEditorInput& input) {
  ElementEditResult result;
  if (!input.selected_index) {
    ui::probed_text("Select an element to edit settings.");
    return result;
  }
  if (!input.element) {
    ui::probed_text("Selected element is no longer available.");
    return result;
  }
  Element e = *input.element;
  const std::size_t index = *input.selected_index;
  ChangeReport report;
  ImGui::PushID("element_editor");
  {
    ImGuiIO& io = ImGui::GetIO();
    ImFont* bold = io.Fonts->Fonts.Size > 1 ? io.Fonts->Fonts[1] : nullptr;
    if (bold) ImGui::PushFont(bold);
    ui::probed_text("Element " + std::to_string(index + 1));
    if (bold) ImGui::PopFont();
  }
  ImGui::Separator();
  // Both arrays must follow the values of ElementKindChoice, from Iris at 0 to BodyBarrel at 3.
  // The second gives the closed combo its shorter name.
  static const char* const kind_items[] = {"Iris", "Sensor", "LensFace", "BodyBarrel (Advanced)"};
  static const char* const kind_closed[] = {"Iris", "Sensor", "LensFace", "BodyBarrel"};
  std::uint8_t kind = std::uint8_t(element_kind_choice(e));
  ImGui::BeginDisabled(input.kind_locked);
  if (choice_combo("Element Kind", kind_closed[kind], kind_items, 4, kind)) {
    change_element_kind(e, ElementKindChoice(kind));
    report.merge(structural_report());
  }
  ImGui::EndDisabled();
  // IsItemHovered asks about the last item submitted, here the closed combo, so this has to stay
  // right after it. AllowWhenDisabled is needed because a disabled item otherwise counts as not
  // hovered.
  if (input.kind_locked && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("Close the Automatic Controls window to change the element kind.");
  }
  ImGui::Separator();
  // The rows of each element live under its own number, so text typed for one element is never
  // taken by another when the selection moves; the sections' open states are shared.
  const std::size_t count = input.element_count;
  // Runs the section's rows at once and merges their report. It is called only for open sections,
  // so a closed one cannot change the element.
  const auto body = [&](auto&& rows) {
    ImGui::PushID(int(index));
    report.merge(rows());
    ImGui::PopID();
  };
  // Asked after the kind combo has run, so a face just turned into a barrel shows the barrel's
  // sections straight away.
  if (std::holds_alternative<core::LensSurface>(e.kind)) {
    if (section("Geometry", ui::PanelIcon::Geometry, true))
      body([&] { return geometry_rows(e, count); });
    ImGui::Separator();
    if (section("Medium", ui::PanelIcon::Medium, false)) body([&] { return medium_rows(e); });
    ImGui::Separator();
    if (section("Coating", ui::PanelIcon::Coating, false)) body([&] { return coating_rows(e); });
  } else if (std::holds_alternative<core::BodyBarrel>(e.kind)) {
    ui::probed_text("Advanced body barrel element.");
    ImGui::PushTextWrapPos(0.0f);
    ui::probed_weak_text(
        "Rarely needed. Edit this only when you are deliberately tuning lens-body ghost paths.");
    ImGui::PopTextWrapPos();
    ImGui::Separator();
    if (section("Geometry", ui::PanelIcon::Geometry, true))
      body([&] { return geometry_rows(e, count); });
    ImGui::Separator();
    if (section("Surface", ui::PanelIcon::Geometry, false)) body([&] { return surface_rows(e); });
    ImGui::Separator();
    if (section("Material", ui::PanelIcon::Material, false))
      body([&] { return barrel_material_rows(e); });
  } else {
    if (section("Geometry", ui::PanelIcon::Geometry, true))
      body([&] { return geometry_rows(e, count); });
  }
  ImGui::PopID();
  // The element is moved out last because the lambdas above refer to it. Without a change the
  // result stays empty, so merely showing the panel leaves no edit behind.
  if (report.any()) {
    result.element = std::move(e);
    result.report = report;
  }
  return result;
}

}  // namespace zelvik::gui::widgets

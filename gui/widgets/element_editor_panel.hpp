#pragma once
// The element editor of the Lens System window: the kind chooser and the sections that edit the
// selected element's parameters. It works on a copy of the element and hands the copy back only
// when something changed, with the report the edit asks for.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/model/lens_system.hpp"
#include "gui/widgets/lens_system_edits.hpp"

namespace zelvik::gui::widgets {

enum class ElementKindChoice : std::uint8_t { Iris = 0, Sensor = 1, LensFace = 2, BodyBarrel = 3 };
enum class GlassTypeChoice : std::uint8_t { Air = 0, Simple = 1, Sellmeier = 2 };
enum class LensFaceChoice : std::uint8_t { Spherical = 0, Cylindrical = 1, Flat = 2 };

ElementKindChoice element_kind_choice(const core::Element& element);
GlassTypeChoice glass_type_choice(const core::Material& material);
LensFaceChoice lens_face_choice(const core::LensSurface& surface);

// Changes the kind: the outgoing kind's parameters are remembered in the element, the incoming
// kind's come from what it remembers or from defaults; every kind but a lens face gets air after
// it and no coating. Nothing happens when the kind is already `to`.
void change_element_kind(core::Element& element, ElementKindChoice to);
// A new surface shape keeping the aperture (and the radius and axis where the new shape has them).
core::LensSurface convert_lens_face(const core::LensSurface& surface, LensFaceChoice to);
// The medium converted to another glass type.
core::Material convert_medium(const core::Material& material, GlassTypeChoice to);
// Index and dispersion read from Sellmeier coefficients, as the Simple rows show them.
core::SimpleGlass simple_glass_from_sellmeier(const core::SellmeierCoefficients& c);
// The coefficients a medium has as Sellmeier glass (zeros for air).
core::SellmeierCoefficients sellmeier_from_medium(const core::Material& material);

struct ElementEditResult {
  std::optional<core::Element> element;  // present only when something changed
  ChangeReport report;
};

struct ElementEditorInput {
  std::optional<std::size_t> selected_index;
  std::optional<core::Element> element;  // a copy of the selected element, none when it is gone
  std::size_t element_count = 0;
  // While an Automatic Controls dialog holds backups of the lens, the kind cannot change.
  bool kind_locked = false;
};

ElementEditResult element_editor_panel(const ElementEditorInput& input);

// The six coefficient rows, enabled or greyed; true when a value changed.
bool sellmeier_coefficient_rows(core::SellmeierCoefficients& coefficients, bool enabled);

}  // namespace zelvik::gui::widgets

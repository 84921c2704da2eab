#pragma once
// The rows of the Lens System window's element list: number, kind icon, kind label and, for lens
// faces, a swatch of the medium after the face. A click selects or deselects a row.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/model/lens_system.hpp"
#include "gui/ui/theme.hpp"

namespace zelvik::gui::widgets {

// "LensFace (Spherical)", "BodyBarrel (Advanced)", "Iris", "Sensor", ...
std::string element_kind_label(const core::Element& element);
// "3 | Iris": the row text (and the probe label) of element `index`.
std::string element_row_text(std::size_t index, const core::Element& element);

// The medium class of a lens face ("AIR", "GLASS" or "SELL"); none for other kinds.
std::optional<std::string> medium_class(const core::Element& element);
std::string medium_tooltip(const std::string& medium_class);
ui::Rgb medium_swatch_color(const std::string& medium_class, bool dark);

// Draws every row into the caller's (scrolling) layout.
void draw_element_list_rows(const std::vector<core::Element>& elements, bool& element_picked,
                            std::optional<std::size_t>& selected_element, bool& ghost_focus);

}  // namespace zelvik::gui::widgets

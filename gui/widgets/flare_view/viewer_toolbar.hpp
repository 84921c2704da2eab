#pragma once
// The strip above the flare view: the starburst and glow switches with their settings windows,
// the viewer's colour choices (viewing colour space, display transform), the "OCIO Display
// Transform" window with its configuration loading, and the OpenFX window's button.

#include <optional>
#include <string>
#include <vector>

#include "gui/widgets/flare_view/flare_view_panel.hpp"

namespace zelvik::gui::flare_view {

// The "Raw" to "Gamma 2.6" entries and "OCIO..."; choosing "OCIO..." raises `ocio_chosen` and
// leaves the value alone.
void draw_display_transform_combo(DisplayTransform& transform, bool& ocio_chosen);

// One selectable entry per text; a pick sets `chosen` and raises `changed`.
void draw_ocio_choice_combos(const std::vector<std::string>& texts, std::string& chosen,
                             bool& changed);

// The body of the "OCIO Display Transform" window; what the user did this frame.
colour::OcioWindowResult draw_ocio_config_picker(FlareViewPanel& panel,
                                                 dialogs::FileDialogService* dialog);

// The toolbar row, with its actions applied to the document and the panel; returns their report.
ChangeReport draw_viewer_toolbar(ui::Toolkit& toolkit, const FlareViewInputs& in,
                                 FlareViewPanel& panel, const FlareViewServices& services);

}  // namespace zelvik::gui::flare_view

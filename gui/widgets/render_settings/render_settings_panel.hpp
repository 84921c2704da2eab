#pragma once
// The body of the editor's side panel: light, projection, sensor, aperture, image and colour,
// and the render engine with its quality presets. Edits the document's settings in place and
// reports what the frame's edits ask for.

#include <optional>
#include <span>

#include "core/model/lens_system.hpp"
#include "core/model/preset.hpp"
#include "core/model/render_settings.hpp"
#include "gui/editing/change_report.hpp"
#include "gui/widgets/render_settings/quality_presets.hpp"

namespace zelvik::gui::render_settings {

ChangeReport render_settings_panel(core::RenderSettings& settings,
                                   std::span<core::Element> elements,
                                   core::PresetCursorSettings& cursor);

// The list of the working colour space combo; writes the clicked entry into `space`.
void draw_working_color_space_combo(core::WorkingColorSpace& space);
const char* working_color_space_text(core::WorkingColorSpace space);

// The "fx", "fy", "px", "py" rows of the manual projection.

// The remembered quality choice of the current GUI context (none before the Simulation
// section was first shown).
std::optional<QualityChoiceMemory> quality_choice_memory();

}  // namespace zelvik::gui::render_settings

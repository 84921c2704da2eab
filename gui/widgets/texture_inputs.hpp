#pragma once
// The "OpenFX" window's body, editing the session's OpenFxViewSettings (how the editor uses the
// clips the plug-in sent), and the manual pinhole rows of the Render Settings panel's Projection
// section.

#include <cstdint>
#include <optional>
#include <utility>

#include "core/model/render_settings.hpp"
#include "gui/editing/openfx_view_settings.hpp"
#include "gui/widgets/lens_system_edits.hpp"

namespace zelvik::gui::widgets {

// What the window shows of the captured clips; a size is present when the clip was captured.
struct TextureInputView {
  std::optional<double> snapshot_frame;
  std::optional<PixelSize> format_size;
  std::optional<PixelSize> iris_size;
  std::optional<PixelSize> dirtmap_size;
  std::optional<PixelSize> barrel_size;
};

// What the frame does next: a format size to set, a preview (Retrace when a size was requested
// or the iris changed, else Redraw) when inputs changed, else a new upload of the plate.
struct TextureInputReports {
  bool inputs_changed = false;
  bool iris_changed = false;
  bool display_changed = false;
  std::optional<PixelSize> format_size_request;
};

void draw_texture_inputs_panel(const TextureInputView& view, OpenFxViewSettings& settings,
                               PixelSize current_format_size, TextureInputReports& reports);
void draw_format_blend_options(FormatBlendMode& mode, bool& display_changed);

// "fx:", "fy:" / "px:", "py:" in a two-column grid; each change marks the document changed and
// asks for a Retrace. The caller draws them disabled while auto-find is on.
void draw_manual_projection_grid(core::RenderSettings& settings, ChangeReport& report);

}  // namespace zelvik::gui::widgets

#pragma once
// The "Glow Settings" and "Starburst Settings" windows: bodies that edit only post-process
// settings, and the window's backup for Cancel (on the shared preview-dialog steps).

#include <optional>
#include <utility>

#include "core/model/render_settings.hpp"
#include "gui/editing/change_report.hpp"
#include "gui/widgets/preview_dialog.hpp"

namespace zelvik::gui::render_settings {

// Set `changed` when any control changed (never cleared here); `apply` and `cancel` by the
// button row.
void draw_glow_settings(bool& changed, core::RenderSettings& settings, bool& apply, bool& cancel);
void draw_starburst_settings(bool& changed, core::RenderSettings& settings, bool& apply,
                             bool& cancel);

// The "Apply" and "Cancel" buttons.
void apply_cancel_buttons(bool& apply, bool& cancel);

// One settings window's open state and backup. `T` is the settings group the window edits.
template <class T>
class PostProcessWindow {
 public:
  bool is_open() const { return backup_.has_value(); }
  // Opening keeps what the group holds now, for Cancel.
  void open(const T& current) {
    if (!backup_) backup_ = current;
  }
  // After the body of a frame: what the frame asks for. `closed` is the title bar's close button.
  ChangeReport finish_frame(T& current, bool changed, bool apply, bool cancel, bool closed) {
    ChangeReport report;
    if (!backup_) return report;
    // The settings are edited in place, so a change needs no preview of its own.
    bool open = true;
    const widgets::DialogOutcome outcome = widgets::run_preview_dialog(
        backup_, open, {.changed = changed, .apply = apply, .cancel = cancel, .closed = closed},
        [] {}, [&](T& backup) { current = std::move(backup); });
    if (outcome == widgets::DialogOutcome::Unchanged) return report;
    report.mark_changed = true;
    report.raise(PreviewUpdate::PostProcess);
    return report;
  }

 private:
  std::optional<T> backup_;
};

// Draws the window titled "Glow Settings" (300 wide) or "Starburst Settings" (360 wide) while
// it is open and handles its buttons and close box.
ChangeReport glow_window(PostProcessWindow<core::GlowSettings>& window,
                         core::RenderSettings& settings);
ChangeReport starburst_window(PostProcessWindow<core::StarburstSettings>& window,
                              core::RenderSettings& settings);

}  // namespace zelvik::gui::render_settings

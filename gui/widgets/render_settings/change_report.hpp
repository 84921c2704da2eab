#pragma once
// What a panel's edits of one frame ask of the editor: whether the document changed, whether
// the Sensor elements must follow the sensor window, and how much of the preview to redo.

#include <algorithm>
#include <cstdint>

namespace zelvik::gui::panels {

// Higher levels include the lower ones.
enum class PreviewUpdate : std::uint8_t { None = 0, PostProcess = 1, Redraw = 2, Retrace = 3 };

struct ChangeReport {
  bool structure_changed = false;
  bool sync_sensor_elements = false;
  bool show_all_body_ghosts = false;
  bool mark_changed = false;
  PreviewUpdate update = PreviewUpdate::None;

  // Never lowers the level.
  void raise(PreviewUpdate level) { update = std::max(update, level); }
  void merge(const ChangeReport& other) {
    structure_changed |= other.structure_changed;
    sync_sensor_elements |= other.sync_sensor_elements;
    show_all_body_ghosts |= other.show_all_body_ghosts;
    mark_changed |= other.mark_changed;
    raise(other.update);
  }
  bool operator==(const ChangeReport&) const = default;
};

}  // namespace zelvik::gui::panels

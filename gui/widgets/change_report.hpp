#pragma once
// What a panel's edits of one frame ask of the editor: whether the document changed, whether
// the lens changed shape, whether the Sensor elements must follow the sensor window, and how
// much of the preview to redo.

#include <algorithm>

#include "gui/editing/preview_update.hpp"

namespace zelvik::gui::widgets {

using gui::PreviewUpdate;

struct ChangeReport {
  bool structure_changed = false;     // the lens or a ghost list changed shape: refresh ghosts
  bool sync_sensor_elements = false;  // sensor elements follow the sensor window
  bool show_all_body_ghosts = false;  // render every lens-body ghost after the next refresh
  bool mark_changed = false;          // the document was edited (one undo entry per frame)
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
  bool any() const {
    return structure_changed || sync_sensor_elements || show_all_body_ghosts || mark_changed ||
           update != PreviewUpdate::None;
  }
  bool operator==(const ChangeReport&) const = default;
};

}  // namespace zelvik::gui::widgets

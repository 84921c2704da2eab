#pragma once
// What the edits of one frame ask of the editor: whether the document changed, whether the lens
// changed shape, whether the Sensor elements must follow the sensor window, and how much of the
// preview to redo. Every panel and window reports in it; the session turns it into engine work.

#include <algorithm>
#include <cstdint>

#include "gui/editing/preview_update.hpp"

namespace zelvik::gui {

// Packed into 64 bits, byte 0 lowest: the four switches, then the update level.
struct ChangeReport {
  bool structure_changed = false;     // the lens or a ghost list changed shape: refresh ghosts
  bool sync_sensor_elements = false;  // sensor elements follow the sensor window
  bool show_all_body_ghosts = false;  // render every lens-body ghost after the next refresh
  bool mark_changed = false;          // the document was edited (one undo entry per frame)
  PreviewUpdate update = PreviewUpdate::None;

  // Never lowers the level.
  void raise(PreviewUpdate level) { update = std::max(update, level); }
  // Several edits of one frame: switches or-ed, the highest level kept.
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
  std::uint64_t pack() const {
    return std::uint64_t{structure_changed} | std::uint64_t{sync_sensor_elements} << 8 |
           std::uint64_t{show_all_body_ghosts} << 16 | std::uint64_t{mark_changed} << 24 |
           std::uint64_t{static_cast<std::uint8_t>(update)} << 32;
  }
  static ChangeReport unpack(std::uint64_t bits) {
    ChangeReport r;
    r.structure_changed = (bits & 0xff) != 0;
    r.sync_sensor_elements = ((bits >> 8) & 0xff) != 0;
    r.show_all_body_ghosts = ((bits >> 16) & 0xff) != 0;
    r.mark_changed = ((bits >> 24) & 0xff) != 0;
    r.update = static_cast<PreviewUpdate>(std::min<std::uint64_t>((bits >> 32) & 0xff, 3));
    return r;
  }
  bool operator==(const ChangeReport&) const = default;
};

}  // namespace zelvik::gui

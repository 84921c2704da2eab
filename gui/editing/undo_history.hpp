#pragma once
// The edited document's undo history and the byte form that tells whether it has unsaved
// changes. A snapshot holds only what undo restores: the lens system, the ghost setups, the
// render settings and the light cursor; selections, metadata and paths are not part of it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/model/preset.hpp"

namespace zelvik::gui {

struct DocumentSnapshot {
  std::vector<core::Element> elements;
  std::optional<std::string> label;
  std::vector<core::GhostSetup> lens_ghosts;
  std::vector<core::GhostSetup> lens_body_ghosts;
  std::uint64_t lens_ghost_render_count = 0;
  std::uint64_t body_ghost_render_count = 0;
  core::RenderSettings render_settings;
  core::PresetCursorSettings cursor_settings;
  bool operator==(const DocumentSnapshot&) const = default;
};

// The dirty-tracking form: the compact form of the render preset (lens system, render settings,
// ghost setups, as the editor sends it to the plug-in) followed by the cursor's colour and scale
// as raw little-endian floats and its render switch as one byte. None when serialising fails.
std::optional<std::vector<std::uint8_t>> snapshot_document_state(const DocumentSnapshot& snapshot);

// Changed exactly when the forms differ; no baseline, or a form that cannot be made, is changed.
bool forms_differ(const std::optional<std::vector<std::uint8_t>>& saved,
                  const DocumentSnapshot& current);

class UndoHistory {
 public:
  static constexpr std::size_t kCapacity = 100;

  explicit UndoHistory(DocumentSnapshot initial);

  // Drops the redo tail, appends, and forgets the oldest entries beyond the capacity.
  void push(DocumentSnapshot snapshot);
  bool can_undo() const { return cursor_ > 0; }
  bool can_redo() const { return cursor_ + 1 < snapshots_.size(); }
  // The entry to restore after moving the cursor, or none when the step is not possible. Steps
  // clear a pending snapshot and never push.
  std::optional<DocumentSnapshot> undo();
  std::optional<DocumentSnapshot> redo();

  std::size_t size() const { return snapshots_.size(); }
  std::size_t cursor() const { return cursor_; }
  const DocumentSnapshot& current() const { return snapshots_[cursor_]; }

  bool pending_snapshot() const { return pending_; }
  void set_pending_snapshot(bool pending) { pending_ = pending; }

 private:
  std::deque<DocumentSnapshot> snapshots_;  // never empty
  std::size_t cursor_ = 0;                  // the entry matching the document
  bool pending_ = false;                    // an edit waits for its snapshot
};

// What the pointer did in one frame.
struct FramePointer {
  bool button_held = false;
  bool released = false;
};

// The end-of-frame rule: an edit made while no pointer button is held is pushed at once; one made
// during a drag waits and is pushed in the frame of the next release, so a drag is one entry.
// `take` makes the snapshot of the document as it is now.
template <typename TakeSnapshot>
void end_of_frame_snapshot(UndoHistory& history, bool edited_this_frame, FramePointer pointer,
                           TakeSnapshot&& take) {
  if (edited_this_frame) {
    if (pointer.button_held || history.pending_snapshot()) {
      history.set_pending_snapshot(true);
    } else {
      history.set_pending_snapshot(false);
      history.push(take());
    }
  }
  if (pointer.released && history.pending_snapshot()) {
    history.set_pending_snapshot(false);
    history.push(take());
  }
}

}  // namespace zelvik::gui

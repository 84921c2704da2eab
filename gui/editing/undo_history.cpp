/*
 * Turns a snapshot into bytes for the unsaved-changes check, and keeps the snapshots that undo and
 * redo walk with a single cursor. Stepping only moves the cursor and returns a copy; push alone
 * adds or removes entries after construction.
 */
#include "gui/editing/undo_history.hpp"

#include "core/model/compact.hpp"

namespace zelvik::gui {

std::optional<std::vector<std::uint8_t>> snapshot_document_state(const DocumentSnapshot& s) {
  core::RenderPreset preset;
  preset.lens_system.elements = s.elements;
  preset.lens_system.label = s.label;
  preset.render_settings = s.render_settings;
  preset.ghost_setups.lens_ghost_render_count = s.lens_ghost_render_count;
  preset.ghost_setups.body_ghost_render_count = s.body_ghost_render_count;
  preset.ghost_setups.lens_ghosts = s.lens_ghosts;
  preset.ghost_setups.lens_body_ghosts = s.lens_body_ghosts;
  core::CompactWriter w;
  core::write_compact_value(w, preset);
  const core::PresetCursorSettings& c = s.cursor_settings;
  for (const float v : {c.color[0], c.color[1], c.color[2], c.scale}) w.write_f32(v);
  w.write_u8(c.render ? 1 : 0);
  if (w.error()) return std::nullopt;
  return w.take_bytes();
}

bool forms_differ(const std::optional<std::vector<std::uint8_t>>& saved,
                  const DocumentSnapshot& current) {
  if (!saved) return true;
  const auto now = snapshot_document_state(current);
  return !now || *now != *saved;
}

UndoHistory::UndoHistory(DocumentSnapshot initial) {
  snapshots_.push_back(std::move(initial));
}

void UndoHistory::push(DocumentSnapshot snapshot) {
  // With four entries and the cursor at 1, entries 2 and 3 go and the new one lands at index 2. At
  // the newest entry the range is empty.
  snapshots_.erase(snapshots_.begin() + std::ptrdiff_t(cursor_) + 1, snapshots_.end());
  snapshots_.push_back(std::move(snapshot));
  cursor_ = snapshots_.size() - 1;
  while (snapshots_.size() > kCapacity) {
    snapshots_.pop_front();
    // Indices shift down with the front entry gone: 101 entries with the cursor at 100 become 100
    // with it at 99.
    if (cursor_ > 0) --cursor_;
  }
}

std::optional<DocumentSnapshot> UndoHistory::undo() {
  if (!can_undo()) return std::nullopt;
  // Left set, the flag would make the next pointer release push the restored state and drop the
  // redo tail.
  pending_ = false;
  --cursor_;
  return snapshots_[cursor_];
}

std::optional<DocumentSnapshot> UndoHistory::redo() {
  if (!can_redo()) return std::nullopt;
  pending_ = false;
  ++cursor_;
  return snapshots_[cursor_];
}

}  // namespace zelvik::gui

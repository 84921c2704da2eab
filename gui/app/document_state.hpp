#pragma once
// The edited document: the lens system, render settings, ghost setups and light cursor under
// edit, with the metadata, origin and selections around them, the byte form of the last saved
// state (the dirty check compares against it) and the undo history. Owned by the GUI thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/preset.hpp"
#include "gui/app/app_types.hpp"
#include "gui/editing/ghost_selection.hpp"
#include "gui/editing/undo_history.hpp"

namespace zelvik::gui {

struct DocumentState {
  core::LensSystem lens_system;
  core::RenderSettings render_settings;
  core::GhostSetups ghost_setups;
  core::PresetCursorSettings cursor_settings;
  std::optional<std::string> author_name;
  std::optional<std::string> description;
  DocumentOrigin origin;
  std::optional<std::size_t> selected_element;
  GhostSelectionState selection;
  // The dirty-tracking form as last saved, applied or loaded; none: no usable baseline.
  std::optional<std::vector<std::uint8_t>> saved_state;
  UndoHistory undo;
  bool edited_this_frame = false;
  std::optional<std::uint64_t> pending_baseline;  // its GhostsRefreshed re-takes the baseline
  std::optional<std::uint64_t> pending_sort;      // its GhostsSorted pushes a snapshot

  // A session's new document: the preset's parts (elements deep-copied), a clean baseline and
  // a history holding its one snapshot. The preset's GUI state is installed separately
  // (apply_loaded_document); its thumbnail is not kept.
  DocumentState(const core::Preset& preset, DocumentOrigin origin);
};

DocumentSnapshot document_snapshot(const DocumentState& doc);

// The current document becomes the baseline and the only history entry.
void mark_saved(DocumentState& doc);

// Changed since the baseline, by byte comparison; selections and metadata do not count.
bool is_dirty(const DocumentState& doc);

// Installs an undo entry: the document parts, the element selection kept only when it still
// names an element, the ghost selection clamped. The caller asks the engine to refresh ghosts.
void restore_undo_snapshot(DocumentState& doc, DocumentSnapshot snapshot);

// The Edit menu's steps; false when there is nothing to step to. They restore, never push.
bool undo_step(DocumentState& doc);
bool redo_step(DocumentState& doc);

// The end-of-frame rule: the frame's edits become one snapshot, a drag one snapshot at release.
void end_of_frame_snapshot(DocumentState& doc, FramePointer pointer);

// Installs the GUI state stored with a preset: cursor, ghost selections (dropped with an info
// line when the lists lack them), filter, highlight and active list.
void apply_loaded_document(DocumentState& doc, const core::PresetGuiState& state);

// The preset to save or apply: the document, the given metadata, no thumbnail, and the GUI
// state with the identities of the selected ghosts.
core::Preset build_preset_from_document(const DocumentState& doc,
                                        const core::PresetMetadata& metadata);

}  // namespace zelvik::gui

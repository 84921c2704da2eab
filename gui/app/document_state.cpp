/*
 * Keeps a document, its undo history and its saved baseline in step. Snapshots carry the
 * document's parts between the live state and the history, and the byte form of a snapshot serves
 * as the baseline for the dirty check. Undo and redo install a snapshot without touching the
 * baseline, so stepping back to the saved contents can make a document clean again. A preset's GUI
 * state is installed in a separate step, after construction, since its saved ghosts are looked up
 * in the document's lists.
 */
#include "gui/app/document_state.hpp"

#include <fmt/format.h>

#include "core/util/log.hpp"

namespace zelvik::gui {
namespace {

constexpr std::string_view kAppTarget = "zelvik_gui::app";
constexpr std::string_view kDocumentTarget = "zelvik_gui::app::document_state";

// Takes the parts one by one so that the constructor can call it before a DocumentState is
// complete. Author, description, origin and selections are left out, so undo does not bring them
// back and the dirty check does not see them.
DocumentSnapshot snapshot_of(const core::LensSystem& lens, const core::RenderSettings& settings,
                             const core::GhostSetups& ghosts,
                             const core::PresetCursorSettings& cursor) {
  DocumentSnapshot s;
  s.elements = lens.elements;
  s.label = lens.label;
  s.lens_ghosts = ghosts.lens_ghosts;
  s.lens_body_ghosts = ghosts.lens_body_ghosts;
  s.lens_ghost_render_count = ghosts.lens_ghost_render_count;
  s.body_ghost_render_count = ghosts.body_ghost_render_count;
  s.render_settings = settings;
  s.cursor_settings = cursor;
  return s;
}

// With no compact form it warns and gives nothing; the document then has no baseline, and the
// failure is not raised further.
std::optional<std::vector<std::uint8_t>> baseline_of(const DocumentSnapshot& s) {
  auto form = snapshot_document_state(s);
  if (!form) {
    core::log_warn(kDocumentTarget,
                   "Failed to serialize editor document state for dirty tracking: {}",
                   "the document has no compact form");
  }
  return form;
}

std::string identity_debug(const core::GhostIdentity& id) {
  return fmt::format("GhostIdentity {{ path_id: {}, kind: {} }}", id.path_id,
                     id.kind == core::GhostKind::Lens ? "Lens" : "LensBody");
}

// Finds the saved ghost by kind and path id, not by position, so a reordered list still gives the
// right index.
std::optional<std::size_t> find_ghost(const std::vector<core::GhostSetup>& list,
                                      const std::optional<core::GhostIdentity>& saved,
                                      const char* kind_name) {
  if (!saved) return std::nullopt;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].kind == saved->kind && list[i].path_id == saved->path_id) return i;
  }
  core::log_info(kAppTarget, "Saved selected {} ghost was not found in this preset: {}", kind_name,
                 identity_debug(*saved));
  return std::nullopt;
}

}  // namespace

DocumentState::DocumentState(const core::Preset& preset, DocumentOrigin origin_in)
    : lens_system(preset.lens_system),
      render_settings(preset.render_settings),
      ghost_setups(preset.ghost_setups),
      author_name(preset.metadata.author_name),
      description(preset.metadata.description),
      origin(std::move(origin_in)),
      undo(snapshot_of(preset.lens_system, preset.render_settings, preset.ghost_setups,
                       core::PresetCursorSettings{})) {
  selection.highlight_selected_ghost = false;
  // Set here and not in the initialiser list: saved_state is declared before undo, so it would be
  // initialised before there is a history to read.
  saved_state = baseline_of(undo.current());
}

DocumentSnapshot document_snapshot(const DocumentState& doc) {
  return snapshot_of(doc.lens_system, doc.render_settings, doc.ghost_setups, doc.cursor_settings);
}

void mark_saved(DocumentState& doc) {
  DocumentSnapshot s = document_snapshot(doc);
  // Must come before the next line, which gives the snapshot away.
  doc.saved_state = baseline_of(s);
  doc.undo = UndoHistory(std::move(s));
  doc.edited_this_frame = false;
}

bool is_dirty(const DocumentState& doc) {
  return forms_differ(doc.saved_state, document_snapshot(doc));
}

void restore_undo_snapshot(DocumentState& doc, DocumentSnapshot s) {
  doc.lens_system.elements = std::move(s.elements);
  doc.lens_system.label = std::move(s.label);
  doc.render_settings = std::move(s.render_settings);
  doc.ghost_setups.lens_ghosts = std::move(s.lens_ghosts);
  doc.ghost_setups.lens_body_ghosts = std::move(s.lens_body_ghosts);
  doc.ghost_setups.lens_ghost_render_count = s.lens_ghost_render_count;
  doc.ghost_setups.body_ghost_render_count = s.body_ghost_render_count;
  doc.cursor_settings = s.cursor_settings;
  // An undo can shorten the element list: with index 4 selected and 4 elements left, the selection
  // is dropped.
  if (doc.selected_element && *doc.selected_element >= doc.lens_system.elements.size()) {
    doc.selected_element.reset();
  }
  clamp_ghost_selection(doc.selection, doc.ghost_setups);
}

bool undo_step(DocumentState& doc) {
  auto entry = doc.undo.undo();
  if (!entry) return false;
  restore_undo_snapshot(doc, std::move(*entry));
  return true;
}

bool redo_step(DocumentState& doc) {
  auto entry = doc.undo.redo();
  if (!entry) return false;
  restore_undo_snapshot(doc, std::move(*entry));
  return true;
}

void end_of_frame_snapshot(DocumentState& doc, FramePointer pointer) {
  const bool edited = doc.edited_this_frame;
  // Cleared before the rule runs, with the old value kept in edited, so the next frame starts
  // afresh.
  doc.edited_this_frame = false;
  // The snapshot is passed as a callable, so the document is copied only if the callee asks for
  // it.
  gui::end_of_frame_snapshot(doc.undo, edited, pointer, [&] { return document_snapshot(doc); });
}

// Changes the cursor, which snapshots include, but leaves saved_state and undo alone; retaking the
// baseline is up to the caller.
void apply_loaded_document(DocumentState& doc, const core::PresetGuiState& state) {
  doc.cursor_settings = state.cursor;
  GhostSelectionState& sel = doc.selection;
  sel.selected_ghost_index[0] =
      find_ghost(doc.ghost_setups.lens_ghosts, state.selected_lens_ghost, "Lens");
  sel.selected_ghost_index[1] =
      find_ghost(doc.ghost_setups.lens_body_ghosts, state.selected_lens_body_ghost, "LensBody");
  doc.selected_element.reset();
  sel.active_ghost_kind = state.active_ghost_kind;
  sel.highlight_selected_ghost = state.highlight_selected_ghost;
  sel.ghost_visibility_filter = state.ghost_visibility_filter;
  sel.ghost_focus = false;
  clamp_ghost_selection(sel, doc.ghost_setups);
}

core::Preset build_preset_from_document(const DocumentState& doc,
                                        const core::PresetMetadata& metadata) {
  core::Preset p;
  p.lens_system = doc.lens_system;
  p.render_settings = doc.render_settings;
  p.ghost_setups = doc.ghost_setups;
  p.metadata = metadata;
  const GhostSelectionState& sel = doc.selection;
  p.gui_state.ghost_visibility_filter = sel.ghost_visibility_filter;
  p.gui_state.highlight_selected_ghost = sel.highlight_selected_ghost;
  p.gui_state.active_ghost_kind = sel.active_ghost_kind;
  p.gui_state.cursor = doc.cursor_settings;
  const auto identity =
      [](const std::vector<core::GhostSetup>& list,
         const std::optional<std::size_t>& index) -> std::optional<core::GhostIdentity> {
    // An index past the end counts as no selection, so a stale one is not saved.
    if (!index || *index >= list.size()) return std::nullopt;
    return core::GhostIdentity{list[*index].path_id, list[*index].kind};
  };
  p.gui_state.selected_lens_ghost =
      identity(doc.ghost_setups.lens_ghosts, sel.selected_ghost_index[0]);
  p.gui_state.selected_lens_body_ghost =
      identity(doc.ghost_setups.lens_body_ghosts, sel.selected_ghost_index[1]);
  return p;
}

}  // namespace zelvik::gui

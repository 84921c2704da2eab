#pragma once
// What the Lens System window and its dialogs hand back to their host: the change report of the
// frame and the queued edits of the lens and the ghost lists, applied after all windows of the
// frame were drawn.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "gui/editing/change_report.hpp"

namespace zelvik::gui::widgets {

// mark_changed and a Retrace: what every edit of an element field reports.
ChangeReport element_edit_report();
// structure_changed, mark_changed and a Retrace: an insert, removal, duplicate or move.
ChangeReport structural_report();

namespace edit {
struct ReplaceElement {
  std::size_t index = 0;  // into the element list as it was when the frame began
  core::Element element;
};
struct InsertElement {
  std::optional<std::size_t> after;  // the selected element, or none to append
};
struct RemoveElement {
  std::size_t index = 0;
};
struct DuplicateElement {
  std::size_t index = 0;
};
struct MoveElementUp {
  std::size_t index = 0;
};
struct MoveElementDown {
  std::size_t index = 0;
};
struct SetGhostRenderCount {
  core::GhostKind kind = core::GhostKind::Lens;
  std::uint64_t count = 0;
};
struct SetGhostTweaks {
  core::GhostKind kind = core::GhostKind::Lens;
  std::size_t index = 0;
  std::optional<core::GhostTweaks> tweaks;
};
struct ResetGhostTweaks {
  core::GhostKind kind = core::GhostKind::Lens;
};
struct RequestGhostSort {
  core::GhostKind kind = core::GhostKind::Lens;
};
}  // namespace edit

using LensSystemAction =
    std::variant<edit::ReplaceElement, edit::InsertElement, edit::RemoveElement,
                 edit::DuplicateElement, edit::MoveElementUp, edit::MoveElementDown,
                 edit::SetGhostRenderCount, edit::SetGhostTweaks, edit::ResetGhostTweaks,
                 edit::RequestGhostSort>;

// One frame's queued edits and merged report.
struct PendingEdits {
  std::vector<LensSystemAction> actions;
  ChangeReport report;
};

// The element "+" inserts: a spherical face (R 100, aperture 20) into simple glass 1.65, 10 mm on.
core::Element default_new_element();

// What applying a frame's edits touches.
struct LensSystemDocument {
  std::vector<core::Element>& elements;
  core::GhostSetups& ghost_setups;
  std::optional<std::size_t>& selected_element;
};

// Applies the element replacements of the queue. They were made from the element list as the
// frame began, so they go in before anything moves an element (and before the dialogs of the
// frame write their previews); later calls skip them.
void apply_element_replacements(LensSystemDocument doc, PendingEdits& pending);
// Applies the rest of the queue in order, adding to the report; the ghost lists to sort are
// appended to `sort_requests` for the host to send to the engine. An element selection the lens
// no longer has afterwards is dropped.
void apply_lens_system_actions(LensSystemDocument doc, PendingEdits& pending,
                               std::vector<core::GhostKind>& sort_requests);

// Tweaks equal to the neutral ones are stored as absent.
bool tweaks_are_neutral(const core::GhostTweaks& tweaks);

}  // namespace zelvik::gui::widgets

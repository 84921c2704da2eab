#pragma once
// The Lens System window: the element list with its buttons, the element editor, the ghost list
// with its filters and counts, and the selected ghost's tweaks; and the per-frame host that draws
// it with the Automatic Controls windows and then applies the frame's queued edits.
//
// The window works on the model records through the context below. It never moves elements or
// edits ghost lists while it draws: it queues edits, which the host applies after every window of
// the frame, and returns one report for the frame (the preview level it asks for, whether the
// document changed, whether a drag is still going on).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"
#include "gui/editing/ghost_selection.hpp"
#include "gui/ui/input_log.hpp"
#include "gui/widgets/lens_system_controls.hpp"
#include "gui/widgets/lens_system_edits.hpp"

namespace zelvik::gui::widgets {

// A traced ghost and, for lens-body ghosts, the body barrel that produced it.
struct GhostDrawSummary {
  std::uint64_t path_id = 0;
  core::GhostKind kind = core::GhostKind::Lens;
  std::optional<std::size_t> barrel_element;
};

// This frame's keys for the two lists, and the height limit of their scroll areas.
struct LensSystemKeys {
  bool arrow_up = false;
  bool arrow_down = false;
  bool escape = false;
  float list_max_height = 180.0f;
};
// The keys as the window reads them: presses (repeats included) of this frame, none while a text
// field has the keyboard.
LensSystemKeys lens_system_keys(const ui::InputLog& input, bool text_field_focused,
                                float list_max_height);

// The document's own records. The selections are edited in place as the window draws (a pick's
// `ghost_picked` is cleared in the same record once the list has scrolled to it); the lens and
// the ghost lists only through the queued edits.
struct LensSystemPanelContext {
  std::vector<core::Element>& elements;
  core::GhostSetups& ghost_setups;
  std::optional<std::size_t>& selected_element;
  GhostSelectionState& selection;
  core::RenderEngine engine = core::RenderEngine::Standard;
  std::span<const GhostDrawSummary> ghost_draw_summaries;
  bool& element_picked;  // scroll the element list to the selection (cleared once done)
  AutomaticControlsState& dialogs;
};

// The window's body into the current layout; queues its edits.
void draw_lens_system_window(LensSystemPanelContext& ctx, const LensSystemKeys& keys,
                             PendingEdits& pending);

struct LensSystemFrame {
  ChangeReport report;
  std::vector<core::GhostKind> sort_requests;  // engine jobs to send: sort these lists
  bool gesture_active = false;  // a drag or typing is going on: one undo entry at its end
};

// One frame of the right side panel: the window (inside a scroll area), the open Automatic
// Controls windows, then the edits in order.
LensSystemFrame draw_automatic_controls_windows(LensSystemPanelContext& ctx,
                                                const LensSystemKeys& keys);

// Ghosts under the pointer are ordered by this rule: brighter first, then the rendered position,
// then the path id, then lens before lens-body.
struct GhostHit {
  std::uint64_t path_id = 0;
  core::GhostKind kind = core::GhostKind::Lens;
  float brightness = 0.0f;
};
bool compare_ghost_brightness(const core::GhostSetups& setups, const GhostHit& a,
                              const GhostHit& b);

// The indices of the active list shown as rows under the filter.
std::vector<std::size_t> visible_ghost_rows(const core::GhostSetups& setups, core::GhostKind kind,
                                            core::GhostVisibilityFilter filter);
// The same with the window's copies of the two render counts.
std::vector<std::size_t> visible_ghost_rows(const core::GhostSetups& setups, core::GhostKind kind,
                                            core::GhostVisibilityFilter filter,
                                            std::uint64_t lens_count, std::uint64_t body_count);
// "3: Lens Ghost 12", "1: Lens Ghost 0 (direct)".
std::string ghost_row_text(std::size_t index, const core::GhostSetup& ghost);

}  // namespace zelvik::gui::widgets

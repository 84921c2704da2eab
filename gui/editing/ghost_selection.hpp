#pragma once
// Which ghost the artist has selected, which ghosts are shown under the visibility filter, and
// the repair that keeps both consistent with the ghost lists after every refresh, sort, edit and
// undo. The direct path (lens list, path 0) is shown only under "Render direct light only".

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"

namespace zelvik::gui {

struct GhostSelectionState {
  // Indexed by GhostKind: the selected entry of the lens and of the lens-body list.
  std::array<std::optional<std::size_t>, 2> selected_ghost_index{};
  core::GhostKind active_ghost_kind = core::GhostKind::Lens;
  core::GhostVisibilityFilter ghost_visibility_filter = core::GhostVisibilityFilter::None;
  bool highlight_selected_ghost = false;
  bool ghost_focus = false;   // chosen in the flare view
  bool ghost_picked = false;  // the ghost list scrolls the selection into view
  std::optional<core::GhostIdentity> hovered_ghost;
  std::vector<core::GhostIdentity> hover_candidates;
  std::size_t hover_index = 0;
  std::optional<std::array<float, 2>> hover_point;
  std::vector<core::GhostIdentity> click_candidates;
  std::size_t click_index = 0;
  std::optional<std::array<float, 2>> click_point;

  std::optional<std::size_t>& selected_ghost(core::GhostKind kind) {
    return selected_ghost_index[kind == core::GhostKind::Lens ? 0 : 1];
  }
  const std::optional<std::size_t>& selected_ghost(core::GhostKind kind) const {
    return selected_ghost_index[kind == core::GhostKind::Lens ? 0 : 1];
  }
};

// The selected ghost as the preview and the flare view see it: none when the selection is not
// valid under the filter.
std::optional<core::GhostIdentity> effective_ghost_selection(const GhostSelectionState& state,
                                                             const core::GhostSetups& setups);

bool ghost_identity_is_visible(const GhostSelectionState& state, const core::GhostSetups& setups,
                               std::uint64_t path_id, core::GhostKind kind);

// Repairs the state after a change of the lists or the filter (lowering the render counts to
// the list lengths); true when anything the preview shows changed.
bool clamp_ghost_selection(GhostSelectionState& state, core::GhostSetups& setups);

// Selects a ghost picked in the flare view (none clears); true when the effective selection
// changed.
bool select_ghost_by_identity(GhostSelectionState& state, const core::GhostSetups& setups,
                              const std::optional<core::GhostIdentity>& identity);

// The ghost setups rendered under the current filter and selection.
core::GhostSetups visible_ghost_setups(const GhostSelectionState& state,
                                       const core::GhostSetups& setups);

struct GhostPickTriangle {
  std::array<core::GhostVertex, 3> vertices;
  std::array<std::array<float, 2>, 3> positions;           // first attribute, widened
  std::array<std::array<float, 2>, 3> previous_positions;  // second attribute, widened
  std::uint8_t flag = 0;                                   // shared by the three vertices
};

struct GhostSelectionMesh {
  std::vector<GhostPickTriangle> triangles;
  std::uint64_t path_id = 0;
  std::uint32_t iris_crossings = 0;
  std::uint8_t kind = 0;
};

// One mesh per draw range of a traced batch, holding the triangles whose vertices agree on
// their flag byte.
std::vector<GhostSelectionMesh> build_ghost_pick_meshes(const core::GhostMeshBatch& batch);

}  // namespace zelvik::gui

/*
 * Decides which ghosts can be seen and selected under the current filter, and keeps the selection
 * state in step with the ghost lists. Selections are stored as one index per kind, while hover and
 * click entries are identities of path id and kind that are looked up again in the lists. The
 * queries tolerate stale indices by treating them as no selection; clamp_ghost_selection removes
 * them from the state. A separate step turns a mesh batch into triangles for picking.
 */
#include "gui/editing/ghost_selection.hpp"

#include <algorithm>

#include "core/sim/mesh/half_float.hpp"

namespace zelvik::gui {
namespace {

using core::GhostIdentity;
using core::GhostKind;
using core::GhostSetups;
using core::GhostVisibilityFilter;

// Gives the slot in `selected_ghost_index`. The values must stay 0 and 1, since `1 -
// kind_index(kind)` is used to reach the other kind's slot.
std::size_t kind_index(GhostKind kind) {
  return kind == GhostKind::Lens ? 0 : 1;
}

const std::vector<core::GhostSetup>& list_of(const GhostSetups& s, GhostKind kind) {
  return kind == GhostKind::Lens ? s.lens_ghosts : s.lens_body_ghosts;
}

std::uint64_t render_count_of(const GhostSetups& s, GhostKind kind) {
  return kind == GhostKind::Lens ? s.lens_ghost_render_count : s.body_ghost_render_count;
}

// Tests both limits because the render count may exceed the list before clamping: with 3 entries
// and a count of 5, index 3 is not rendered.
bool rendered(const GhostSetups& s, GhostKind kind, std::size_t index) {
  return index < list_of(s, kind).size() && index < render_count_of(s, kind);
}

bool is_direct_path(const GhostSetups& s, GhostKind kind, std::size_t index) {
  if (kind != GhostKind::Lens || index >= s.lens_ghosts.size()) return false;
  const core::GhostSetup& g = s.lens_ghosts[index];
  return g.kind == GhostKind::Lens && g.path_id == 0;
}

// The entry's own kind must match as well as its path id. The first match wins.
std::optional<std::size_t> find_identity(const GhostSetups& s, std::uint64_t path_id,
                                         GhostKind kind) {
  const auto& list = list_of(s, kind);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].kind == kind && list[i].path_id == path_id) return i;
  }
  return std::nullopt;
}

// The active kind's selected index when it is valid under the filter.
std::optional<std::size_t> valid_active_index(const GhostSelectionState& st, const GhostSetups& s) {
  const auto index = st.selected_ghost_index[kind_index(st.active_ghost_kind)];
  if (!index) return std::nullopt;
  const GhostKind kind = st.active_ghost_kind;
  // This filter turns the usual rule around: the direct path, otherwise never a valid selection,
  // is the only one allowed, and the render count plays no part.
  if (st.ghost_visibility_filter == GhostVisibilityFilter::DirectLightOnly) {
    if (kind != GhostKind::Lens || *index >= s.lens_ghosts.size() ||
        !is_direct_path(s, kind, *index)) {
      return std::nullopt;
    }
    return index;
  }
  if (!rendered(s, kind, *index) || is_direct_path(s, kind, *index)) return std::nullopt;
  return index;
}

bool all_visible(const GhostSelectionState& st, const GhostSetups& s,
                 const std::vector<GhostIdentity>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](const GhostIdentity& id) {
    return ghost_identity_is_visible(st, s, id.path_id, id.kind);
  });
}

// Leaves `hovered_ghost` alone, because the caller still has to see whether there was one before
// resetting it.
void clear_hover(GhostSelectionState& st) {
  st.hover_candidates.clear();
  st.hover_index = 0;
  st.hover_point.reset();
}

}  // namespace

std::optional<GhostIdentity> effective_ghost_selection(const GhostSelectionState& st,
                                                       const GhostSetups& s) {
  const auto index = valid_active_index(st, s);
  if (!index) return std::nullopt;
  const core::GhostSetup& g = list_of(s, st.active_ghost_kind)[*index];
  return GhostIdentity{g.path_id, g.kind};
}

bool ghost_identity_is_visible(const GhostSelectionState& st, const GhostSetups& s,
                               std::uint64_t path_id, GhostKind kind) {
  const auto index = find_identity(s, path_id, kind);
  if (!index) return false;
  if (st.ghost_visibility_filter == GhostVisibilityFilter::DirectLightOnly) {
    return kind == GhostKind::Lens && is_direct_path(s, kind, *index);
  }
  if (!rendered(s, kind, *index) || is_direct_path(s, kind, *index)) return false;
  if (st.ghost_visibility_filter == GhostVisibilityFilter::IsolateSelected) {
    const GhostKind active = st.active_ghost_kind;
    const auto selected = st.selected_ghost_index[kind_index(active)];
    // Isolation hides the other ghosts only while the selected one is itself valid. With a stale
    // or missing selection every rendered ghost stays visible, apart from the direct path.
    if (selected && rendered(s, active, *selected) && !is_direct_path(s, active, *selected)) {
      return kind == active && *index == *selected;
    }
  }
  return true;
}

// Repairs the state in order of dependence: render counts, active kind, selected indices, filter,
// then hover and click lists, whose visibility depends on all of these. The result tells whether
// the selection state changed; lowering a render count alone does not count.
bool clamp_ghost_selection(GhostSelectionState& st, GhostSetups& s) {
  bool changed = false;
  s.lens_ghost_render_count =
      std::min<std::uint64_t>(s.lens_ghost_render_count, s.lens_ghosts.size());
  s.body_ghost_render_count =
      std::min<std::uint64_t>(s.body_ghost_render_count, s.lens_body_ghosts.size());
  const bool direct_only = st.ghost_visibility_filter == GhostVisibilityFilter::DirectLightOnly;
  if (direct_only && st.active_ghost_kind == GhostKind::LensBody) {
    st.active_ghost_kind = GhostKind::Lens;
    changed = true;
  }
  if (auto& lens = st.selected_ghost_index[0]) {
    const bool keep =
        direct_only
            ? *lens < s.lens_ghosts.size() && is_direct_path(s, GhostKind::Lens, *lens)
            : rendered(s, GhostKind::Lens, *lens) && !is_direct_path(s, GhostKind::Lens, *lens);
    if (!keep) {
      lens.reset();
      changed = true;
    }
  }
  if (auto& body = st.selected_ghost_index[1]) {
    // The render count suffices as a bound because it was cut to the list size above.
    if (direct_only || *body >= s.body_ghost_render_count) {
      body.reset();
      changed = true;
    }
  }
  // Runs after the indices are repaired, since dropping the selected ghost can leave nothing to
  // isolate.
  if (st.ghost_visibility_filter == GhostVisibilityFilter::IsolateSelected) {
    const GhostKind active = st.active_ghost_kind;
    const auto selected = st.selected_ghost_index[kind_index(active)];
    if (!selected || !rendered(s, active, *selected) || is_direct_path(s, active, *selected)) {
      st.ghost_visibility_filter = GhostVisibilityFilter::None;
      changed = true;
    }
  }
  if (st.hovered_ghost &&
      !ghost_identity_is_visible(st, s, st.hovered_ghost->path_id, st.hovered_ghost->kind)) {
    clear_hover(st);
    st.hovered_ghost.reset();
    changed = true;
  } else {
    const bool hovered_listed =
        !st.hovered_ghost || std::find(st.hover_candidates.begin(), st.hover_candidates.end(),
                                       *st.hovered_ghost) != st.hover_candidates.end();
    const bool index_ok =
        st.hover_candidates.empty() || st.hover_index < st.hover_candidates.size();
    // Stale candidates are dropped in any case, but this is reported as a change only when a
    // hovered ghost goes with them.
    if (!all_visible(st, s, st.hover_candidates) || !hovered_listed || !index_ok) {
      clear_hover(st);
      if (st.hovered_ghost) {
        st.hovered_ghost.reset();
        changed = true;
      }
    }
  }
  const bool click_index_ok =
      st.click_candidates.empty() || st.click_index < st.click_candidates.size();
  if (!all_visible(st, s, st.click_candidates) || !click_index_ok) {
    st.click_candidates.clear();
    st.click_index = 0;
    st.click_point.reset();
    changed = true;
  }
  return changed;
}

// Returns whether the effective selection changed, not whether the stored state did. Without an
// identity both slots are emptied, and the active kind, focus and picked flag keep their values.
bool select_ghost_by_identity(GhostSelectionState& st, const GhostSetups& s,
                              const std::optional<GhostIdentity>& identity) {
  const auto before = effective_ghost_selection(st, s);
  if (!identity) {
    st.selected_ghost_index = {};
    return before.has_value();
  }
  // An unknown identity gives no index, which empties the slot; the active kind still switches,
  // and `ghost_picked` becomes false.
  const auto index = find_identity(s, identity->path_id, identity->kind);
  st.active_ghost_kind = identity->kind;
  st.selected_ghost_index[kind_index(identity->kind)] = index;
  st.selected_ghost_index[1 - kind_index(identity->kind)].reset();
  st.ghost_focus = true;
  const auto after = effective_ghost_selection(st, s);
  st.ghost_picked = after.has_value();
  return before != after;
}

GhostSetups visible_ghost_setups(const GhostSelectionState& st, const GhostSetups& s) {
  return core::expand_ghost_setups(s, effective_ghost_selection(st, s), st.ghost_visibility_filter);
}

std::vector<GhostSelectionMesh> build_ghost_pick_meshes(const core::GhostMeshBatch& batch) {
  // Unpacks two half floats, the low 16 bits first: 0x40003C00 gives 1.0 and 2.0.
  const auto widen = [](std::uint32_t packed) {
    return std::array<float, 2>{core::half_to_float(std::uint16_t(packed & 0xFFFFu)),
                                core::half_to_float(std::uint16_t(packed >> 16))};
  };
  std::vector<GhostSelectionMesh> meshes;
  meshes.reserve(batch.draw_ranges.size());
  for (const core::GhostDrawRange& range : batch.draw_ranges) {
    GhostSelectionMesh mesh;
    mesh.path_id = range.path_id;
    mesh.iris_crossings = range.iris_crossings;
    mesh.kind = range.kind;
    std::uint32_t end = 0;
    // A range whose end wraps past 32 bits yields a mesh without triangles.
    const bool overflow = __builtin_add_overflow(range.first_index, range.index_count, &end);
    if (!overflow) {
      // Takes whole triangles only: a range starting at 6 with 7 indices ends at 13, so triangles
      // start at 6 and 9 and index 12 is left over.
      for (std::uint32_t i = range.first_index; i + 3 <= end && i + 3 <= batch.indices.size();
           i += 3) {
        GhostPickTriangle t;
        for (int k = 0; k < 3; ++k) {
          t.vertices[k] = batch.vertices[batch.indices[i + k]];
          t.positions[k] = widen(t.vertices[k].position);
          t.previous_positions[k] = widen(t.vertices[k].previous_position);
        }
        t.flag = t.vertices[0].band;
        // A triangle needs one band for all three corners, as it carries a single flag; mixed ones
        // are skipped.
        if (t.vertices[1].band != t.flag || t.vertices[2].band != t.flag) continue;
        mesh.triangles.push_back(t);
      }
    }
    // Added even when empty, so meshes and draw ranges correspond by position.
    meshes.push_back(std::move(mesh));
  }
  return meshes;
}

}  // namespace zelvik::gui

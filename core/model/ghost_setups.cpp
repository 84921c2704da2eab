/*
 * Builds default ghost lists and turns stored setups into the lists to draw under a visibility
 * filter. expand_ghost_setups works on a copy in which the direct path, lens id 0, is switched
 * off, and the filters that show single ghosts switch their picks on again through
 * normalised_shown. The caller's setups are left unchanged.
 */
#include "core/model/ghost_setups.hpp"

#include <cmath>

namespace zelvik::core {

namespace {

std::vector<GhostSetup> id_range(std::uint64_t first, std::uint64_t count, GhostKind kind) {
  std::vector<GhostSetup> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(GhostSetup{first + i, kind, {}});
  return out;
}

// Both parts matter: a lens body ghost with id 0 is an ordinary ghost.
bool is_direct_path(const GhostSetup& s) {
  return s.kind == GhostKind::Lens && s.path_id == 0;
}

// A shown entry: tweaks equal to the defaults in every visible respect become absent; anything
// else is forced on, so the isolated or direct ghost is always drawn. NaN never equals 1.0.
GhostSetup normalised_shown(GhostSetup s) {
  if (!s.tweaks) return s;
  const GhostTweaks& t = *s.tweaks;
  // render is left out of the comparison on purpose of the result: an entry that differs only by
  // being switched off also loses its tweaks and is shown.
  const bool plain = t.brightness == 1.0f && t.red == 1.0f && t.green == 1.0f && t.blue == 1.0f &&
                     t.add_refinement_steps == 0 && t.additional_sampling_density == 0;
  if (plain) {
    s.tweaks.reset();
  } else {
    s.tweaks->render = true;
  }
  return s;
}

}  // namespace

std::vector<GhostSetup> default_lens_ghosts() {
  return id_range(0, 200, GhostKind::Lens);
}

std::vector<GhostSetup> default_lens_body_ghosts() {
  // Ids 100 to 115, since the range is given as first id and count.
  return id_range(100, 16, GhostKind::LensBody);
}

GhostSetups ghost_setups_default() {
  return GhostSetups{};
}

GhostSetups expand_ghost_setups(const GhostSetups& setups,
                                const std::optional<GhostIdentity>& selected,
                                GhostVisibilityFilter filter) {
  std::vector<GhostSetup> lens = setups.lens_ghosts;
  for (GhostSetup& s : lens) {
    // The entry is switched off rather than removed, so the list keeps its length and order and
    // the render count copied below still covers the same entries.
    if (!is_direct_path(s)) continue;
    if (!s.tweaks) s.tweaks = GhostTweaks{};
    s.tweaks->render = false;
  }

  GhostSetups out;
  // Emptied first, so that a filter that finds nothing returns no ghosts and counts of 0 instead
  // of default entries.
  out.lens_ghosts.clear();
  out.lens_body_ghosts.clear();
  out.lens_ghost_render_count = 0;
  out.body_ghost_render_count = 0;

  switch (filter) {
    case GhostVisibilityFilter::None:
      out.lens_ghosts = std::move(lens);
      out.lens_body_ghosts = setups.lens_body_ghosts;
      out.lens_ghost_render_count = setups.lens_ghost_render_count;
      out.body_ghost_render_count = setups.body_ghost_render_count;
      break;
    case GhostVisibilityFilter::DirectLightOnly:
      for (const GhostSetup& s : lens) {
        // The copy has render off by now; normalised_shown undoes that, and brightness or colour
        // tweaks survive.
        if (is_direct_path(s)) out.lens_ghosts.push_back(normalised_shown(s));
      }
      out.lens_ghost_render_count = out.lens_ghosts.size();
      break;
    case GhostVisibilityFilter::IsolateSelected: {
      // Without a selection, or with one that matches no entry, both lists stay empty.
      if (!selected) break;
      const bool body = selected->kind == GhostKind::LensBody;
      const std::vector<GhostSetup>& list = body ? setups.lens_body_ghosts : lens;
      for (const GhostSetup& s : list) {
        if (s.kind != selected->kind || s.path_id != selected->path_id) continue;
        if (body) {
          out.lens_body_ghosts.push_back(normalised_shown(s));
          out.body_ghost_render_count = 1;
        } else {
          out.lens_ghosts.push_back(normalised_shown(s));
          out.lens_ghost_render_count = 1;
        }
        // Only the first match is taken, which keeps the count of 1 true if an id is listed twice.
        break;
      }
      break;
    }
  }
  return out;
}

}  // namespace zelvik::core

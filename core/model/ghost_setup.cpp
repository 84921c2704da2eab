/*
 * Fits stored ghost lists to the paths a lens system has now. reconcile_ghost_setups returns the
 * stored setups when ids and render counts fit; otherwise it builds untweaked lists and merges the
 * stored order and tweaks into them. A ghost is identified by path id and kind together.
 */
#include "core/model/ghost_setup.hpp"

#include <algorithm>

namespace zelvik::core {
namespace {

bool same_ghost(const GhostSetup& a, const GhostSetup& b) {
  return a.path_id == b.path_id && a.kind == b.kind;
}

// True for an empty list, even with a count of 0.
bool ids_below(const std::vector<GhostSetup>& list, std::uint64_t count) {
  return std::all_of(list.begin(), list.end(),
                     [&](const GhostSetup& s) { return s.path_id < count; });
}

}  // namespace

void merge_ghost_setups(std::vector<GhostSetup>& fresh, const std::vector<GhostSetup>& stored) {
  if (stored.empty()) return;
  // Tweaks are copied before the reordering below, which empties fresh as it goes. The first
  // stored match decides, even if it has no tweaks and a later duplicate does.
  for (GhostSetup& entry : fresh) {
    if (entry.tweaks) continue;
    const auto match = std::find_if(stored.begin(), stored.end(),
                                    [&](const GhostSetup& s) { return same_ghost(s, entry); });
    if (match != stored.end()) entry.tweaks = match->tweaks;
  }
  std::vector<GhostSetup> result;
  result.reserve(fresh.size());
  // Fresh ids 0, 1, 2, 3 and stored ids 2, 9, 0 give 2, 0, 1, 3. Erasing each match keeps a ghost
  // stored twice from being placed twice.
  for (const GhostSetup& s : stored) {
    const auto match = std::find_if(fresh.begin(), fresh.end(),
                                    [&](const GhostSetup& f) { return same_ghost(f, s); });
    if (match == fresh.end()) continue;  // gone, or stored twice
    result.push_back(std::move(*match));
    fresh.erase(match);
  }
  for (GhostSetup& rest : fresh) result.push_back(std::move(rest));
  fresh = std::move(result);
}

GhostSetups fresh_ghost_setups(std::uint64_t lens_paths, std::uint64_t lens_body_paths) {
  GhostSetups fresh;
  // Cleared so that nothing a default GhostSetups may hold comes before the ids counted from 0.
  fresh.lens_ghosts.clear();
  fresh.lens_body_ghosts.clear();
  fresh.lens_ghosts.reserve(lens_paths);
  fresh.lens_body_ghosts.reserve(lens_body_paths);
  for (std::uint64_t i = 0; i < lens_paths; ++i) {
    fresh.lens_ghosts.push_back({i, GhostKind::Lens, std::nullopt});
  }
  for (std::uint64_t i = 0; i < lens_body_paths; ++i) {
    fresh.lens_body_ghosts.push_back({i, GhostKind::LensBody, std::nullopt});
  }
  fresh.lens_ghost_render_count = lens_paths;
  fresh.body_ghost_render_count = lens_body_paths;
  return fresh;
}

GhostSetups merge_with_stored(GhostSetups fresh, const GhostSetups& stored) {
  // A stored count of 8 with 5 fresh entries becomes 5; a stored 3 stays 3, and is not raised when
  // paths are added. Merging keeps the list sizes, so they can be read beforehand.
  fresh.lens_ghost_render_count =
      std::min<std::uint64_t>(fresh.lens_ghosts.size(), stored.lens_ghost_render_count);
  fresh.body_ghost_render_count =
      std::min<std::uint64_t>(fresh.lens_body_ghosts.size(), stored.body_ghost_render_count);
  merge_ghost_setups(fresh.lens_ghosts, stored.lens_ghosts);
  merge_ghost_setups(fresh.lens_body_ghosts, stored.lens_body_ghosts);
  return fresh;
}

bool ghost_ids_fit(const GhostSetups& setups, const GhostPathCounts& paths) {
  return paths.lens && paths.lens_body && ids_below(setups.lens_ghosts, *paths.lens) &&
         ids_below(setups.lens_body_ghosts, *paths.lens_body);
}

GhostSetups reconcile_ghost_setups(const GhostSetups& stored, const GhostPathCounts& paths) {
  const bool counts_fit = stored.lens_ghost_render_count <= stored.lens_ghosts.size() &&
                          stored.body_ghost_render_count <= stored.lens_body_ghosts.size();
  if (counts_fit && ghost_ids_fit(stored, paths)) return stored;
  if (!paths.lens && !paths.lens_body) return stored;
  // If just one count is absent it is taken as 0, so that kind ends with an empty list and a
  // render count of 0.
  return merge_with_stored(fresh_ghost_setups(paths.lens.value_or(0), paths.lens_body.value_or(0)),
                           stored);
}

}  // namespace zelvik::core

#pragma once
// Keeping the artist's ghost choices when the lens system's paths change: fresh default setups
// for the paths found now are merged with the stored ones, so that every ghost that still exists
// keeps its place in the list and its tweaks, vanished ghosts drop out and new ones come last.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/model/ghost_setups.hpp"

namespace zelvik::core {

// Reorders `fresh` after `stored` (same kind): stored ghosts that still exist first, in stored
// order, then the remaining fresh entries in their order. Fresh entries without tweaks take those
// of the first stored entry of the same ghost. The result always holds exactly fresh's entries.
void merge_ghost_setups(std::vector<GhostSetup>& fresh, const std::vector<GhostSetup>& stored);

// One untweaked entry per path, in path order, each list rendered whole.
GhostSetups fresh_ghost_setups(std::uint64_t lens_paths, std::uint64_t lens_body_paths);

// The fresh setups merged with the stored ones, each render count at most its merged list.
GhostSetups merge_with_stored(GhostSetups fresh, const GhostSetups& stored);

// Path counts of a tracer: none when it holds no paths of that kind.
struct GhostPathCounts {
  std::optional<std::uint64_t> lens;
  std::optional<std::uint64_t> lens_body;
};

// Whether every stored id names one of the found paths (both lists must exist).
bool ghost_ids_fit(const GhostSetups& setups, const GhostPathCounts& paths);

// The stored setups made fit for the paths of a render that does not ask the editor first: kept
// when they fit and their render counts are within the lists, otherwise merged into fresh
// defaults; kept unchanged when there are no paths to build defaults from.
GhostSetups reconcile_ghost_setups(const GhostSetups& stored, const GhostPathCounts& paths);

}  // namespace zelvik::core

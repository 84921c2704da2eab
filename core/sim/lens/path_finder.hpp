#pragma once
// Depth-first enumeration of the routes light takes through the lens. The order in which paths
// are found is the order of ghost ids in stored presets, so it must never change.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/lens/tracer_surface.hpp"

namespace zelvik::core {

enum class PathFilter : std::uint32_t {
  All = 0,                // every path that reaches the sensor
  BarrelOnly = 1,         // at least one barrel event, and every reflection on a barrel
  WithReflection = 2,     // at least one reflection
  WithoutReflection = 3,  // no reflection
};

struct PathFinderConfig {
  bool barrel_reflections_allowed = false;
  std::uint64_t max_barrel_reflections = 1;
  std::uint64_t max_reflections = 0;
  std::uint64_t max_transmissions = 0;
  PathFilter filter = PathFilter::All;
  std::span<const TracerSurface> surfaces;
  std::vector<GhostPath> results;  // appended in discovery order
};

struct PathSearchState {
  std::optional<std::uint64_t> medium;  // the lens face whose medium the ray is in; none = air
  std::vector<PathEvent> events;
  std::int64_t index = -1;  // -1 is in front of surface 0
  int direction = 1;
  std::uint64_t reflections = 0;
  std::uint64_t transmissions = 0;
  std::uint64_t barrel_reflections = 0;
};

// One step of the search from a state; complete paths that pass the filter go into results.
void find_ghost_paths_recursive(PathFinderConfig& config, PathSearchState state);

// The lens list (straight path, then every pair of lens-face reflections) and the lens-body list
// (one barrel reflection each), for the given surfaces.
std::vector<GhostPath> find_lens_paths(std::span<const TracerSurface> surfaces);
std::vector<GhostPath> find_lens_body_paths(std::span<const TracerSurface> surfaces);

// The reflection-free path from just beyond `start_index` in `direction` (+1 or -1) to a sensor
// stop, the ray starting in the medium of lens face `start_medium` (none = air).
std::optional<GhostPath> find_direct_path(std::span<const TracerSurface> surfaces,
                                          std::int64_t start_index, int direction,
                                          std::optional<std::uint64_t> start_medium);

// The nearest lens face before `index` (searching down from index - 1), if any.
std::optional<std::uint64_t> lens_face_before(std::span<const TracerSurface> surfaces,
                                              std::int64_t index);

}  // namespace zelvik::core

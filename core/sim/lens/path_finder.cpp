/*
 * Walks a ray through the surface list one surface at a time and branches wherever it can do more
 * than one thing, collecting the event lists that end on the sensor. Each branch owns a copy of
 * the search state, while limits, filter and results sit in one shared config. The public searches
 * differ only in the limits, filter and start state they hand to the same recursion. The order of
 * the recursive calls fixes the order of the results.
 */
#include "core/sim/lens/path_finder.hpp"

#include <algorithm>

#include "core/sim/fatal.hpp"

namespace zelvik::core {

namespace {

TracerMedium medium_of(std::span<const TracerSurface> surfaces,
                       std::optional<std::uint64_t> index) {
  if (!index) return air_medium();
  const auto* face =
      index < surfaces.size() ? std::get_if<LensFaceSurface>(&surfaces[*index]) : nullptr;
  // `fatal` must not return, since the next line dereferences `face`.
  if (face == nullptr) fatal("medium id must point to a transmissive face");
  return face->medium;
}

bool accept(PathFilter filter, std::span<const TracerSurface> surfaces,
            const std::vector<PathEvent>& events) {
  const auto is_reflect = [](const PathEvent& e) { return e.kind == PathEventKind::Reflect; };
  const auto on_barrel = [&](const PathEvent& e) {
    return std::holds_alternative<BarrelSurface>(surfaces[e.surface_index]);
  };
  switch (filter) {
    case PathFilter::All:
      return true;
    case PathFilter::BarrelOnly:
      // Passing a barrel without touching it records no event, so a barrel event here means a
      // reflection off one.
      return std::any_of(events.begin(), events.end(), on_barrel) &&
             std::all_of(events.begin(), events.end(),
                         [&](const PathEvent& e) { return !is_reflect(e) || on_barrel(e); });
    case PathFilter::WithReflection:
      return std::any_of(events.begin(), events.end(), is_reflect);
    case PathFilter::WithoutReflection:
      return std::none_of(events.begin(), events.end(), is_reflect);
  }
  return false;
}

PathEvent event(const TracerMedium& in, const TracerMedium& out, std::uint64_t index,
                PathEventKind kind) {
  return PathEvent{in, out, index, kind};
}

}  // namespace

// An index past the end starts at the last surface, and an index of 0 or below finds nothing. The
// counter is signed so that the loop can end at -1.
std::optional<std::uint64_t> lens_face_before(std::span<const TracerSurface> surfaces,
                                              std::int64_t index) {
  for (std::int64_t i =
           std::min<std::int64_t>(index, static_cast<std::int64_t>(surfaces.size())) - 1;
       i >= 0; --i) {
    if (is_lens_face(surfaces[static_cast<std::size_t>(i)])) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

void find_ghost_paths_recursive(PathFinderConfig& config, PathSearchState state) {
  const auto surfaces = config.surfaces;
  const std::int64_t next = state.direction > 0 ? state.index + 1 : state.index - 1;
  // Lens-face counts are tested on entry, after a branch has raised them: with max_reflections 0
  // the reflected branch is still called, but returns here at once.
  if (next < 0 || next >= static_cast<std::int64_t>(surfaces.size()) ||
      state.reflections > config.max_reflections ||
      state.transmissions > config.max_transmissions) {
    return;
  }
  const auto index = static_cast<std::uint64_t>(next);
  const TracerMedium current = medium_of(surfaces, state.medium);
  state.index = next;
  const TracerSurface& surface = surfaces[index];

  if (std::holds_alternative<BarrelSurface>(surface)) {
    // First the ray misses the barrel and leaves no event, then it bounces. A bounce keeps
    // direction and medium and has its own counter, so it does not use up lens reflections.
    PathSearchState pass = state;
    find_ghost_paths_recursive(config, std::move(pass));
    if (config.barrel_reflections_allowed &&
        state.barrel_reflections < config.max_barrel_reflections) {
      state.events.push_back(event(current, current, index, PathEventKind::Reflect));
      state.barrel_reflections += 1;
      find_ghost_paths_recursive(config, std::move(state));
    }
    return;
  }
  if (const auto* stop = std::get_if<StopSurface>(&surface)) {
    state.events.push_back(event(current, current, index, PathEventKind::Observe));
    if (!stop->is_sensor) {
      find_ghost_paths_recursive(config, std::move(state));
    } else if (accept(config.filter, surfaces, state.events)) {
      config.results.push_back(GhostPath{std::move(state.events)});
    }
    return;
  }

  // Lens face: transmission first, then reflection.
  const std::optional<std::uint64_t> far_side =
      state.direction > 0 ? std::optional<std::uint64_t>(index) : lens_face_before(surfaces, next);
  const TracerMedium far = medium_of(surfaces, far_side);

  PathSearchState through = state;
  through.events.push_back(event(current, far, index, PathEventKind::Refract));
  through.medium = far_side;
  through.transmissions += 1;
  find_ghost_paths_recursive(config, std::move(through));

  // The event records the far medium too, but state.medium stays as it was because the ray does
  // not cross. With three faces 0, 1, 2 ahead of the sensor, the lens search yields the straight
  // path, then reflections at (2,0), (2,1) and (1,0).
  state.events.push_back(event(current, far, index, PathEventKind::Reflect));
  state.direction = -state.direction;
  state.reflections += 1;
  find_ghost_paths_recursive(config, std::move(state));
}

namespace {

std::vector<GhostPath> run_ghost_search(std::span<const TracerSurface> surfaces, bool barrels,
                                        PathFilter filter) {
  PathFinderConfig config;
  config.barrel_reflections_allowed = barrels;
  config.max_barrel_reflections = 1;
  config.max_reflections = 2;
  config.max_transmissions = 1000;
  config.filter = filter;
  config.surfaces = surfaces;
  find_ghost_paths_recursive(config, PathSearchState{});
  // `results` is a member, so without std::move the return would copy it.
  return std::move(config.results);
}

}  // namespace

std::vector<GhostPath> find_lens_paths(std::span<const TracerSurface> surfaces) {
  return run_ghost_search(surfaces, false, PathFilter::All);
}

std::vector<GhostPath> find_lens_body_paths(std::span<const TracerSurface> surfaces) {
  // The filter drops paths with a lens reflection, which leaves one path per barrel, the barrel
  // nearest the sensor first.
  return run_ghost_search(surfaces, true, PathFilter::BarrelOnly);
}

std::optional<GhostPath> find_direct_path(std::span<const TracerSurface> surfaces,
                                          std::int64_t start_index, int direction,
                                          std::optional<std::uint64_t> start_medium) {
  if (direction != 1 && direction != -1) fatal("direction must be -1 or 1");
  PathFinderConfig config;
  config.barrel_reflections_allowed = false;
  config.max_reflections = 0;
  // Without reflections no surface is met twice, so this limit cannot cut a path short, and at
  // most one path is found.
  config.max_transmissions = surfaces.size();
  config.filter = PathFilter::WithoutReflection;
  config.surfaces = surfaces;
  PathSearchState state;
  state.index = start_index;
  state.direction = direction;
  state.medium = start_medium;
  find_ghost_paths_recursive(config, std::move(state));
  if (config.results.empty()) return std::nullopt;
  return std::move(config.results.front());
}

}  // namespace zelvik::core

/*
 * Loads a GhostTracer and answers for what it holds. Inputs enter through set_trace_inputs, which
 * replaces settings, surfaces, iris and path lists together; the accessors then hand out settings
 * and surfaces, and call fatal when they are absent. Ghost setups are resolved against the path
 * lists first and expanded by render_ghost_setups second, because a setup names its path only by
 * index.
 */
#include "core/sim/tracer/ghost_tracer.hpp"

#include <algorithm>
#include <cmath>

#include "core/sim/fatal.hpp"
#include "core/sim/lens/path_finder.hpp"

namespace zelvik::core {

const RenderSettings& tracer_settings(const GhostTracer& tracer) {
  if (!tracer.render_settings) fatal("No render settings!");
  return *tracer.render_settings;
}

// The reference is to the tracer's own vector, so a later set_trace_inputs changes what it shows
// and invalidates references to its elements.
const std::vector<TracerSurface>& tracer_surfaces(const GhostTracer& tracer) {
  if (!tracer.surfaces) fatal("No lens system!");
  return *tracer.surfaces;
}

std::expected<void, TraceInputError> set_trace_inputs(GhostTracer& tracer,
                                                      std::span<const Element> elements,
                                                      const RenderSettings& settings) {
  if (auto ok = validate_render_settings(settings); !ok) {
    return std::unexpected(TraceInputError{ok.error()});
  }
  if (auto ok = validate_lens_system(elements); !ok) {
    return std::unexpected(TraceInputError{ok.error()});
  }
  // Everything is built aside first so that nothing of the tracer changes before it all exists.
  const QualitySettings& q = settings.rendering.legacy.quality;
  const SensorWindow& window = settings.sensor_window;
  TraceQuality quality;
  quality.refinement_steps = q.refinement_steps;
  quality.sampling_density = q.sampling_density;
  quality.smallest_detail_mm =
      window.width_mm / static_cast<float>(window.format_width_px) * q.smallest_detail_size;
  // With a 36 mm window and a detail size of 2, a 960-pixel format gives 0.075 mm above but 0.0375
  // mm here, while a 3840-pixel format gives 0.01875 mm for both.
  quality.trace_detail_mm = std::fmin(
      quality.smallest_detail_mm, window.width_mm / kTraceDetailColumns * q.smallest_detail_size);
  quality.per_wavelength_refinement = true;

  std::vector<TracerSurface> surfaces = build_tracer_surfaces(elements);
  // Stays empty for a lens without an iris element, and the empty value is stored too, so the iris
  // of an earlier lens does not linger.
  std::optional<IrisParameters> iris;
  for (const Element& e : elements) {
    if (const auto* i = std::get_if<Iris>(&e.kind)) {
      iris = IrisParameters{i->default_opening_radius_mm, i->rotation, i->roundness, i->sharpness,
                            i->blade_count};
      break;
    }
  }
  // Both searches read the local surfaces, so they have to run before the move below.
  std::vector<GhostPath> lens_paths = find_lens_paths(surfaces);
  std::vector<GhostPath> body_paths = find_lens_body_paths(surfaces);

  tracer.render_settings = settings;
  tracer.quality = quality;
  tracer.iris = iris;
  tracer.surfaces = std::move(surfaces);
  tracer.lens_body_paths = std::move(body_paths);
  tracer.lens_paths = std::move(lens_paths);
  return {};
}

void find_ghost_paths(GhostTracer& tracer) {
  const auto& surfaces = tracer_surfaces(tracer);
  auto body_paths = find_lens_body_paths(surfaces);
  auto lens_paths = find_lens_paths(surfaces);
  tracer.lens_body_paths = std::move(body_paths);
  tracer.lens_paths = std::move(lens_paths);
}

std::optional<GhostSetups> resolve_ghost_setups(GhostTracer& tracer, const GhostSetups& setups) {
  const auto fits = [](const std::vector<GhostSetup>& entries,
                       const std::optional<std::vector<GhostPath>>& paths) {
    // An absent path list fits nothing, not even an empty setup list; a present one needs each id
    // below its size, so id 5 fails against 5 paths.
    return paths && std::all_of(entries.begin(), entries.end(),
                                [&](const GhostSetup& s) { return s.path_id < paths->size(); });
  };
  if (fits(setups.lens_ghosts, tracer.lens_paths) &&
      fits(setups.lens_body_ghosts, tracer.lens_body_paths)) {
    return std::nullopt;
  }
  // A misfit in either group replaces both, as both path lists are searched anew.
  find_ghost_paths(tracer);
  if (!tracer.lens_paths || !tracer.lens_body_paths) fatal("No paths!");
  GhostSetups fresh;
  fresh.lens_ghosts.clear();
  fresh.lens_body_ghosts.clear();
  for (std::uint64_t i = 0; i < tracer.lens_paths->size(); ++i) {
    fresh.lens_ghosts.push_back(GhostSetup{i, GhostKind::Lens, std::nullopt});
  }
  for (std::uint64_t i = 0; i < tracer.lens_body_paths->size(); ++i) {
    fresh.lens_body_ghosts.push_back(GhostSetup{i, GhostKind::LensBody, std::nullopt});
  }
  // The counts are capped by what was found: 2 lens paths give 2, while 10 give 3.
  fresh.lens_ghost_render_count = std::min<std::uint64_t>(tracer.lens_paths->size(), 3);
  fresh.body_ghost_render_count = std::min<std::uint64_t>(tracer.lens_body_paths->size(), 4);
  return fresh;
}

std::expected<GhostSetups, GhostSetupCountError> render_ghost_setups(
    const GhostTracer& tracer, const GhostSetups& setups,
    const std::optional<GhostIdentity>& selected, GhostVisibilityFilter filter) {
  if (auto ok = validate_ghost_setup_counts(tracer_settings(tracer), setups); !ok) {
    return std::unexpected(ok.error());
  }
  return expand_ghost_setups(setups, selected, filter);
}

}  // namespace zelvik::core

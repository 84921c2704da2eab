#pragma once
// The tracer state that one render session (or the editor's engine thread) keeps and reuses for
// every request, and the gate through which a lens system and render settings enter it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"
#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/lens/validation.hpp"

namespace zelvik::core {

// The format width, in pixels, whose smallest detail bounds the one the Legacy trace resolves at
// a coarser format. A ghost's outlines, rims and foci are lengths on the sensor: judged by the
// pixels of a format half as wide (through the plug-in a format is the frame's size), the broad
// rims of ghosts 66 and 68 of the built-in preset (light at (0.3, 0.7)) were taken for foci and
// drawn in streaks, and the large discs at the lower right had ragged outlines and dotted
// caustics.
inline constexpr float kTraceDetailColumns = 1920.0f;

// The legacy tracing quality derived from the settings.
struct TraceQuality {
  std::uint64_t refinement_steps = 0;
  std::uint64_t sampling_density = 0;
  float smallest_detail_mm = 0.0f;  // the detail size in pixels, as millimetres on the sensor
  // The smallest detail on the sensor, no coarser than at a format kTraceDetailColumns wide: the
  // detail every refinement of the Legacy trace resolves (0: the smallest detail's).
  float trace_detail_mm = 0.0f;
  bool per_wavelength_refinement = true;
};

// A copy of the first iris element's shape.
struct IrisParameters {
  double default_opening_radius_mm = 0.0;
  double rotation = 0.0;
  double roundness = 0.0;
  double sharpness = 0.0;
  std::uint32_t blade_count = 0;
};

struct GhostTracer {
  std::optional<IrisParameters> iris;
  std::optional<std::vector<TracerSurface>> surfaces;
  std::optional<std::vector<GhostPath>> lens_paths;       // path id = index
  std::optional<std::vector<GhostPath>> lens_body_paths;  // path id = index
  std::optional<RenderSettings> render_settings;
  TraceQuality quality;
  bool iris_texture_given = false;  // the caller's flag
};

// Validates the settings, then the lens; only when both pass does the tracer take the settings,
// quality, surfaces, iris and both path lists of these inputs. On failure it is left unchanged.
std::expected<void, TraceInputError> set_trace_inputs(GhostTracer& tracer,
                                                      std::span<const Element> elements,
                                                      const RenderSettings& settings);

// Replaces both path lists from the tracer's surfaces.
void find_ghost_paths(GhostTracer& tracer);

// None when every stored ghost id names a found path; otherwise fresh default setups for the
// found paths (which callers must not mistake for the stored ones).
std::optional<GhostSetups> resolve_ghost_setups(GhostTracer& tracer, const GhostSetups& setups);

// The ghost list a render traces: `setups` (already resolved against the tracer's paths) checked
// with the tracer's settings against the mesh bounds, then expanded for the visibility filter and
// the selected ghost. Every road that traces goes through here, so no preset's ghost additions
// reach the mesh builder unchecked.
std::expected<GhostSetups, GhostSetupCountError> render_ghost_setups(
    const GhostTracer& tracer, const GhostSetups& setups,
    const std::optional<GhostIdentity>& selected, GhostVisibilityFilter filter);

// The stored settings; their absence is a broken invariant.
const RenderSettings& tracer_settings(const GhostTracer& tracer);
// The stored surfaces; their absence is a broken invariant.
const std::vector<TracerSurface>& tracer_surfaces(const GhostTracer& tracer);

}  // namespace zelvik::core

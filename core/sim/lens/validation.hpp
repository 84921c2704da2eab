#pragma once
// The checks through which a lens system and render settings enter the simulation. Everything
// the simulation does later relies on them, so invalid input is reported here, once, as a value.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"

namespace zelvik::core {

enum class RenderSettingsError : std::uint32_t {
  InvalidSensorWidth,
  InvalidFormatWidth,
  InvalidFormatHeight,
  InvalidWavelengthCount,
  InvalidInstanceCount,
  InvalidSmallestDetailSize,
  InvalidSamplingDensity,
  InvalidHighlightLimit,
  InvalidDarkPixelFilterStrength,
  InvalidDiffractionFilterStrength,
  InvalidPinholeFocalLength,
  InvalidLightColor,
  InvalidLightStrength,
  InvalidLightBlur,
};

enum class LensSystemErrorCode : std::uint32_t {
  NoElements,
  InvalidFirstElement,
  InvalidSeparation,
  InvalidRefractiveIndex,
  InvalidCoatingRefractiveIndex,
  MissingSensor,
  MissingIris,
  DuplicateSensor,  // kept for its code; a second sensor is reported as SensorNotLast
  DuplicateIris,
  SensorNotLast,
  ZeroSphericalCurvature,
  InvalidApertureRadius,
  CurvatureRadiusSmallerThanApertureRadius,
  InvalidBodyRadius,
  InvalidBodyOffset,
  InvalidBodyExtent,
  InvalidBodyNoiseSettings,
  InvalidBodyTextureMappingSettings,
  InvalidBodyTextureStrength,
  InvalidBodyEdgeFade,
  InvalidBodyBaseReflectance,
  InvalidBodyFresnelStrength,
  InvalidBodyAbsorbance,
  InvalidSensorSize,
  InvalidIrisBladeCount,
};

// Whether an error code names the offending element.
bool carries_element_index(LensSystemErrorCode code);

struct LensSystemError {
  LensSystemErrorCode code = LensSystemErrorCode::NoElements;
  std::optional<std::uint64_t> element_index;  // present exactly for the codes that carry one
  bool operator==(const LensSystemError&) const = default;
};

// Variants: LensSystem, RenderSettings.
using TraceInputError = std::variant<LensSystemError, RenderSettingsError>;

// Upper bounds on counts that come from preset data. Each of them sizes work or memory per ghost
// (a start grid of (n + 1)^2 + n^2 vertices traced at every wavelength, a refinement that may
// quadruple the mesh per step, one draw instance each), so a preset past them is rejected rather
// than allowed to exhaust memory or wrap a 32-bit count into drawing nothing.
inline constexpr std::uint64_t kMaxWavelengthCount = 64;
inline constexpr std::uint64_t kMaxInstanceCount = 1024;
inline constexpr std::uint64_t kMaxSamplingDensity = 256;  // with a ghost's additional density
inline constexpr std::uint64_t kMaxRefinementSteps = 16;   // with a ghost's added steps
// Density and steps multiply: the worst case of the two bounds above together is far beyond any
// memory, so their product is bounded as well. Refinement is adaptive and real meshes stay far
// below their worst case; this only refuses requests whose worst case runs into billions.
inline constexpr std::uint64_t kMaxGhostMeshVertices = std::uint64_t{1} << 30;

// The most vertices a ghost's mesh can reach through its start grid and refinement steps: the
// grid has (n + 1)^2 + n^2 vertices, and a step adds at most one vertex per edge, of which a
// triangulated square has fewer than three per vertex, so a step at most quadruples the count.
// Saturates at the largest u64.
std::uint64_t worst_case_ghost_mesh_vertices(std::uint64_t sampling_density,
                                             std::uint64_t refinement_steps);

// A ghost whose sampling density or refinement steps, with its own additions, exceed the bounds.
struct GhostSetupCountError {
  GhostKind kind = GhostKind::Lens;
  std::uint64_t entry_index = 0;  // position in its list
  std::uint64_t path_id = 0;
  std::uint64_t sampling_density = 0;  // the settings' value plus the ghost's (saturated)
  std::uint64_t refinement_steps = 0;  // likewise
  bool operator==(const GhostSetupCountError&) const = default;
};

// A whole sentence naming the ghost, what it asks for and the bounds.
std::string error_message(const GhostSetupCountError& error);

std::string_view error_name(RenderSettingsError error);
std::string_view error_name(LensSystemErrorCode code);

// InvalidSeparation { element_index: 3 }, NoElements, LensSystem(NoElements), ...
std::string debug_string(RenderSettingsError error);
std::string debug_string(const LensSystemError& error);
std::string debug_string(const TraceInputError& error);
// The alternate form: the inner error on its own indented line.
std::string debug_string_pretty(const TraceInputError& error);

std::expected<void, RenderSettingsError> validate_render_settings(const RenderSettings& settings);
std::expected<void, LensSystemError> validate_lens_system(std::span<const Element> elements);

// Every ghost's sampling density and refinement steps (the settings' values plus the ghost's
// additions) against the bounds above; the first ghost past them, lens ghosts first. Ghost setups
// do not pass through the trace inputs, so `render_ghost_setups` runs this for every render.
std::expected<void, GhostSetupCountError> validate_ghost_setup_counts(
    const RenderSettings& settings, const GhostSetups& setups);

}  // namespace zelvik::core

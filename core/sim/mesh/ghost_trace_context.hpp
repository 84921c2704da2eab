#pragma once
// The read-only inputs that one ghost job hands to every mesh operation.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/optics/spectral.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/vec3.hpp"

namespace zelvik::core {

struct GhostTraceContext {
  std::optional<IrisParameters> iris;  // absent when the iris is drawn from a texture instead
  const SpectralSamples* spectral = nullptr;
  std::span<const PathEvent> path;
  std::span<const TracerSurface> surfaces;  // the first entry is the lens's first surface
  Vec3 light_position;                      // millimetres
  std::uint64_t wavelength_index = 0;       // for the per-wavelength operations
  // When set, every ray traced for the mesh is counted here. Each job points it at a counter of
  // its own, so no two threads ever share one.
  std::uint64_t* traced_rays = nullptr;
  // The part of the sensor the frame can show, with room to spare (min x, min y, max x, max y,
  // millimetres): refinement leaves alone an edge whose ends both lie beyond one of its sides.
  std::array<float, 4> visible_mm = {-INFINITY, -INFINITY, INFINITY, INFINITY};

  std::uint64_t wavelength_count() const { return spectral->wavelengths_nm.size(); }
  float wavelength_nm(std::uint64_t w) const { return spectral->wavelengths_nm.at(w); }
};

}  // namespace zelvik::core

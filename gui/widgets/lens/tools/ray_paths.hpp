#pragma once
// Rays of one ghost for the lens view's tests and demo, traced with the engine's own tracer: each
// ray becomes a polyline from the light through the points the tracer reports (the entrance on the
// first surface, the iris crossing, the sensor).

#include <span>
#include <vector>

#include "core/model/lens_system.hpp"
#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/tracer/vec3.hpp"
#include "gui/widgets/lens/pipeline.hpp"

namespace zelvik::gui::lens::testing {

std::vector<RayPath> trace_ghost_rays(std::span<const core::Element> elements,
                                      const core::GhostPath& path, core::Vec3 light,
                                      float wavelength_nm, int rays_across,
                                      std::array<float, 3> colour);

}  // namespace zelvik::gui::lens::testing

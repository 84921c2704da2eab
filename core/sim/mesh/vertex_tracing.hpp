#pragma once
// Tracing the rays of mesh vertices: every (vertex, wavelength) pair is traced once.

#include <array>
#include <span>

#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/ghost_trace_context.hpp"

namespace zelvik::core {

// Traces every untraced (vertex, wavelength) pair of the given vertices; results already present
// are kept.
void trace_mesh_vertices(std::span<MeshVertex> vertices, const GhostTraceContext& context);

// One ray of the ghost from a sample of the first surface at a wavelength.
TraceResultRay trace_sample(const GhostTraceContext& context, std::array<float, 2> sample,
                            float wavelength_nm);

}  // namespace zelvik::core

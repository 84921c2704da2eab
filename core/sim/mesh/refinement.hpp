#pragma once
// Adaptive refinement of a ghost mesh: fine where the ghost's footprint on the sensor needs it,
// coarse elsewhere, and exact along the boundary between blocked and unblocked rays.

#include <cstdint>

#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/ghost_trace_context.hpp"

namespace zelvik::core {

enum class EdgeVerdict { Split, Undecided, Converged };

// The verdict at wavelength w of one edge in refinement step `step` (0 for the first step);
// `detail` is the smallest detail size on the sensor, millimetres.
EdgeVerdict edge_verdict(const GhostMesh& mesh, const MeshEdge& edge,
                         const GhostTraceContext& context, std::uint64_t w, std::uint64_t step,
                         float detail);

// Judges every edge at every wavelength and marks, converges or kills it.
void judge_mesh_edges(GhostMesh& mesh, const GhostTraceContext& context, std::uint64_t step,
                      float detail);

// Runs up to `steps` refinement steps; on return every vertex is traced at every wavelength.
void refine_ghost_mesh(GhostMesh& mesh, std::uint64_t steps, const GhostTraceContext& context,
                       bool is_lens_body, float detail);

// The boundary pass for wavelength w: adds vertices on the blocked/unblocked boundary, found by
// bisection to within `tolerance` on the sensor, and fills the live part of each boundary
// triangle. The new vertices are traced at w only.
void refine_mesh(GhostMesh& mesh, const GhostTraceContext& context, std::uint64_t w,
                 float tolerance);

}  // namespace zelvik::core

#pragma once
// Per-wavelength sensor data of mesh vertices: the deltas to live neighbours, the least-squares
// magnification from the sample square to the sensor, and the resulting sensor weight.
// At one wavelength they run in the order accumulate, geometry, neighbour weights.

#include <cstdint>
#include <optional>
#include <span>

#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/ghost_trace_context.hpp"

namespace zelvik::core {

// The unit normal of the first face at point p, or none where a cylinder's normal degenerates.
std::optional<Vec3> first_surface_normal(const LensFaceSurface& face, Vec3 p);

// Clears slot w of every vertex and fills its delta lists from the live edges.
void sensor_mesh_accumulate(GhostMesh& mesh, std::uint64_t w);

// Jacobian determinant and weight of slot w of every alive vertex with at least two deltas.
void sensor_mesh_geometry(std::span<MeshVertex> vertices, const GhostTraceContext& context,
                          std::uint64_t w);

// Fills the neighbour weight lists of slot w from the live edges.
void gather_neighbour_weights(GhostMesh& mesh, std::uint64_t w);

}  // namespace zelvik::core

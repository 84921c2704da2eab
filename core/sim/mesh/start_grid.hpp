#pragma once
// The coarse mesh a ghost starts from: a square grid over [-1.05, 1.05]^2 of the first surface's
// sample square (a little beyond the aperture), each cell a fan of four triangles around its
// centre.

#include <cstdint>

#include "core/sim/mesh/ghost_mesh.hpp"

namespace zelvik::core {

// n cells a side: (n + 1)^2 grid vertices, row by row, then one centre vertex per cell and four
// triangles per cell. Fails with MeshLimitError, before allocating, when the vertices would not
// fit the mesh's limit.
GhostMesh make_start_grid(std::uint64_t n, std::uint64_t vertex_limit = kMeshVertexLimit);

}  // namespace zelvik::core

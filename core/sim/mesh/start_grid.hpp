#pragma once
// The coarse mesh a ghost starts from: a square grid over [-1.05, 1.05]^2 of the first surface's
// sample square (a little beyond the aperture), each cell a fan of four triangles around its
// centre.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/sim/mesh/ghost_mesh.hpp"

namespace zelvik::core {

// n cells a side: (n + 1)^2 grid vertices, row by row, then one centre vertex per cell and four
// triangles per cell. Fails with MeshLimitError, before allocating, when the vertices would not
// fit the mesh's limit.
GhostMesh make_start_grid(std::uint64_t n, std::uint64_t vertex_limit = kMeshVertexLimit);

// The part of the sample square a start grid covers: [x0, x0 + columns * cell] x [y0, y0 +
// rows * cell].
struct StartGridBox {
  float x0 = -1.05f, y0 = -1.05f;
  float cell = 0.21f;
  std::uint64_t columns = 10, rows = 10;
};

// The whole square's box for a grid of n cells a side.
StartGridBox start_grid_box(std::uint64_t n);

// The samples of the vertices of a grid over `box`, in the mesh's order: the cells' corners row
// by row, then their centres row by row.
std::vector<std::array<float, 2>> start_grid_samples(const StartGridBox& box);

// The same grid of square cells over a box of the sample square.
GhostMesh make_start_grid(const StartGridBox& box, std::uint64_t vertex_limit = kMeshVertexLimit);

// The box of square cells, `n` along its longer side but no smaller than a start cell over
// `finest`, over every start cell of `mesh` (a start grid of n cells a side, refined or not)
// within one cell of a vertex that reaches the sensor at some wavelength, cut at the sample
// square's edge; none when no vertex reaches it or the box is more than `largest_share` of the
// square.
std::optional<StartGridBox> lit_start_box(const GhostMesh& mesh, std::uint64_t n,
                                          double largest_share, double finest);

}  // namespace zelvik::core

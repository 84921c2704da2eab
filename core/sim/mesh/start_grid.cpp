/*
 * Lays out a grid's samples, builds the fan mesh over them, and finds the smaller box round the
 * vertices of a traced mesh that reach the sensor. The mesh builder finds vertices by their
 * position in the sample list, so both must keep the order of corners first, then centres. The box
 * search counts in start cells and returns to sample units at the end.
 */
#include "core/sim/mesh/start_grid.hpp"

#include <algorithm>
#include <cmath>

namespace zelvik::core {

namespace {

// The header's box defaults repeat this value: -1.05 for the corner and 2 * 1.05 / 10 = 0.21 for
// the cell.
constexpr float kHalfSide = 1.05f;

}  // namespace

std::vector<std::array<float, 2>> start_grid_samples(const StartGridBox& box) {
  const std::uint64_t nx = box.columns, ny = box.rows;
  const float s = box.cell;
  std::vector<std::array<float, 2>> samples;
  samples.reserve(static_cast<std::size_t>((nx + 1) * (ny + 1) + nx * ny));
  for (std::uint64_t r = 0; r <= ny; ++r) {
    for (std::uint64_t i = 0; i <= nx; ++i) {
      samples.push_back({static_cast<float>(i) * s + box.x0, static_cast<float>(r) * s + box.y0});
    }
  }
  for (std::uint64_t r = 0; r < ny; ++r) {
    for (std::uint64_t i = 0; i < nx; ++i) {
      samples.push_back({(static_cast<float>(i) + 0.5f) * s + box.x0,
                         (static_cast<float>(r) + 0.5f) * s + box.y0});
    }
  }
  return samples;
}

StartGridBox start_grid_box(std::uint64_t n) {
  return {-kHalfSide, -kHalfSide, 2.0f * kHalfSide / static_cast<float>(n), n, n};
}

GhostMesh make_start_grid(std::uint64_t n, std::uint64_t vertex_limit) {
  return make_start_grid(start_grid_box(n), vertex_limit);
}

GhostMesh make_start_grid(const StartGridBox& box, std::uint64_t vertex_limit) {
  GhostMesh mesh;
  mesh.vertex_limit = vertex_limit;
  // Counted wide: a saturated density must not wrap around into a small grid. A density at or
  // beyond the limit already needs more vertices than the limit allows.
  const std::uint64_t limit = std::min(vertex_limit, kMeshVertexLimit);
  const std::uint64_t nx = box.columns, ny = box.rows;
  const unsigned __int128 cx = static_cast<unsigned __int128>(std::min(nx, limit));
  const unsigned __int128 cy = static_cast<unsigned __int128>(std::min(ny, limit));
  const unsigned __int128 total = (cx + 1) * (cy + 1) + cx * cy;
  // One past the limit stands for any larger total, so the call fails before anything is reserved.
  // Once it returns, neither side was cut down and `total` is the true count.
  reserve_mesh_vertices(mesh, total > limit ? limit + 1 : static_cast<std::uint64_t>(total));

  mesh.vertices.reserve(static_cast<std::size_t>(total));
  mesh.triangles.reserve(static_cast<std::size_t>(4 * nx * ny));
  mesh.triangle_edges.reserve(static_cast<std::size_t>(4 * nx * ny));
  const std::vector<std::array<float, 2>> samples = start_grid_samples(box);
  for (std::uint64_t k = 0; k < (nx + 1) * (ny + 1); ++k) append_mesh_vertex(mesh, samples[k]);
  const auto grid = [nx](std::uint64_t r, std::uint64_t i) { return r * (nx + 1) + i; };
  for (std::uint64_t r = 0; r < ny; ++r) {
    for (std::uint64_t i = 0; i < nx; ++i) {
      // Centres follow all the corners: in a 10 by 10 grid the first is sample 121.
      const std::uint64_t c = append_mesh_vertex(mesh, samples[(nx + 1) * (ny + 1) + r * nx + i]);
      const std::uint64_t tl = grid(r, i), tr = grid(r, i + 1);
      const std::uint64_t bl = grid(r + 1, i), br = grid(r + 1, i + 1);
      add_mesh_triangle(mesh, tl, tr, c);
      add_mesh_triangle(mesh, tr, br, c);
      add_mesh_triangle(mesh, br, bl, c);
      add_mesh_triangle(mesh, bl, tl, c);
    }
  }
  return mesh;
}

std::optional<StartGridBox> lit_start_box(const GhostMesh& mesh, std::uint64_t n,
                                          double largest_share, double finest) {
  if (n == 0) return std::nullopt;
  const double cell = 2.0 * kHalfSide / double(n);
  // In start cells: the lowest and highest cell edge round a lit vertex.
  double lo_x = INFINITY, lo_y = INFINITY, hi_x = -INFINITY, hi_y = -INFINITY;
  for (const MeshVertex& v : mesh.vertices) {
    bool lit = false;
    for (std::uint64_t w = 0; w < v.results.size() && !lit; ++w) lit = alive_at(v, w);
    if (!lit) continue;
    const double x = (double(v.sample[0]) + kHalfSide) / cell;
    const double y = (double(v.sample[1]) + kHalfSide) / cell;
    lo_x = std::min(lo_x, std::floor(x));
    lo_y = std::min(lo_y, std::floor(y));
    hi_x = std::max(hi_x, std::ceil(x));
    hi_y = std::max(hi_y, std::ceil(y));
  }
  // With no lit vertex the bounds are still infinite and the wrong way round.
  if (!(lo_x <= hi_x)) return std::nullopt;
  lo_x = std::max(lo_x - 1.0, 0.0);
  lo_y = std::max(lo_y - 1.0, 0.0);
  hi_x = std::min(hi_x + 1.0, double(n));
  hi_y = std::min(hi_y + 1.0, double(n));
  const double wide = (hi_x - lo_x) * cell, high = (hi_y - lo_y) * cell;
  if (wide * high > largest_share * 4.0 * kHalfSide * kHalfSide) return std::nullopt;
  StartGridBox box;
  // In that example with `finest` 4, 0.42 / 10 is below 0.21 / 4 = 0.0525, so the cell is 0.0525
  // and the box has 8 columns.
  box.cell = float(std::max(std::max(wide, high) / double(n), cell / finest));
  // The subtraction keeps a quotient rounded just above a whole number, such as 8.0000001, from
  // adding a column.
  box.columns = std::max<std::uint64_t>(1, std::uint64_t(std::ceil(wide / box.cell - 1e-6)));
  box.rows = std::max<std::uint64_t>(1, std::uint64_t(std::ceil(high / box.cell - 1e-6)));
  box.x0 = float(lo_x * cell - kHalfSide);
  box.y0 = float(lo_y * cell - kHalfSide);
  return box;
}

}  // namespace zelvik::core

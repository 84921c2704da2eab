#include "core/sim/mesh/start_grid.hpp"

#include <algorithm>

namespace zelvik::core {

GhostMesh make_start_grid(std::uint64_t n, std::uint64_t vertex_limit) {
  GhostMesh mesh;
  mesh.vertex_limit = vertex_limit;
  // Counted wide: a saturated density must not wrap around into a small grid. A density at or
  // beyond the limit already needs more vertices than the limit allows.
  const std::uint64_t limit = std::min(vertex_limit, kMeshVertexLimit);
  const unsigned __int128 side = static_cast<unsigned __int128>(std::min(n, limit)) + 1;
  const unsigned __int128 total = side * side + (side - 1) * (side - 1);
  reserve_mesh_vertices(mesh, total > limit ? limit + 1 : static_cast<std::uint64_t>(total));

  mesh.vertices.reserve(static_cast<std::size_t>(total));
  mesh.triangles.reserve(static_cast<std::size_t>(4 * n * n));
  mesh.triangle_edges.reserve(static_cast<std::size_t>(4 * n * n));
  const float s = 2.1f / static_cast<float>(n);
  for (std::uint64_t r = 0; r <= n; ++r) {
    for (std::uint64_t i = 0; i <= n; ++i) {
      append_mesh_vertex(mesh,
                         {static_cast<float>(i) * s - 1.05f, static_cast<float>(r) * s - 1.05f});
    }
  }
  const auto grid = [n](std::uint64_t r, std::uint64_t i) { return r * (n + 1) + i; };
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t c = append_mesh_vertex(
          mesh,
          {(static_cast<float>(i) + 0.5f) * s - 1.05f, (static_cast<float>(r) + 0.5f) * s - 1.05f});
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

}  // namespace zelvik::core

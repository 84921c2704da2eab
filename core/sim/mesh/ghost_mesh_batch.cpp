#include "core/sim/mesh/ghost_mesh_batch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/sim/mesh/ghost_mesh.hpp"

namespace zelvik::core {

void append_ghost_mesh(GhostMeshBatch& batch, GhostMeshBatch&& mesh) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 32;
  const std::uint64_t vb = batch.vertices.size();
  const std::uint64_t ib = batch.indices.size();
  if (vb + mesh.vertices.size() > limit || ib + mesh.indices.size() > limit) {
    throw MeshLimitError(fmt::format(
        "ghost geometry would need more than {} vertices or indices ({} + {} vertices, {} + {} "
        "indices)",
        limit, vb, mesh.vertices.size(), ib, mesh.indices.size()));
  }
  batch.vertices.insert(batch.vertices.end(), mesh.vertices.begin(), mesh.vertices.end());
  // Grown as a vector grows by itself: a ghost's bands are appended one by one, and room for
  // exactly one more band each time copied the ghost's whole list again at every band.
  if (batch.indices.capacity() < ib + mesh.indices.size()) {
    batch.indices.reserve(
        std::max<std::size_t>(ib + mesh.indices.size(), 2 * batch.indices.capacity()));
  }
  for (std::uint32_t i : mesh.indices) batch.indices.push_back(i + static_cast<std::uint32_t>(vb));
  for (GhostDrawRange range : mesh.draw_ranges) {
    range.first_index += static_cast<std::uint32_t>(ib);
    batch.draw_ranges.push_back(range);
  }
  if (!batch.barrel_surface) batch.barrel_surface = mesh.barrel_surface;
}

void clear_ghost_mesh_batch(GhostMeshBatch& batch) {
  batch.barrel_surface.reset();
  batch.vertices.clear();
  batch.indices.clear();
  batch.draw_ranges.clear();
}

}  // namespace zelvik::core

/*
 * Joins separately built ghost meshes into one set of vertex, index and draw-range lists. An
 * append checks the room, grows the lists, then copies, shifting indices by the vertices already
 * held and draw ranges by the indices already held. The check comes before any change, so a mesh
 * that does not fit leaves the batch as it was.
 */
#include "core/sim/mesh/ghost_mesh_batch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/sim/mesh/ghost_mesh.hpp"

namespace zelvik::core {

void check_ghost_mesh_room(std::uint64_t vertices, std::uint64_t indices,
                           const GhostMeshBatch& mesh) {
  // Exactly 2^32 vertices still pass, because the highest index is then 2^32 - 1.
  constexpr std::uint64_t limit = std::uint64_t{1} << 32;
  if (vertices + mesh.vertices.size() > limit || indices + mesh.indices.size() > limit) {
    throw MeshLimitError(fmt::format(
        "ghost geometry would need more than {} vertices or indices ({} + {} vertices, {} + {} "
        "indices)",
        limit, vertices, mesh.vertices.size(), indices, mesh.indices.size()));
  }
}

void copy_ghost_mesh_into(GhostMeshBatch& batch, const GhostMeshBatch& mesh,
                          std::uint64_t first_vertex, std::uint64_t first_index) {
  std::copy(mesh.vertices.begin(), mesh.vertices.end(),
            batch.vertices.begin() + std::ptrdiff_t(first_vertex));
  // Behind 100 vertices, a mesh's index 2 becomes 102.
  const auto offset = static_cast<std::uint32_t>(first_vertex);
  std::uint32_t* out = batch.indices.data() + first_index;
  for (std::size_t i = 0; i < mesh.indices.size(); ++i) out[i] = mesh.indices[i] + offset;
}

void append_ghost_mesh(GhostMeshBatch& batch, GhostMeshBatch&& mesh) {
  const std::uint64_t vb = batch.vertices.size();
  const std::uint64_t ib = batch.indices.size();
  check_ghost_mesh_room(vb, ib, mesh);
  batch.vertices.resize(vb + mesh.vertices.size());
  // Grown as a vector grows by itself: a ghost's bands are appended one by one, and room for
  // exactly one more band each time copied the ghost's whole list again at every band.
  if (batch.indices.capacity() < ib + mesh.indices.size()) {
    // With 300 indices filling a capacity of 300, a band of 30 reserves 600, so the next nine
    // bands of that size fit without another copy.
    batch.indices.reserve(
        std::max<std::size_t>(ib + mesh.indices.size(), 2 * batch.indices.capacity()));
  }
  batch.indices.resize(ib + mesh.indices.size());
  copy_ghost_mesh_into(batch, mesh, vb, ib);
  for (GhostDrawRange range : mesh.draw_ranges) {
    range.first_index += static_cast<std::uint32_t>(ib);
    batch.draw_ranges.push_back(range);
  }
  if (!batch.barrel_surface) batch.barrel_surface = mesh.barrel_surface;
}

void clear_ghost_mesh_batch(GhostMeshBatch& batch) {
  // Left set, the old surface would keep the next appended mesh from supplying its own.
  batch.barrel_surface.reset();
  batch.vertices.clear();
  batch.indices.clear();
  batch.draw_ranges.clear();
}

}  // namespace zelvik::core

/*
 * Triangles name their vertices by index, and two triangles that meet along an edge share one edge
 * record, found by a key made of both vertex indices. Adding a triangle registers its edges;
 * splitting an edge appends a vertex and notes it in the record. Indices stay good as the list
 * grows, but references to vertices may not outlive an append.
 */
#include "core/sim/mesh/ghost_mesh.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "core/sim/fatal.hpp"

namespace zelvik::core {

EdgeKey mesh_edge_key(std::uint64_t i, std::uint64_t j) {
  const std::uint64_t lo = std::min(i, j);
  const std::uint64_t hi = std::max(i, j);
  // Checking the larger index covers both. Vertices 7 and 3 give (3 << 32) | 7, as do 3 and 7.
  if (hi >= kMeshVertexLimit) {
    fatal(fmt::format("Invariant violation: vertex index {} does not fit an edge key", hi));
  }
  return (lo << 32) | hi;
}

void reserve_mesh_vertices(GhostMesh& mesh, std::uint64_t count) {
  const std::uint64_t limit = std::min(mesh.vertex_limit, kMeshVertexLimit);
  const std::uint64_t have = mesh.vertices.size();
  // Testing count first keeps limit - count from wrapping, and have + count is never formed. With
  // limit 10 and 8 vertices, adding 2 passes and adding 3 throws.
  if (count > limit || have > limit - count) {
    throw MeshLimitError(fmt::format(
        "ghost mesh would need more than {} vertices (has {}, adding {})", limit, have, count));
  }
}

std::uint64_t append_mesh_vertex(GhostMesh& mesh, std::array<float, 2> sample) {
  reserve_mesh_vertices(mesh, 1);
  mesh.vertices.push_back(MeshVertex{sample, {}, {}});
  return mesh.vertices.size() - 1;
}

void vertex_outside_mesh(std::uint64_t index, std::uint64_t count) {
  fatal(fmt::format("Invariant violation: vertex {} outside the mesh's {} vertices", index, count));
}

void result_without_sensor_hit() {
  fatal("Invariant violation: TraceResultRay missing sensor hit");
}

void accumulator_slot_missing() {
  fatal("accumulator slot exists");
}

EdgeKey ensure_mesh_edge(GhostMesh& mesh, std::uint64_t i, std::uint64_t j) {
  const EdgeKey key = mesh_edge_key(i, j);
  mesh.edges.insert(MeshEdge{key, std::nullopt, std::min(i, j), std::max(i, j)});  // kept if there
  return key;
}

void add_mesh_triangle(GhostMesh& mesh, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  mesh.triangles.push_back({a, b, c});
  const EdgeKey ab = ensure_mesh_edge(mesh, a, b);
  const EdgeKey bc = ensure_mesh_edge(mesh, b, c);
  const EdgeKey ca = ensure_mesh_edge(mesh, c, a);
  mesh.triangle_edges.push_back({ab, bc, ca});
}

std::uint64_t split_edge_midpoint(GhostMesh& mesh, EdgeKey key) {
  const MeshEdge* edge = mesh.edges.find(key);
  if (edge == nullptr) fatal(fmt::format("Invariant violation: no edge with key {}", key));
  // The triangle across the edge may have split it already; handing back the same vertex keeps
  // both sides joined.
  if (edge->midpoint) return *edge->midpoint;
  const std::uint64_t a = edge->a;
  const std::uint64_t b = edge->b;
  const auto& sa = mesh_vertex(mesh, a).sample;
  const auto& sb = mesh_vertex(mesh, b).sample;
  const std::array<float, 2> mid{(sb[0] + sa[0]) * 0.5f, (sb[1] + sa[1]) * 0.5f};
  const std::uint64_t m = append_mesh_vertex(mesh, mid);
  mesh.edges.find(key)->midpoint = m;
  ensure_mesh_edge(mesh, a, m);
  ensure_mesh_edge(mesh, m, b);
  return m;
}

// Existing entries are kept; new results are absent, so they read as untraced, and new
// accumulators start with their valid flags false.
void ensure_vertex_slots(MeshVertex& vertex, std::uint64_t n) {
  if (vertex.results.size() < n) vertex.results.resize(n);
  if (vertex.accumulators.size() < n) vertex.accumulators.resize(n);
}

bool mesh_reaches_sensor(const GhostMesh& mesh) {
  for (const MeshVertex& v : mesh.vertices) {
    for (std::uint64_t w = 0; w < v.results.size(); ++w) {
      if (alive_at(v, w)) return true;
    }
  }
  return false;
}

}  // namespace zelvik::core

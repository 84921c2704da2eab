/*
 * Refines the mesh by splitting triangles whose edges carry split marks. Marks are spread around
 * the border between rays that reach the sensor and rays that end early, then closed so that
 * triangles with two marked edges get the third where it may still split. Subdivision last
 * replaces each marked triangle by two to four smaller ones. Marks and midpoints live in the
 * shared edge records, so both triangles at an edge split it alike.
 */
#include "core/sim/mesh/mesh_subdivision.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>

#include "core/sim/fatal.hpp"
#include "core/sim/mesh/edge_map.hpp"

namespace zelvik::core {

namespace {

MeshEdge& edge_record(GhostMesh& mesh, EdgeKey key) {
  MeshEdge* edge = mesh.edges.find(key);
  if (edge == nullptr) fatal("Invariant violation: triangle edge missing from the edge map");
  return *edge;
}

bool marked(GhostMesh& mesh, EdgeKey key) {
  return marked_for_split(edge_record(mesh, key));
}

// The triangles that replace one whose marked edges form the index (AB 1, BC 2, CA 4), as
// positions among A, B, C, mAB, mBC, mCA. Each keeps the winding of the triangle it replaces.
struct SplitPattern {
  int count;
  std::array<std::array<int, 3>, 4> triangles;
};
constexpr int A = 0, B = 1, C = 2, AB = 3, BC = 4, CA = 5;
// The index is the sum of the marks: AB and CA give 1 + 4 = 5, whose three triangles are the
// corner at A and the remaining four-sided part cut from mAB to C. A pattern names only midpoints
// of marked edges, and entry 0 is a placeholder for no marks.
constexpr std::array<SplitPattern, 8> kSplitPatterns{{
    {0, {}},
    {2, {{{A, AB, C}, {AB, B, C}}}},
    {2, {{{A, B, BC}, {A, BC, C}}}},
    {3, {{{A, AB, C}, {AB, BC, C}, {AB, B, BC}}}},
    {2, {{{A, B, CA}, {CA, B, C}}}},
    {3, {{{A, AB, CA}, {AB, B, C}, {AB, C, CA}}}},
    {3, {{{A, B, BC}, {A, BC, CA}, {CA, BC, C}}}},
    {4, {{{A, AB, CA}, {AB, B, BC}, {CA, BC, C}, {AB, BC, CA}}}},
}};

}  // namespace

bool any_edge_marked(const GhostMesh& mesh) {
  return std::any_of(mesh.edges.begin(), mesh.edges.end(), marked_for_split);
}

// Searches breadth first from the triangles at each edge with one live and one terminated end at
// some wavelength. The queue reaches a triangle at its smallest depth first, so visiting it once
// is enough.
void propagate_boundary_marks(GhostMesh& mesh, std::uint64_t wavelength_count) {
  // Only looked up, never iterated, so its order cannot reach the result.
  std::unordered_map<EdgeKey, std::vector<std::size_t>> triangles_of_edge;
  for (std::size_t t = 0; t < mesh.triangle_edges.size(); ++t) {
    for (EdgeKey key : mesh.triangle_edges[t]) triangles_of_edge[key].push_back(t);
  }
  std::vector<bool> visited(mesh.triangles.size(), false);
  std::deque<std::pair<std::size_t, int>> queue;
  const auto visit = [&](EdgeKey key, int depth) {
    const auto it = triangles_of_edge.find(key);
    if (it == triangles_of_edge.end()) return;
    for (std::size_t t : it->second) {
      if (visited[t]) continue;
      visited[t] = true;
      queue.emplace_back(t, depth);
    }
  };

  for (const MeshEdge& edge : mesh.edges) {
    const MeshVertex& a = mesh_vertex(mesh, edge.a);
    const MeshVertex& b = mesh_vertex(mesh, edge.b);
    for (std::uint64_t w = 0; w < wavelength_count; ++w) {
      if (traced_at(a, w) && traced_at(b, w) && alive_at(a, w) != alive_at(b, w)) {
        visit(edge.key, 0);
        break;
      }
    }
  }
  while (!queue.empty()) {
    const auto [t, depth] = queue.front();
    queue.pop_front();
    const auto keys = mesh.triangle_edges[t];
    for (EdgeKey key : keys) {
      MeshEdge& edge = edge_record(mesh, key);
      if (!edge.converged) edge.split_now = true;
    }
    // Depth 3 still passes on to depth 4, whose triangles mark their own edges but go no further:
    // five rings in all, counting the one at the border.
    if (depth <= 3) {
      for (EdgeKey key : keys) visit(key, depth + 1);
    }
  }
}

void close_edge_marks(GhostMesh& mesh) {
  bool changed = true;
  // A mark added for one triangle can be the second one of its neighbour, even one already passed
  // in this round, so rounds repeat until none adds a mark.
  while (changed) {
    changed = false;
    for (const auto& keys : mesh.triangle_edges) {
      int count = 0;
      int unmarked = -1;
      for (int e = 0; e < 3; ++e) {
        if (marked(mesh, keys[e])) {
          ++count;
        } else {
          unmarked = e;
        }
      }
      if (count != 2) continue;
      MeshEdge& third = edge_record(mesh, keys[unmarked]);
      // A converged edge stays whole, and its triangle takes one of the patterns for two marked
      // edges.
      if (third.converged) continue;
      third.split_now = true;
      changed = true;
    }
  }
}

void subdivide_marked_triangles(GhostMesh& mesh) {
  std::vector<std::size_t> positions;
  for (std::size_t t = 0; t < mesh.triangle_edges.size(); ++t) {
    const auto& keys = mesh.triangle_edges[t];
    if (marked(mesh, keys[0]) || marked(mesh, keys[1]) || marked(mesh, keys[2])) {
      positions.push_back(t);
    }
  }
  // Going from the back keeps the positions still to come valid while the last triangle fills each
  // gap. With 1 and 4 listed among five triangles, taking 1 first would move triangle 4 into its
  // place and leave position 4 pointing at a new triangle.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    const std::size_t pos = *it;
    const MeshTriangle tri = mesh.triangles[pos];
    const auto keys = mesh.triangle_edges[pos];
    const bool ab = marked(mesh, keys[0]);
    const bool bc = marked(mesh, keys[1]);
    const bool ca = marked(mesh, keys[2]);
    if (!ab && !bc && !ca)
      fatal("Invariant violation: triangle listed for a split has no marked edge");

    mesh.triangles[pos] = mesh.triangles.back();
    mesh.triangles.pop_back();
    mesh.triangle_edges[pos] = mesh.triangle_edges.back();
    mesh.triangle_edges.pop_back();

    // Points of the split: the corners A, B, C, then the midpoints of AB, BC and CA.
    std::array<std::uint64_t, 6> p{tri[0], tri[1], tri[2], 0, 0, 0};
    if (ab) p[3] = split_edge_midpoint(mesh, keys[0]);
    if (bc) p[4] = split_edge_midpoint(mesh, keys[1]);
    if (ca) p[5] = split_edge_midpoint(mesh, keys[2]);
    const SplitPattern& pattern = kSplitPatterns[(ab ? 1 : 0) | (bc ? 2 : 0) | (ca ? 4 : 0)];
    for (int t = 0; t < pattern.count; ++t) {
      const auto& corners = pattern.triangles[t];
      add_mesh_triangle(mesh, p[corners[0]], p[corners[1]], p[corners[2]]);
    }
  }

  // Split edges had to stay until now, since the second triangle at an edge looks up its mark and
  // midpoint there. Once all are replaced, edges that no triangle uses are dropped.
  EdgeKeyIndex used;
  for (const auto& keys : mesh.triangle_edges) {
    for (const EdgeKey key : keys) used.emplace(key, 0);
  }
  mesh.edges.erase_if([&](const MeshEdge& e) { return !used.contains(e.key); });
}

}  // namespace zelvik::core

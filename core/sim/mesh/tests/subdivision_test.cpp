#include <gtest/gtest.h>

#include "core/sim/lens/validation.hpp"
#include "core/sim/mesh/mesh_subdivision.hpp"
#include "core/sim/mesh/start_grid.hpp"
#include "mesh_fixtures.hpp"

namespace zelvik::core {
namespace {

using test::mesh_of;

struct PatternCase {
  const char* name;
  bool ab, bc, ca;
  std::vector<MeshTriangle> expected;  // corners A=0, B=1, C=2; midpoints numbered from 3
};

// Midpoints are created in the order AB, BC, CA among the marked edges.
TEST(Subdivision, EachPatternKeepsWindingAndOrder) {
  const PatternCase cases[] = {
      {"AB", true, false, false, {{0, 3, 2}, {3, 1, 2}}},
      {"BC", false, true, false, {{0, 1, 3}, {0, 3, 2}}},
      {"CA", false, false, true, {{0, 1, 3}, {3, 1, 2}}},
      {"AB BC", true, true, false, {{0, 3, 2}, {3, 4, 2}, {3, 1, 4}}},
      {"AB CA", true, false, true, {{0, 3, 4}, {3, 1, 2}, {3, 2, 4}}},
      {"BC CA", false, true, true, {{0, 1, 3}, {0, 3, 4}, {4, 3, 2}}},
      {"AB BC CA", true, true, true, {{0, 3, 5}, {3, 1, 4}, {5, 4, 2}, {3, 4, 5}}},
  };
  for (const PatternCase& c : cases) {
    GhostMesh mesh = mesh_of({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}});
    const auto keys = mesh.triangle_edges[0];
    mesh.edges.find(keys[0])->split_now = c.ab;
    mesh.edges.find(keys[1])->split_now = c.bc;
    mesh.edges.find(keys[2])->split_now = c.ca;
    subdivide_marked_triangles(mesh);
    EXPECT_EQ(mesh.triangles, c.expected) << c.name;
    ASSERT_EQ(mesh.triangle_edges.size(), mesh.triangles.size());
    // The split edges are gone, every remaining record belongs to a triangle.
    EXPECT_EQ(mesh.edges.contains(keys[0]), !c.ab) << c.name;
    EXPECT_EQ(mesh.edges.contains(keys[1]), !c.bc) << c.name;
    EXPECT_EQ(mesh.edges.contains(keys[2]), !c.ca) << c.name;
    std::size_t used = 0;
    for (const MeshEdge& e : mesh.edges) {
      bool found = false;
      for (const auto& t : mesh.triangle_edges) {
        for (EdgeKey k : t) found = found || k == e.key;
      }
      used += found ? 1 : 0;
    }
    EXPECT_EQ(used, mesh.edges.size()) << c.name;
  }
}

TEST(Subdivision, TwoMarkedEdgesWithConvergedThirdSplitIntoThree) {
  GhostMesh mesh = mesh_of({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}});
  const auto keys = mesh.triangle_edges[0];
  mesh.edges.find(keys[0])->split_now = true;
  mesh.edges.find(keys[1])->split_now = true;
  mesh.edges.find(keys[2])->converged = true;
  close_edge_marks(mesh);
  EXPECT_FALSE(mesh.edges.find(keys[2])->split_now);
  subdivide_marked_triangles(mesh);
  EXPECT_EQ(mesh.triangles.size(), 3u);
}

TEST(Subdivision, ClosureCompletesTwoMarkedEdgesAcrossNeighbours) {
  // Two triangles sharing edge 1-2; marking 0-1 and 0-2 closes 1-2, which then has two marks in
  // the neighbour (1-2 and 2-3 marked) and closes 1-3 as well.
  GhostMesh mesh = mesh_of({{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{0, 1, 2}, {1, 3, 2}});
  mesh.edges.find(mesh_edge_key(0, 1))->split_now = true;
  mesh.edges.find(mesh_edge_key(0, 2))->split_now = true;
  mesh.edges.find(mesh_edge_key(2, 3))->split_now = true;
  close_edge_marks(mesh);
  EXPECT_TRUE(mesh.edges.find(mesh_edge_key(1, 2))->split_now);
  EXPECT_TRUE(mesh.edges.find(mesh_edge_key(1, 3))->split_now);
  subdivide_marked_triangles(mesh);
  EXPECT_EQ(mesh.triangles.size(), 8u);
  EXPECT_EQ(mesh.vertices.size(), 4u + 5u);  // one midpoint per split edge
}

TEST(Subdivision, SharedMarkedEdgeGetsOneMidpoint) {
  GhostMesh mesh = mesh_of({{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{0, 1, 2}, {1, 3, 2}});
  mesh.edges.find(mesh_edge_key(1, 2))->split_now = true;
  subdivide_marked_triangles(mesh);
  EXPECT_EQ(mesh.vertices.size(), 5u);
  ASSERT_EQ(mesh.triangles.size(), 4u);
  // Both triangles split at the one new vertex.
  for (const MeshTriangle& t : mesh.triangles) {
    EXPECT_TRUE(t[0] == 4 || t[1] == 4 || t[2] == 4);
  }
}

TEST(Subdivision, RemovalMovesTheLastTriangleIntoTheGap) {
  // Three triangles, only the first marked: its place is taken by the last unmarked one, then
  // the two halves are appended.
  GhostMesh mesh = mesh_of({{0, 0}, {1, 0}, {0, 1}, {5, 5}, {6, 5}, {5, 6}, {7, 7}},
                           {{0, 1, 2}, {3, 4, 5}, {4, 6, 5}});
  mesh.edges.find(mesh_edge_key(0, 1))->split_now = true;
  subdivide_marked_triangles(mesh);
  const std::vector<MeshTriangle> expected{{4, 6, 5}, {3, 4, 5}, {0, 7, 2}, {7, 1, 2}};
  EXPECT_EQ(mesh.triangles, expected);
}

TEST(Subdivision, ConvergedMarkedEdgeIsNotSplit) {
  GhostMesh mesh = mesh_of({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}});
  MeshEdge& e = *mesh.edges.find(mesh_edge_key(0, 1));
  e.split_now = true;
  e.converged = true;
  EXPECT_FALSE(any_edge_marked(mesh));
  subdivide_marked_triangles(mesh);
  EXPECT_EQ(mesh.triangles.size(), 1u);
}

// A strip of triangles; the boundary at the first one spreads marks four triangle steps away.
TEST(BoundaryMarks, SpreadFourNeighbourStepsFromABlockedBoundary) {
  std::vector<std::array<float, 2>> samples;
  for (int i = 0; i < 9; ++i) {
    samples.push_back({static_cast<float>(i), 0.0f});
    samples.push_back({static_cast<float>(i), 1.0f});
  }
  // Triangles t0..t15 along the strip, each sharing an edge with the next.
  std::vector<MeshTriangle> tris;
  for (std::uint64_t i = 0; i < 8; ++i) {
    tris.push_back({2 * i, 2 * i + 2, 2 * i + 1});
    tris.push_back({2 * i + 2, 2 * i + 3, 2 * i + 1});
  }
  GhostMesh mesh = mesh_of(samples, tris);
  for (MeshVertex& v : mesh.vertices) {
    ensure_vertex_slots(v, 1);
    v.results[0] = test::reached(0, 0);
  }
  mesh.vertices[0].results[0] = test::blocked();  // only edges 0-2 and 0-1 cross the boundary
  mesh.edges.find(mesh_edge_key(2, 4))->converged = true;  // an outer edge of t2
  propagate_boundary_marks(mesh, 1);
  // t0 is the only seed (depth 0); t1..t4 are reached at depths 1..4 and marked; t5 is not.
  const auto marked_tri = [&](std::size_t t) {
    for (EdgeKey k : mesh.triangle_edges[t]) {
      const MeshEdge& e = *mesh.edges.find(k);
      if (!e.split_now && !e.converged) return false;
    }
    return true;
  };
  for (std::size_t t = 0; t <= 4; ++t) EXPECT_TRUE(marked_tri(t)) << t;
  EXPECT_FALSE(mesh.edges.find(mesh_edge_key(6, 7))->split_now);  // t5's own edges
  EXPECT_FALSE(mesh.edges.find(mesh_edge_key(7, 5))->split_now);
  EXPECT_FALSE(mesh.edges.find(mesh_edge_key(2, 4))->split_now);
}

// The worst case the ghost setups are bounded by: the start grid exactly, then at most four
// times the vertices per step when every edge splits, and not far below that.
TEST(Subdivision, SplittingEveryEdgeStaysWithinTheWorstCaseBound) {
  for (std::uint64_t n : {1u, 2u, 5u}) {
    GhostMesh mesh = make_start_grid(n);
    EXPECT_EQ(mesh.vertices.size(), worst_case_ghost_mesh_vertices(n, 0)) << n;
    for (std::uint64_t step = 1; step <= 3; ++step) {
      for (MeshEdge& edge : mesh.edges) edge.split_now = true;
      subdivide_marked_triangles(mesh);
      EXPECT_EQ(mesh.triangles.size(), 4 * n * n << (2 * step)) << n << ", step " << step;
      EXPECT_LE(mesh.vertices.size(), worst_case_ghost_mesh_vertices(n, step))
          << n << ", step " << step;
      EXPECT_GT(mesh.vertices.size() * 3, worst_case_ghost_mesh_vertices(n, step))
          << n << ", step " << step;
    }
  }
}

}  // namespace
}  // namespace zelvik::core

/*
 * Checks the triangle mesh that ghost tracing refines: how edges are keyed and split, how vertices
 * hold their per-sample slots, and how the small lists behind those slots keep their values.
 * Further tests cover the start grid, built over the whole square or over a smaller box, and the
 * box worked out from the vertices that reached the sensor. The last group covers the vertex
 * limit. Most meshes are built by hand or by the grid builder and given made-up trace results, so
 * the expected counts and positions can be worked out on paper.
 */
#include <optional>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/start_grid.hpp"
#include "mesh_fixtures.hpp"

namespace zelvik::core {
namespace {

using test::mesh_of;

TEST(GhostMesh, EdgeKeyIgnoresDirection) {
  GhostMesh mesh = mesh_of({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, {});
  const EdgeKey k1 = ensure_mesh_edge(mesh, 5, 2);
  const EdgeKey k2 = ensure_mesh_edge(mesh, 2, 5);
  // The smaller index fills the upper 32 bits and the larger the lower, so 5-2 and 2-5 both give 2
  // * 2^32 + 5.
  EXPECT_EQ(k1, 2ull * (1ull << 32) + 5);
  EXPECT_EQ(k1, k2);
  ASSERT_EQ(mesh.edges.size(), 1u);
  const MeshEdge& e = *mesh.edges.find(k1);
  EXPECT_EQ(e.a, 2u);
  EXPECT_EQ(e.b, 5u);
  EXPECT_FALSE(e.midpoint || e.split_now || e.converged || e.dead);
}

TEST(GhostMesh, TriangleRecordsItsEdgesInCornerOrder) {
  GhostMesh mesh = mesh_of({{0, 0}, {1, 0}, {0, 1}}, {{2, 0, 1}});
  ASSERT_EQ(mesh.triangle_edges.size(), 1u);
  // Slot i holds the side from corner i to the next one: corners 2, 0, 1 give sides 2-0, 0-1 and
  // 1-2. The keys are symmetric, so the order of the slots is what is tested here.
  EXPECT_EQ(mesh.triangle_edges[0][0], mesh_edge_key(0, 2));
  EXPECT_EQ(mesh.triangle_edges[0][1], mesh_edge_key(0, 1));
  EXPECT_EQ(mesh.triangle_edges[0][2], mesh_edge_key(1, 2));
  EXPECT_EQ(mesh.edges.size(), 3u);
}

TEST(GhostMesh, MidpointIsCreatedOnceWithItsTwoHalves) {
  GhostMesh mesh = mesh_of({{0.1f, 0.3f}, {0.7f, -0.2f}, {0, 1}}, {{0, 1, 2}});
  const EdgeKey key = mesh_edge_key(0, 1);
  const std::uint64_t m = split_edge_midpoint(mesh, key);
  // The second call must find the midpoint already recorded on the edge. Two triangles sharing a
  // side would otherwise get separate vertices at one place, and the mesh would come apart there.
  EXPECT_EQ(split_edge_midpoint(mesh, key), m);
  EXPECT_EQ(mesh.vertices.size(), 4u);
  // Compared exactly, not with a tolerance: the midpoint has to be the sum of the two ends times
  // one half, rounded as it is here.
  EXPECT_EQ(mesh.vertices[m].sample[0], (0.7f + 0.1f) * 0.5f);
  EXPECT_EQ(mesh.vertices[m].sample[1], (-0.2f + 0.3f) * 0.5f);
  EXPECT_TRUE(mesh.edges.contains(mesh_edge_key(0, m)));
  EXPECT_TRUE(mesh.edges.contains(mesh_edge_key(m, 1)));
  EXPECT_TRUE(mesh.edges.contains(key));  // until the cleanup after a subdivision
  // Vertex 3 is the new midpoint, so 0-3 is a real edge; adding 7 to its key names 0-10, which the
  // mesh lacks.
  EXPECT_THROW(split_edge_midpoint(mesh, mesh_edge_key(0, 3) + 7), FatalError);
}

TEST(GhostMesh, SlotsOnlyGrow) {
  MeshVertex v;
  ensure_vertex_slots(v, 3);
  EXPECT_EQ(v.results.size(), 3u);
  EXPECT_EQ(v.accumulators.size(), 3u);
  EXPECT_FALSE(traced_at(v, 2));
  EXPECT_FALSE(traced_at(v, 7));  // beyond the list reads as untraced
  // Asking for fewer slots than there are must leave the list alone, or results stored at later
  // samples would be lost.
  ensure_vertex_slots(v, 1);
  EXPECT_EQ(v.results.size(), 3u);
  EXPECT_GE(v.accumulators[0].sample_deltas.capacity(), 6u);
}

// Lists that stay in place and lists that went to the heap keep their values through growth,
// copies, moves and reassignment.
TEST(SmallVector, KeepsValuesInPlaceAndOnTheHeap) {
  using List = SmallVector<float, 4>;
  // With room for four in place, 4 is the last size that fits and 5 the first that spills; 19
  // takes the list well past that.
  for (const std::size_t n : {0u, 1u, 4u, 5u, 19u}) {
    List list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(static_cast<float>(i) + 0.5f);
    ASSERT_EQ(list.size(), n);
    EXPECT_GE(list.capacity(), std::max<std::size_t>(n, 4));
    // A failed ASSERT_EQ leaves just this lambda, which keeps the loop from reading past a list of
    // the wrong size while the test goes on.
    const auto expect_values = [n](const List& l, const char* what) {
      ASSERT_EQ(l.size(), n) << what;
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(l[i], static_cast<float>(i) + 0.5f) << what;
    };
    const List copy = list;
    expect_values(copy, "copy");
    List assigned{9.0f};
    assigned = list;
    expect_values(assigned, "copy assignment");
    List moved = std::move(assigned);
    expect_values(moved, "move");
    EXPECT_TRUE(assigned.empty());
    assigned.push_back(3.0f);  // a moved-from list is usable again
    EXPECT_EQ(assigned[0], 3.0f);
    // Six values put the target on the heap beforehand, so for n up to 4 a list held in place
    // replaces one on the heap.
    List moved_over{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    moved_over = std::move(moved);
    expect_values(moved_over, "move assignment");
    const std::vector<float> source(list.begin(), list.end());
    List from_span;
    from_span = source;
    expect_values(from_span, "span assignment");
    if (n != 0) {
      // At n = 4 the list is full and the argument refers to its own storage, so the value must be
      // taken before the old storage goes away.
      list.push_back(list[0]);  // a value of the list itself, across a growth when full
      EXPECT_EQ(list[n], 0.5f);
    }
    list.clear();
    EXPECT_TRUE(list.empty());
  }
}

TEST(GhostMesh, SlotListsHoldManyNeighbours) {
  AccumulatorSlot slot;
  for (int i = 0; i < 11; ++i) {
    slot.sample_deltas.push_back({static_cast<float>(i), -static_cast<float>(i)});
  }
  ASSERT_EQ(slot.sample_deltas.size(), 11u);
  EXPECT_EQ(slot.sample_deltas[10][1], -10.0f);
  EXPECT_EQ(slot.sample_deltas[3][0], 3.0f);
}

TEST(GhostMesh, AliveResultWithoutSensorHitIsBroken) {
  test::expect_fatal(
      [] {
        sensor_position(TraceResultRay{{}, 1.0f, false});
      },
      "Invariant violation: TraceResultRay missing sensor hit");
}

TEST(StartGrid, DensityFourGivesFanCells) {
  const GhostMesh mesh = make_start_grid(4);
  // 5 * 5 cell corners come first, row by row, then 4 * 4 cell centres: 25 + 16 = 41. Each of the
  // 16 cells is a fan of 4 triangles, 64 in total.
  ASSERT_EQ(mesh.vertices.size(), 41u);
  ASSERT_EQ(mesh.triangles.size(), 64u);
  const float expected[] = {-1.05f, -0.525f, 0.0f, 0.525f, 1.05f};
  for (int r = 0; r < 5; ++r) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_NEAR(mesh.vertices[r * 5 + i].sample[0], expected[i], 1e-6f);
      EXPECT_NEAR(mesh.vertices[r * 5 + i].sample[1], expected[r], 1e-6f);
    }
  }
  // Vertex 25 is the first cell's centre, half a cell in from the corner: -1.05 + 0.525 / 2 =
  // -0.7875. Vertex 40 is the last centre.
  EXPECT_NEAR(mesh.vertices[25].sample[0], -0.7875f, 1e-6f);
  EXPECT_NEAR(mesh.vertices[40].sample[1], 0.7875f, 1e-6f);
  // A fan walks round its cell's corners, here 0, 1, 6, 5, and each triangle ends with the centre.
  EXPECT_EQ(mesh.triangles[0], (MeshTriangle{0, 1, 25}));
  EXPECT_EQ(mesh.triangles[1], (MeshTriangle{1, 6, 25}));
  EXPECT_EQ(mesh.triangles[2], (MeshTriangle{6, 5, 25}));
  EXPECT_EQ(mesh.triangles[3], (MeshTriangle{5, 0, 25}));
  EXPECT_EQ(mesh.triangles[4], (MeshTriangle{1, 2, 26}));
  // Per cell 4 spokes and 4 sides; neighbouring cells share a side.
  EXPECT_EQ(mesh.edges.size(), 16u * 4 + 2u * 4 * 5);
  for (const MeshVertex& v : mesh.vertices) EXPECT_TRUE(v.results.empty());
}

TEST(StartGrid, CountsForOtherDensities) {
  struct Case {
    std::uint64_t n, vertices, triangles;
  };
  // A density n gives (n + 1)^2 + n^2 vertices and 4 * n^2 triangles; for 10 that is 121 + 100 =
  // 221 and 400.
  for (const Case& c : {Case{1, 5, 4}, Case{2, 13, 16}, Case{10, 221, 400}}) {
    const GhostMesh mesh = make_start_grid(c.n);
    EXPECT_EQ(mesh.vertices.size(), c.vertices) << c.n;
    EXPECT_EQ(mesh.triangles.size(), c.triangles) << c.n;
  }
}

TEST(StartGrid, BoxGridCoversTheBox) {
  const GhostMesh mesh = make_start_grid(StartGridBox{-0.5f, 0.2f, 0.1f, 3, 2});
  ASSERT_EQ(mesh.vertices.size(), 4u * 3 + 3u * 2);
  ASSERT_EQ(mesh.triangles.size(), 4u * 3 * 2);
  EXPECT_NEAR(mesh.vertices[0].sample[0], -0.5f, 1e-6f);
  EXPECT_NEAR(mesh.vertices[0].sample[1], 0.2f, 1e-6f);
  EXPECT_NEAR(mesh.vertices[11].sample[0], -0.2f, 1e-6f);  // the last row's last corner
  EXPECT_NEAR(mesh.vertices[11].sample[1], 0.4f, 1e-6f);
  EXPECT_NEAR(mesh.vertices[12].sample[0], -0.45f, 1e-6f);  // the first cell's centre
  EXPECT_NEAR(mesh.vertices[12].sample[1], 0.25f, 1e-6f);
  EXPECT_EQ(mesh.triangles[0], (MeshTriangle{0, 1, 12}));
  // The whole-square grid is the box grid over the square.
  const GhostMesh square = make_start_grid(4);
  // The square spans -1.05 to 1.05, so four cells are 2.1 / 4 = 0.525 wide.
  const GhostMesh boxed = make_start_grid(StartGridBox{-1.05f, -1.05f, 0.525f, 4, 4});
  ASSERT_EQ(square.vertices.size(), boxed.vertices.size());
  for (std::size_t i = 0; i < square.vertices.size(); ++i)
    EXPECT_EQ(square.vertices[i].sample, boxed.vertices[i].sample) << i;
  EXPECT_EQ(square.triangles, boxed.triangles);
}

TEST(StartGrid, LitBoxIsTheLitPartOfTheSquareWithACellToSpare) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 2>> lit;  // grid corners (column, row) of a 10-cell grid
    // How many times finer than the start grid's cells the box's cells may be. The start cell is
    // 0.21 wide, so 2 stops at 0.105 and a 0.42 box gets 4 cells a side; 100 leaves room for 10
    // cells of 0.042.
    double finest;
    std::optional<StartGridBox> expected;
  };
  const Case cases[] = {
      {"nothing lit", {}, 2.0, std::nullopt},
      // Cells 4 and 5 touch the corner: 0.42 wide, its 10 cells no smaller than half a start
      // cell.
      {"one corner in the middle", {{5, 5}}, 2.0, StartGridBox{-0.21f, -0.21f, 0.105f, 4, 4}},
      {"one corner in the middle, no limit",
       {{5, 5}},
       100.0,
       StartGridBox{-0.21f, -0.21f, 0.042f, 10, 10}},
      // Cut at the square's edge: cells 0 to 1 by 3 to 7.
      {"a strip at the edge",
       {{0, 4}, {1, 5}, {0, 6}, {1, 7}},
       100.0,
       StartGridBox{-1.05f, -0.42f, 0.105f, 4, 10}},
      {"more than half the square", {{1, 1}, {8, 8}}, 2.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GhostMesh mesh = make_start_grid(10);
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
      ensure_vertex_slots(mesh.vertices[i], 2);
      mesh.vertices[i].results[0] = test::blocked();
      // Sample 0 stays blocked throughout, so the box has to be found from light at the second
      // sample alone.
      mesh.vertices[i].results[1] = test::blocked();
    }
    for (const auto& [column, row] : c.lit)
      mesh.vertices[row * 11 + column].results[1] = test::reached(0, 0);
    // The 0.5 is the share of the square beyond which no box is given. Corners (1, 1) and (8, 8)
    // touch cells 0 to 8 both ways, 9 of 10 along each side, so that case yields none.
    const auto box = lit_start_box(mesh, 10, 0.5, c.finest);
    ASSERT_EQ(box.has_value(), c.expected.has_value());
    if (!box) continue;
    EXPECT_NEAR(box->x0, c.expected->x0, 1e-5f);
    EXPECT_NEAR(box->y0, c.expected->y0, 1e-5f);
    EXPECT_NEAR(box->cell, c.expected->cell, 1e-5f);
    EXPECT_EQ(box->columns, c.expected->columns);
    EXPECT_EQ(box->rows, c.expected->rows);
  }
}

TEST(MeshLimit, GridBeyondTheLimitFailsBeforeAllocating) {
  // Density 4 needs 41 vertices: a limit of 40 refuses it and a limit of 41 is just enough, so the
  // limit itself is allowed.
  EXPECT_THROW(make_start_grid(4, 40), MeshLimitError);
  EXPECT_NO_THROW(make_start_grid(4, 41));
  // Far beyond what 32-bit edge keys address, and a saturated density: no wrap-around.
  EXPECT_THROW(make_start_grid(std::uint64_t{1} << 32), MeshLimitError);
  // Here n + 1 would wrap to 0 in 64 bits, so the count cannot simply be computed and then
  // compared.
  EXPECT_THROW(make_start_grid(~std::uint64_t{0}), MeshLimitError);
  EXPECT_THROW(make_start_grid(46341), MeshLimitError);  // (n + 1)^2 + n^2 just past 2^32
}

TEST(MeshLimit, MidpointPastTheLimitFails) {
  GhostMesh mesh = mesh_of({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}});
  // The limit equals the vertices already there, so the next one is refused.
  mesh.vertex_limit = 3;
  EXPECT_THROW(split_edge_midpoint(mesh, mesh_edge_key(0, 1)), MeshLimitError);
  EXPECT_EQ(mesh.vertices.size(), 3u);
  // The failed split must leave the edge unmarked; otherwise it would name vertex 3, which was not
  // added.
  EXPECT_FALSE(mesh.edges.find(mesh_edge_key(0, 1))->midpoint);
}

TEST(MeshLimit, EdgeKeyOfAVertexBeyond32BitsIsBroken) {
  EXPECT_THROW(mesh_edge_key(0, std::uint64_t{1} << 32), FatalError);
  // The largest index that fits: 0 is the smaller end and goes into the upper half, leaving the
  // key equal to the index.
  EXPECT_EQ(mesh_edge_key(0xFFFFFFFFull, 0), 0xFFFFFFFFull);
}

}  // namespace
}  // namespace zelvik::core

#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include <gtest/gtest.h>

#include "core/sim/mesh/refinement.hpp"
#include "core/sim/mesh/start_grid.hpp"
#include "core/sim/mesh/vertex_tracing.hpp"
#include "mesh_fixtures.hpp"

namespace zelvik::core {
namespace {

using test::blocked;
using test::mesh_of;
using test::reached;

// Two vertices and the edge between them, with results and slot data set by hand at w = 0.
struct EdgeCase {
  const char* name;
  std::optional<TraceResultRay> a, b;
  std::uint64_t step = 0;
  bool a_det_valid = true, b_det_valid = true;
  float det_a = 1.0f, det_b = 1.0f;
  EdgeVerdict expected;
};

TEST(EdgeVerdicts, RowsApplyInOrder) {
  const float detail = 0.5f;
  std::vector<TraceEvent> clipped_hit = {IrisEvent{{9.0f, 0.0f}}};  // outside a radius-5 iris
  const EdgeCase cases[] = {
      {"a untraced", std::nullopt, reached(0, 0), 0, true, true, 1, 1, EdgeVerdict::Undecided},
      {"both blocked", blocked(), blocked(), 0, true, true, 1, 1, EdgeVerdict::Converged},
      {"b untraced", reached(0, 0), std::nullopt, 0, true, true, 1, 1, EdgeVerdict::Undecided},
      {"short on sensor wins over a flip", reached(0, 0), reached(0.1f, 0), 0, true, true, 1, -1,
       EdgeVerdict::Converged},
      {"orientation flips", reached(0, 0), reached(3, 0), 0, true, true, 1, -1, EdgeVerdict::Split},
      {"no jacobian", reached(0, 0), reached(3, 0), 0, true, false, 1, 1, EdgeVerdict::Split},
      {"magnification changes 10%", reached(0, 0), reached(3, 0), 0, true, true, 1.0f, 1.1f,
       EdgeVerdict::Split},
      {"magnification changes 4%", reached(0, 0), reached(3, 0), 0, true, true, 1.0f, 1.04f,
       EdgeVerdict::Undecided},
      {"nan jacobian never splits", reached(0, 0), reached(3, 0), 0, true, true, NAN, 1.0f,
       EdgeVerdict::Undecided},
      {"intensity changes 20%", reached(0, 0, 1.0f), reached(3, 0, 0.8f), 0, true, true, 1, 1,
       EdgeVerdict::Split},
      {"intensity changes sign", reached(0, 0, 1.0f), reached(3, 0, -1.0f), 0, true, true, 1, 1,
       EdgeVerdict::Split},
      {"both clipped, second step", reached(0, 0, 1, clipped_hit), reached(3, 0, 1, clipped_hit), 1,
       true, true, 1, 1, EdgeVerdict::Undecided},
      {"both clipped, third step", reached(0, 0, 1, clipped_hit), reached(3, 0, 1, clipped_hit), 2,
       true, true, 1, 1, EdgeVerdict::Converged},
      {"one alive, no stretch known", reached(0, 0), blocked(), 0, true, true, 1, 1,
       EdgeVerdict::Split},
  };
  SpectralSamples spectral{{500.0f}, {{0, 0, 0}}};
  for (const EdgeCase& c : cases) {
    GhostMesh mesh = mesh_of({{0, 0}, {1, 0}}, {});
    ensure_mesh_edge(mesh, 0, 1);
    for (int i = 0; i < 2; ++i) ensure_vertex_slots(mesh.vertices[i], 1);
    mesh.vertices[0].results[0] = c.a;
    mesh.vertices[1].results[0] = c.b;
    AccumulatorSlot& sa = mesh.vertices[0].accumulators[0];
    AccumulatorSlot& sb = mesh.vertices[1].accumulators[0];
    sa.jacobian_valid = c.a_det_valid;
    sb.jacobian_valid = c.b_det_valid;
    sa.jacobian_det = c.det_a;
    sb.jacobian_det = c.det_b;
    GhostTraceContext context;
    context.spectral = &spectral;
    context.iris = IrisParameters{5.0, 0.0, 1.0, 1.0, 6};
    const MeshEdge& edge = *mesh.edges.begin();
    EXPECT_EQ(edge_verdict(mesh, edge, context, 0, c.step, detail), c.expected) << c.name;
  }
}

TEST(EdgeVerdicts, EdgesBeyondTheVisiblePartAreLeftAlone) {
  struct Case {
    const char* name;
    std::array<float, 2> a, b;
    EdgeVerdict expected;
  };
  // Far apart and the magnification changing by a tenth: split wherever the frame can see it.
  const Case cases[] = {
      {"inside", {-0.5f, 0}, {0.5f, 0.5f}, EdgeVerdict::Split},
      {"one end inside", {0.5f, 0}, {5, 0}, EdgeVerdict::Split},
      {"both left", {-5, 0}, {-3, 4}, EdgeVerdict::Converged},
      {"both right", {3, -4}, {5, 0.5f}, EdgeVerdict::Converged},
      {"both below", {-4, -3}, {4, -2}, EdgeVerdict::Converged},
      {"both above", {-4, 3}, {4, 2}, EdgeVerdict::Converged},
      {"across the frame", {-5, 0}, {5, 0}, EdgeVerdict::Split},
      {"beyond two sides", {-5, 0}, {0, 5}, EdgeVerdict::Split},
  };
  SpectralSamples spectral{{500.0f}, {{0, 0, 0}}};
  for (const Case& c : cases) {
    GhostMesh mesh = mesh_of({{0, 0}, {1, 0}}, {});
    ensure_mesh_edge(mesh, 0, 1);
    for (int i = 0; i < 2; ++i) ensure_vertex_slots(mesh.vertices[i], 1);
    mesh.vertices[0].results[0] = reached(c.a[0], c.a[1]);
    mesh.vertices[1].results[0] = reached(c.b[0], c.b[1]);
    for (int i = 0; i < 2; ++i) {
      mesh.vertices[i].accumulators[0].jacobian_valid = true;
      mesh.vertices[i].accumulators[0].jacobian_det = i == 0 ? 1.0f : 1.1f;
    }
    GhostTraceContext context;
    context.spectral = &spectral;
    context.visible_mm = {-1, -1, 1, 1};
    EXPECT_EQ(edge_verdict(mesh, *mesh.edges.begin(), context, 0, 0, 0.5f), c.expected) << c.name;
  }
}

TEST(EdgeVerdicts, StretchDecidesBetweenAliveAndBlockedEnds) {
  SpectralSamples spectral{{500.0f}, {{0, 0, 0}}};
  GhostTraceContext context;
  context.spectral = &spectral;
  struct Case {
    float length;   // of the edge in the sample square
    float stretch;  // sensor delta over sample delta of the alive end's one neighbour pair
    EdgeVerdict expected;
  };
  const Case cases[] = {
      {1.0f, 0.4f, EdgeVerdict::Converged},  // 0.4 on the sensor, below the detail 0.5
      {1.0f, 0.6f, EdgeVerdict::Split},
      {1e-8f, 1e9f, EdgeVerdict::Converged},  // too short to split further
  };
  for (const Case& c : cases) {
    GhostMesh mesh = mesh_of({{0, 0}, {c.length, 0}}, {});
    ensure_mesh_edge(mesh, 0, 1);
    for (int i = 0; i < 2; ++i) ensure_vertex_slots(mesh.vertices[i], 1);
    mesh.vertices[0].results[0] = reached(0, 0);
    mesh.vertices[1].results[0] = blocked();
    AccumulatorSlot& slot = mesh.vertices[0].accumulators[0];
    slot.sample_deltas = {{0.0f, 0.5f}, {0.0f, 0.0f}};  // the zero pair is left out of the mean
    slot.sensor_deltas = {{0.5f * c.stretch, 0.0f}, {5.0f, 0.0f}};
    EXPECT_EQ(edge_verdict(mesh, *mesh.edges.begin(), context, 0, 0, 0.5f), c.expected)
        << c.stretch;
  }
}

TEST(Refinement, ZeroStepsOnlyTraces) {
  const test::OpenLens lens({450.0f, 550.0f});
  GhostMesh mesh = make_start_grid(2);
  refine_ghost_mesh(mesh, 0, lens.context(), false, 0.01f);
  EXPECT_EQ(mesh.vertices.size(), 13u);
  EXPECT_EQ(mesh.triangles.size(), 16u);
  for (const MeshVertex& v : mesh.vertices) {
    EXPECT_TRUE(traced_at(v, 0) && traced_at(v, 1));
  }
  EXPECT_TRUE(alive_at(mesh.vertices[4], 0));   // the centre
  EXPECT_FALSE(alive_at(mesh.vertices[0], 0));  // the corner (-1.05, -1.05)
}

TEST(Refinement, EverythingBlockedStopsAfterOneStep) {
  test::OpenLens lens;
  lens.path.resize(1);  // the ray never reaches the sensor event
  GhostMesh mesh = make_start_grid(2);
  refine_ghost_mesh(mesh, 5, lens.context(), true, 0.01f);
  EXPECT_EQ(mesh.triangles.size(), 16u);
  for (const MeshEdge& e : mesh.edges) EXPECT_TRUE(e.dead);
}

TEST(Refinement, RefinesWhereTheFootprintNeedsItAndStaysConforming) {
  const test::OpenLens lens;
  GhostMesh mesh = make_start_grid(2);
  refine_ghost_mesh(mesh, 2, lens.context(), false, 0.01f);
  EXPECT_GT(mesh.triangles.size(), 16u);
  for (const MeshVertex& v : mesh.vertices) EXPECT_TRUE(traced_at(v, 0));
  // Conforming: every edge is shared by at most two triangles, and every edge record is used.
  std::unordered_map<EdgeKey, int> uses;
  for (const auto& keys : mesh.triangle_edges) {
    for (EdgeKey k : keys) ++uses[k];
  }
  for (const auto& [key, n] : uses) EXPECT_LE(n, 2) << key;
  EXPECT_EQ(uses.size(), mesh.edges.size());
  // The triangles still tile the start grid's square.
  double area = 0.0;
  for (const MeshTriangle& t : mesh.triangles) {
    const auto& p = mesh.vertices[t[0]].sample;
    const auto& q = mesh.vertices[t[1]].sample;
    const auto& r = mesh.vertices[t[2]].sample;
    area += std::fabs((q[0] - p[0]) * (r[1] - p[1]) - (r[0] - p[0]) * (q[1] - p[1])) * 0.5;
  }
  EXPECT_NEAR(area, 2.1 * 2.1, 1e-4);
}

// A triangle per case in the open lens: samples inside the unit circle are alive.
TEST(BoundaryPass, FillsTheLivePartOfBoundaryTriangles) {
  struct Case {
    const char* name;
    std::vector<std::array<float, 2>> corners;
    std::size_t new_triangles;
  };
  const Case cases[] = {
      {"all alive", {{0, 0}, {0.5f, 0}, {0, 0.5f}}, 0},
      {"all blocked", {{1.05f, 1.05f}, {1.0f, 1.05f}, {1.05f, 1.0f}}, 0},
      {"one alive", {{0, 0}, {1.05f, 0}, {0, 1.05f}}, 1},
      {"two alive", {{0, 0}, {0.5f, 0}, {1.05f, 1.05f}}, 2},
  };
  const test::OpenLens lens;
  for (const Case& c : cases) {
    GhostMesh mesh = mesh_of(c.corners, {{0, 1, 2}});
    trace_mesh_vertices(mesh.vertices, lens.context());
    refine_mesh(mesh, lens.context(), 0, 0.001f);
    EXPECT_EQ(mesh.triangles.size(), 1 + c.new_triangles) << c.name;
    for (std::size_t v = 3; v < mesh.vertices.size(); ++v) {
      const auto& s = mesh.vertices[v].sample;
      EXPECT_TRUE(alive_at(mesh.vertices[v], 0)) << c.name;
      EXPECT_NEAR(std::sqrt(s[0] * s[0] + s[1] * s[1]), 1.0f, 0.01f) << c.name;
    }
  }
}

TEST(BoundaryPass, OneAliveCornerGivesItsFanWithTheTrianglesWinding) {
  const test::OpenLens lens({450.0f, 500.0f});
  GhostMesh mesh = mesh_of({{0, 0}, {1.05f, 0}, {0, 1.05f}}, {{0, 1, 2}});
  trace_mesh_vertices(mesh.vertices, lens.context());
  refine_mesh(mesh, lens.context(), 1, 0.001f);
  ASSERT_EQ(mesh.triangles.size(), 2u);
  EXPECT_EQ(mesh.triangles[1], (MeshTriangle{0, 3, 4}));
  // On edge 0-1 first, then on edge 2-0; traced at the pass's wavelength only.
  EXPECT_GT(mesh.vertices[3].sample[0], 0.9f);
  EXPECT_GT(mesh.vertices[4].sample[1], 0.9f);
  EXPECT_FALSE(traced_at(mesh.vertices[3], 0));
  EXPECT_TRUE(alive_at(mesh.vertices[3], 1));
  EXPECT_EQ(mesh.vertices[3].results.size(), 2u);
  // Each outline vertex keeps the side it cut, that side's lit end and the sample, for the
  // export to pair it with the one made on the same side at the band's other end.
  ASSERT_EQ(mesh.outline_vertices.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const OutlineVertex& o = mesh.outline_vertices[i];
    EXPECT_EQ(o.vertex, 3 + i);
    EXPECT_EQ(o.edge, mesh_edge_key(0, i == 0 ? 1 : 2));
    EXPECT_EQ(o.lit_end, 0u);
    EXPECT_EQ(o.sample, 1u);
  }
}

// The mesh's accessors check their indices inline and the boundary pass reads its vertices' states
// by index: an index past the lists is a broken invariant, never a read beyond them.
TEST(BoundaryPass, IndicesOutsideTheMeshAreBroken) {
  const test::OpenLens lens;
  GhostMesh mesh = mesh_of({{0, 0}, {1.05f, 0}, {0, 0.5f}}, {{0, 1, 2}});
  trace_mesh_vertices(mesh.vertices, lens.context());
  const std::string outside = "Invariant violation: vertex 3 outside the mesh's 3 vertices";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {"vertex", [&] { mesh_vertex(mesh, 3); }, outside},
      {"vertex of a const mesh", [&] { mesh_vertex(std::as_const(mesh), 3); }, outside},
      {"slot past the slots",
       [&] { accumulator_slot(mesh.vertices[0], mesh.vertices[0].accumulators.size()); },
       "accumulator slot exists"},
      {"cell corner in the boundary pass",
       [&] {
         GhostMesh broken = mesh;
         broken.triangles.push_back({0, 1, 3});
         refine_mesh(broken, lens.context(), 0, 0.001f);
       },
       outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::expect_fatal(c.call, c.text);
  }
}

TEST(BoundaryPass, NeighboursShareOneBoundaryVertex) {
  const test::OpenLens lens;
  // Both triangles have the boundary edge 0-1 (0 alive, 1 blocked).
  GhostMesh mesh = mesh_of({{0, 0}, {1.05f, 0}, {0, 0.5f}, {0, -0.5f}}, {{0, 1, 2}, {1, 0, 3}});
  trace_mesh_vertices(mesh.vertices, lens.context());
  refine_mesh(mesh, lens.context(), 0, 0.001f);
  // Edges 0-1, 1-2 and 1-3 cross the boundary: three new vertices, not four.
  EXPECT_EQ(mesh.vertices.size(), 7u);
  EXPECT_EQ(mesh.triangles.size(), 2u + 4u);
}

// Limited to some vertices, the pass refines only the triangles round them, and their cells come
// out as the whole pass makes them.
TEST(BoundaryPass, OverSomeVerticesGivesTheirCellsAsTheWholePass) {
  const test::OpenLens lens({450.0f, 500.0f});
  // Two boundary triangles sharing edge 0-1, and a third apart from them.
  const auto traced = [&] {
    GhostMesh mesh = mesh_of(
        {{0, 0}, {1.05f, 0}, {0, 0.5f}, {0, -0.5f}, {-0.5f, 0.2f}, {-1.05f, 0.2f}, {-0.5f, 0.6f}},
        {{0, 1, 2}, {1, 0, 3}, {4, 5, 6}});
    trace_mesh_vertices(mesh.vertices, lens.context());
    return mesh;
  };
  const auto cells_round = [](const GhostMesh& mesh, std::uint64_t v) {
    std::vector<std::array<std::array<float, 2>, 3>> cells;
    for (const MeshTriangle& t : mesh.triangles) {
      if (t[0] != v && t[1] != v && t[2] != v) continue;
      cells.push_back(
          {mesh.vertices[t[0]].sample, mesh.vertices[t[1]].sample, mesh.vertices[t[2]].sample});
    }
    return cells;
  };
  GhostMesh whole = traced();
  refine_mesh(whole, lens.context(), 1, 0.001f);
  GhostMesh some = traced();
  const std::vector<std::uint8_t> only = {0, 0, 1};
  refine_mesh(some, lens.context(), 1, 0.001f, only);
  // Cell (0, 1, 2) gives two fans, one of them round vertex 2, each boundary vertex where the
  // whole pass finds it; the other cells are left as they are.
  EXPECT_EQ(cells_round(some, 2), cells_round(whole, 2));
  EXPECT_EQ(cells_round(some, 2).size(), 2u);
  EXPECT_EQ(some.triangles.size(), 3u + 2u);
  EXPECT_EQ(whole.triangles.size(), 3u + 6u);
  EXPECT_TRUE(alive_at(some.vertices.back(), 1));
  // Past the end of the subset's list and in none of its cells: untouched.
  const std::vector<std::uint8_t> none = {0, 0, 0, 0, 0, 0, 0};
  GhostMesh untouched = traced();
  refine_mesh(untouched, lens.context(), 1, 0.001f, none);
  EXPECT_EQ(untouched.triangles.size(), 3u);
  EXPECT_EQ(untouched.vertices.size(), 7u);
}

TEST(BoundaryPass, ClippedAliveEndGivesNoBoundaryVertex) {
  const test::OpenLens lens;
  GhostTraceContext context = lens.context();
  // A tiny iris clips every ray with an iris crossing; only corner 1 gets one.
  context.iris = IrisParameters{0.001, 0.0, 1.0, 1.0, 6};
  GhostMesh mesh = mesh_of({{0, 0}, {0.5f, 0}, {1.05f, 1.05f}}, {{0, 1, 2}});
  trace_mesh_vertices(mesh.vertices, context);
  auto& events = mesh.vertices[1].results[0]->events;
  events.insert(events.begin(), IrisEvent{{1.0f, 0.0f}});
  refine_mesh(mesh, context, 0, 0.001f);
  // Edge 1-2 gets no vertex, edge 2-0 does: the polygon (0, 1, boundary) is one triangle.
  EXPECT_EQ(mesh.vertices.size(), 4u);
  ASSERT_EQ(mesh.triangles.size(), 2u);
  EXPECT_EQ(mesh.triangles[1], (MeshTriangle{0, 1, 3}));
}

}  // namespace
}  // namespace zelvik::core

namespace zelvik::core {
namespace {

// Every edge shared by at most two triangles, every edge record used, and the triangles tiling
// the start grid's square.
void expect_conforming_tiling(const GhostMesh& mesh) {
  std::unordered_map<EdgeKey, int> uses;
  for (const auto& keys : mesh.triangle_edges) {
    for (EdgeKey k : keys) ++uses[k];
  }
  for (const auto& [key, n] : uses) EXPECT_LE(n, 2) << key;
  EXPECT_EQ(uses.size(), mesh.edges.size());
  double area = 0.0;
  for (const MeshTriangle& t : mesh.triangles) {
    const auto& p = mesh.vertices[t[0]].sample;
    const auto& q = mesh.vertices[t[1]].sample;
    const auto& r = mesh.vertices[t[2]].sample;
    area += std::fabs((q[0] - p[0]) * (r[1] - p[1]) - (r[0] - p[0]) * (q[1] - p[1])) * 0.5;
  }
  EXPECT_NEAR(area, 2.1 * 2.1, 1e-4);
}

// The open lens with glass behind its face and the sensor at the face's paraxial image of the
// light (375 mm behind it): the rays of the middle of the aperture gather in a small spot, the
// outer ones, brought to a focus sooner by the sphere's aberration, spread over a disc round it.
test::OpenLens focusing_lens() {
  test::OpenLens lens({450.0f, 550.0f});
  const TracerMedium glass = ConstantMedium{1.5f};
  std::get<LensFaceSurface>(lens.surfaces[0]).medium = glass;
  lens.surfaces[1] = StopSurface{true, 375.0f, 36.0f, 24.0f, false};
  lens.path[0].medium_out = glass;
  lens.path[1].medium_in = glass;
  lens.path[1].medium_out = glass;
  return lens;
}

DenseCellRefinement generous_limits() {
  DenseCellRefinement limits;
  limits.passes = 3;
  limits.min_image_edge_mm = 0.001f;
  limits.min_image_area_mm2 = 1e-6f;
  limits.share_of_peak = 0.05f;
  limits.times_mean = 4.0f;
  limits.max_image_share = 1.0f;
  limits.min_light_share = 0.0f;
  limits.max_triangles = 1u << 20;
  return limits;
}

GhostMesh refined_start(const GhostTraceContext& context) {
  GhostMesh mesh = make_start_grid(4);
  refine_ghost_mesh(mesh, 2, context, false, 0.5f);
  return mesh;
}

// The light's density of a cell at w: sample area over image area.
double cell_density(const GhostMesh& mesh, const MeshTriangle& t, std::uint64_t w) {
  std::array<std::array<float, 2>, 3> s, p;
  for (int i = 0; i < 3; ++i) {
    const MeshVertex& v = mesh.vertices[t[i]];
    if (!alive_at(v, w)) return -1.0;
    s[i] = v.sample;
    p[i] = sensor_position(*result_at(v, w));
  }
  const auto area = [](const auto& a) {
    return 0.5 * std::fabs(double(a[1][0] - a[0][0]) * double(a[2][1] - a[0][1]) -
                           double(a[2][0] - a[0][0]) * double(a[1][1] - a[0][1]));
  };
  return area(s) / std::fmax(area(p), 1e-6);
}

TEST(DenseCells, AFocusIsRefinedAndTheMeshStaysConforming) {
  const test::OpenLens lens = focusing_lens();
  const GhostTraceContext context = lens.context();
  GhostMesh mesh = refined_start(context);
  const std::size_t before = mesh.triangles.size();
  double densest_before = 0.0;
  for (const MeshTriangle& t : mesh.triangles)
    densest_before = std::fmax(densest_before, cell_density(mesh, t, 0));
  refine_dense_cells(mesh, context, generous_limits());
  EXPECT_GT(mesh.triangles.size(), before);
  expect_conforming_tiling(mesh);
  for (const MeshVertex& v : mesh.vertices) EXPECT_TRUE(traced_at(v, 0) && traced_at(v, 1));
  // The new cells are the focus's: each holds less of the sample square than the densest cell
  // before, so the light of the focus is spread over smaller cells.
  double densest_after = 0.0;
  for (const MeshTriangle& t : mesh.triangles)
    densest_after = std::fmax(densest_after, cell_density(mesh, t, 0));
  EXPECT_LT(densest_after, densest_before);
}

TEST(DenseCells, EvenLightBoundsAndSprawlingFociLeaveTheMeshAsItIs) {
  struct Case {
    const char* name;
    bool focusing;
    DenseCellRefinement limits;
  };
  std::vector<Case> cases;
  cases.push_back({"even light", false, generous_limits()});
  Case none{"no passes", true, generous_limits()};
  none.limits.passes = 0;
  cases.push_back(none);
  Case bounded{"over the triangle bound", true, generous_limits()};
  bounded.limits.max_triangles = 0;
  cases.push_back(bounded);
  Case sprawling{"dense part too large", true, generous_limits()};
  sprawling.limits.max_image_share = 1e-12f;
  cases.push_back(sprawling);
  Case faint{"dense part too faint", true, generous_limits()};
  faint.limits.min_light_share = 1.5f;
  cases.push_back(faint);
  Case subpixel{"edges already short", true, generous_limits()};
  subpixel.limits.min_image_edge_mm = 1e3f;
  cases.push_back(subpixel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::OpenLens lens = c.focusing ? focusing_lens() : test::OpenLens({450.0f, 550.0f});
    GhostTraceContext context = lens.context();
    context.visible_mm = {-18.0f, -12.0f, 18.0f, 12.0f};
    GhostMesh mesh = refined_start(context);
    const std::vector<MeshTriangle> before = mesh.triangles;
    const std::size_t vertices = mesh.vertices.size();
    refine_dense_cells(mesh, context, c.limits);
    EXPECT_EQ(mesh.triangles, before);
    EXPECT_EQ(mesh.vertices.size(), vertices);
    for (const MeshEdge& e : mesh.edges) EXPECT_FALSE(e.split_now);
  }
}

// A square of two cells whose image is the sample square five times as large, with each corner's
// throughput set by hand: one pass splits the seen edges whose ends' light per area differs by
// more than a fifth of the brighter's, where the brighter holds at least the given share of the
// seen cells' mean, and leaves the rest of the mesh as it was.
TEST(Refinement, SeenEdgesWhoseLightIsUnevenAreSplit) {
  struct Case {
    const char* name;
    std::array<float, 4> throughput;  // corners (-1, -1), (1, -1), (1, 1), (-1, 1)
    float scale;                      // image per sample
    std::array<float, 4> view;
    float share_of_seen_light;
    std::size_t triangles;
  };
  constexpr std::array<float, 4> kAll = {-INFINITY, -INFINITY, INFINITY, INFINITY};
  const Case cases[] = {
      {"even light", {1.0f, 1.0f, 1.0f, 1.0f}, 5.0f, kAll, 0.5f, 2},
      {"a tenth brighter", {1.0f, 1.1f, 1.0f, 1.0f}, 5.0f, kAll, 0.5f, 2},
      // The corner's two edges split, its cell into four (the diagonal closes it) and the other
      // cell into two.
      {"half brighter", {1.0f, 1.5f, 1.0f, 1.0f}, 5.0f, kAll, 0.5f, 6},
      {"a third darker", {1.5f, 1.5f, 1.5f, 1.0f}, 5.0f, kAll, 0.5f, 6},
      {"edges shorter than the least", {1.0f, 1.5f, 1.0f, 1.0f}, 0.4f, kAll, 0.5f, 2},
      {"beyond the view", {1.0f, 1.5f, 1.0f, 1.0f}, 5.0f, {6.0f, -10.0f, 10.0f, 10.0f}, 0.5f, 2},
      {"fainter than the seen light", {1.0f, 1.5f, 1.0f, 1.0f}, 5.0f, kAll, 2.0f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::OpenLens lens;
    GhostMesh mesh = mesh_of({{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}},
                             {{0, 1, 2}, {0, 2, 3}});
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& s = mesh.vertices[i].sample;
      mesh.vertices[i].results = {reached(c.scale * s[0], c.scale * s[1], c.throughput[i])};
    }
    GhostTraceContext context = lens.context();
    context.visible_mm = c.view;
    UnevenSeenEdges uneven;
    uneven.min_image_edge_mm = 1.0f;
    uneven.light_change = 0.2f;
    uneven.share_of_seen_light = c.share_of_seen_light;
    refine_long_seen_edges(mesh, context, 100.0f, 1, 1000, uneven);
    EXPECT_EQ(mesh.triangles.size(), c.triangles);
    for (const MeshVertex& v : mesh.vertices) EXPECT_TRUE(traced_at(v, 0));
  }
}

}  // namespace
}  // namespace zelvik::core

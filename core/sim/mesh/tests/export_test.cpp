#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "core/sim/mesh/ghost_export.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/sim/mesh/median_select.hpp"
#include "core/sim/mesh/vertex_tracing.hpp"
#include "core/sim/optics/color.hpp"
#include "mesh_fixtures.hpp"

namespace zelvik::core {
namespace {

using test::blocked;
using test::mesh_of;
using test::reached;

TEST(MedianSelect, LowMedianBySelection) {
  struct Case {
    std::vector<float> values;
    float expected;
  };
  const Case cases[] = {
      {{3, 1, 2}, 1},
      {{4, 1, 3, 2}, 2},
      {{5}, 5},
      {{2, 1}, 1},
      {{5, 4, 3, 2, 1}, 2},
      {{1, 1, 1, 0, 2, 2}, 1},
      {{-1, 7, 7, 7, 7, 7, 7}, 7},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.values;
    EXPECT_EQ(median_select(v), c.expected);
    std::vector<float> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    std::vector<float> original = c.values;
    std::sort(original.begin(), original.end());
    EXPECT_EQ(sorted, original);  // reordered, nothing lost
  }
}

TEST(MedianSelect, NanDoesNotHangOrCrash) {
  std::vector<float> v = {NAN, 3, 1, NAN, 2};
  const float m = median_select(v);
  EXPECT_TRUE(std::isnan(m) || m == 1 || m == 2 || m == 3);
  std::vector<float> all_nan = {NAN, NAN, NAN};
  EXPECT_TRUE(std::isnan(median_select(all_nan)));
}

TEST(GuardedWeight, OutliersTakeTheNeighboursMedian) {
  struct Case {
    float own;
    std::vector<float> neighbours;
    float expected;
  };
  const Case cases[] = {
      {10.0f, {1, 2, 3}, 1.0f}, {1.4f, {1, 2, 3}, 1.4f},
      {0.4f, {1, 2, 3}, 1.0f},  {5.0f, {0, 2, 3}, 0.0f},  // a selected 0 gives 0
      {5.0f, {}, 5.0f},
  };
  for (const Case& c : cases) {
    AccumulatorSlot slot;
    slot.weight = c.own;
    slot.neighbour_weights = c.neighbours;
    EXPECT_EQ(guarded_weight(slot), c.expected) << c.own;
  }
}

std::array<std::uint8_t, 48> bytes_of(const GhostVertex& v) {
  std::array<std::uint8_t, 48> out;
  std::memcpy(out.data(), &v, 48);
  return out;
}

void put_half(std::array<std::uint8_t, 48>& b, std::size_t offset, std::uint16_t h) {
  b[offset] = static_cast<std::uint8_t>(h & 0xFF);
  b[offset + 1] = static_cast<std::uint8_t>(h >> 8);
}

// Marks slot w of a vertex as having weight `weight` and no neighbour weights.
void give_weight(MeshVertex& v, std::uint64_t w, float weight) {
  ensure_vertex_slots(v, w + 1);
  v.accumulators[w].weight_valid = true;
  v.accumulators[w].weight = weight;
}

TEST(GhostExport, VertexLayoutByteByByte) {
  test::OpenLens lens({450.0f, 500.0f});
  lens.spectral.xyz_weights = {{0.2f, 0.4f, 0.1f}, {0.1f, 0.2f, 0.05f}};
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}}, {{0, 1, 2}});
  const std::vector<TraceEvent> events = {
      EntranceEvent{3, {0.9f, 0.9f}},  // not the first surface: ignored
      EntranceEvent{0, {0.25f, -0.75f}},
      IrisEvent{{1, 2}},
      BarrelEvent{7, {0.5f, 1.5f}, 2.0f},
      IrisEvent{{3, 4}},
      IrisEvent{{5, 6}},
      BarrelEvent{9, {9, 9}, 9},
      IrisEvent{{7, 8}},
      IrisEvent{{9, 10}},
  };
  for (MeshVertex& v : mesh.vertices) {
    ensure_vertex_slots(v, 2);
    v.results[0] = reached(-3.0f, 4.0f, 0.25f);
    v.results[1] = reached(1.5f, -2.0f, 0.5f, events);
    give_weight(v, 0, 4.0f);
    give_weight(v, 1, 2.0f);
  }
  const GhostMeshBatch band = export_ghost_mesh(mesh, lens.spectral.xyz_weights, 1, lens.context());
  ASSERT_EQ(band.vertices.size(), 3u);
  EXPECT_EQ(band.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(band.barrel_surface, std::optional<std::uint64_t>(7));
  EXPECT_TRUE(band.draw_ranges.empty());

  std::array<std::uint8_t, 48> expected{};
  put_half(expected, 0, float_to_half(1.5f));
  put_half(expected, 2, float_to_half(-2.0f));
  put_half(expected, 4, float_to_half(-3.0f));
  put_half(expected, 6, float_to_half(4.0f));
  // Each end's share of the band's light: 0.1, 0.2, 0.05 times (0.25 * 2 + 2 * 0.5 * 2) / 3 * 300
  // = 250: 25, 50, 12.5.
  put_half(expected, 8, float_to_half(25.0f));
  put_half(expected, 10, float_to_half(50.0f));
  put_half(expected, 12, float_to_half(12.5f));
  // 0.2, 0.4, 0.1 times (2 * 0.25 * 4 + 0.5 * 4) / 3 * 300 = 400: 80, 160, 40.
  put_half(expected, 16, float_to_half(80.0f));
  put_half(expected, 18, float_to_half(160.0f));
  put_half(expected, 20, float_to_half(40.0f));
  for (int i = 0; i < 3; ++i) {
    put_half(expected, 24 + 4 * i, float_to_half(static_cast<float>(2 * i + 1)));
    put_half(expected, 26 + 4 * i, float_to_half(static_cast<float>(2 * i + 2)));
  }
  put_half(expected, 36, float_to_half(0.25f));
  put_half(expected, 38, float_to_half(-0.75f));
  put_half(expected, 40, float_to_half(0.5f));
  put_half(expected, 42, float_to_half(1.5f));
  put_half(expected, 44, float_to_half(2.0f));
  expected[46] = 1;
  expected[47] = 0;
  EXPECT_EQ(bytes_of(band.vertices[0]), expected);
}

// A band's two end colours: each end's share of both ends' light (its own ray's twice, the
// other's once, over three), times the band's factor for that end; the other end's light spread
// at most twice as densely as at that end.
TEST(GhostExport, EndsTakeTheirShareOfTheBandsLight) {
  struct Case {
    const char* name;
    float intensity_p, weight_p, intensity_k, weight_k;
    BandEndFactors factors;
    float light_p, light_k;  // expected, before the 300 and the colour weights
  };
  const Case cases[] = {
      {"alike", 0.5f, 2.0f, 0.5f, 2.0f, {}, 1.0f, 1.0f},
      {"brighter second end", 0.25f, 2.0f, 1.0f, 2.0f, {}, 1.0f, 1.5f},
      {"dark first end", 0.0f, 2.0f, 0.75f, 2.0f, {}, 0.5f, 1.0f},
      {"factors", 0.25f, 2.0f, 1.0f, 2.0f, {2.0f, 0.5f}, 2.0f, 0.75f},
      // The first end's cells focused: the second end's light there at twice its density.
      {"focused first end", 0.5f, 16.0f, 0.5f, 2.0f, {}, (2.0f * 8.0f + 0.5f * 4.0f) / 3.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::OpenLens lens({450.0f, 500.0f});
    lens.spectral.xyz_weights = {{1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}};
    GhostMesh mesh = mesh_of({{0, 0}}, {});
    MeshVertex& v = mesh.vertices[0];
    ensure_vertex_slots(v, 2);
    v.results[0] = reached(0.0f, 0.0f, c.intensity_p);
    v.results[1] = reached(0.0f, 0.0f, c.intensity_k);
    give_weight(v, 0, c.weight_p);
    give_weight(v, 1, c.weight_k);
    const GhostMeshBatch band = export_ghost_mesh(mesh, lens.spectral.xyz_weights, 1,
                                                  lens.context(), 1.0f / 300.0f, c.factors);
    ASSERT_EQ(band.vertices.size(), 1u);
    const auto previous = unpack_half3(band.vertices[0].previous_color);
    const auto current = unpack_half3(band.vertices[0].color);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(previous[ch], c.light_p, 2e-3f * c.light_p + 1e-6f);
      EXPECT_NEAR(current[ch], c.light_k, 2e-3f * c.light_k + 1e-6f);
    }
  }
}

TEST(GhostExport, MissingEventsAreZeroAndBandWraps) {
  test::OpenLens lens(std::vector<float>(301, 500.0f));
  GhostMesh mesh = mesh_of({{0, 0}}, {});
  ensure_vertex_slots(mesh.vertices[0], 301);
  mesh.vertices[0].results[299] = reached(1, 1);
  mesh.vertices[0].results[300] = reached(1, 1);
  give_weight(mesh.vertices[0], 300, 1.0f);
  const GhostMeshBatch band =
      export_ghost_mesh(mesh, lens.spectral.xyz_weights, 300, lens.context());
  ASSERT_EQ(band.vertices.size(), 1u);
  const auto b = bytes_of(band.vertices[0]);
  for (std::size_t i = 24; i < 46; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[46], 44);
  EXPECT_FALSE(band.barrel_surface);
  EXPECT_TRUE(band.indices.empty());
}

TEST(GhostExport, OnlyWeightedAliveVerticesAndTheirTriangles) {
  test::OpenLens lens({450.0f, 500.0f});
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}, {0.1f, 0.1f}}, {{0, 1, 2}, {1, 3, 2}});
  for (MeshVertex& v : mesh.vertices) {
    ensure_vertex_slots(v, 2);
    v.results[0] = reached(0, 0);
    v.results[1] = reached(0, 0);
    give_weight(v, 1, 1.0f);
  }
  mesh.vertices[0].accumulators[1].weight_valid = false;
  const GhostMeshBatch band = export_ghost_mesh(mesh, lens.spectral.xyz_weights, 1, lens.context());
  ASSERT_EQ(band.vertices.size(), 3u);
  EXPECT_EQ(band.indices, (std::vector<std::uint32_t>{0, 2, 1}));
  mesh.vertices[3].results[1] = blocked();
  EXPECT_TRUE(
      export_ghost_mesh(mesh, lens.spectral.xyz_weights, 1, lens.context()).indices.empty());
}

TEST(GhostExport, ABandOverChosenSamplesKeepsTheFilteredTrianglesAndTheirVertices) {
  // Three samples; the band from 0 to 2 skips 1, where the vertices are blocked.
  test::OpenLens lens({450.0f, 475.0f, 500.0f});
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}, {0.1f, 0.1f}, {0.2f, 0.1f}},
                           {{0, 1, 2}, {1, 3, 2}, {1, 4, 3}});
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    MeshVertex& v = mesh.vertices[i];
    ensure_vertex_slots(v, 3);
    v.results[0] = reached(float(i), 0);
    v.results[1] = blocked();
    v.results[2] = reached(float(i), 1);
    give_weight(v, 0, 1.0f);
    give_weight(v, 2, 2.0f);
  }
  const std::vector<std::uint8_t> strip = {1, 0, 1};
  const GhostMeshBatch kept = export_ghost_mesh(mesh, lens.spectral.xyz_weights, 0, 2,
                                                lens.context(), 1.0f, std::nullopt, {strip, 1});
  // Vertices 0, 1, 2 (first triangle) and 3, 4 (third), in the mesh's order.
  ASSERT_EQ(kept.vertices.size(), 5u);
  EXPECT_EQ(kept.indices, (std::vector<std::uint32_t>{0, 1, 2, 1, 4, 3}));
  // Its ends are samples 0 and 2: the previous position is sample 0's, not an estimate.
  EXPECT_EQ(kept.vertices[4].previous_position, pack_half2(4.0f, 0.0f));
  EXPECT_EQ(kept.vertices[4].position, pack_half2(4.0f, 1.0f));
  const GhostMeshBatch rest = export_ghost_mesh(mesh, lens.spectral.xyz_weights, 0, 2,
                                                lens.context(), 1.0f, std::nullopt, {strip, 0});
  ASSERT_EQ(rest.vertices.size(), 3u);  // 1, 2 and 3
  EXPECT_EQ(rest.indices, (std::vector<std::uint32_t>{0, 2, 1}));
  // Triangles the filter does not reach (added after it was made) count as 0.
  const std::vector<std::uint8_t> short_strip = {1};
  EXPECT_EQ(export_ghost_mesh(mesh, lens.spectral.xyz_weights, 0, 2, lens.context(), 1.0f,
                              std::nullopt, {short_strip, 0})
                .indices.size(),
            6u);
  const std::vector<std::uint8_t> long_strip = {1, 1, 1, 1};
  EXPECT_THROW(export_ghost_mesh(mesh, lens.spectral.xyz_weights, 0, 2, lens.context(), 1.0f,
                                 std::nullopt, {long_strip, 1}),
               FatalError);
  EXPECT_THROW(export_ghost_mesh(mesh, lens.spectral.xyz_weights, 2, 2, lens.context(), 1.0f,
                                 std::nullopt, {}),
               FatalError);
}

// Where a lens face's rim cuts the mesh at a place that moves across the band, each end's light
// lies inside its own outline: a triangle whose corners all reach the sensor at one end only is
// drawn by copies of its corners that carry that end's light and none at the other, and a corner
// lit at the first end alone takes the place its ray would reach at the second. Before, such a
// triangle lit at the second end only drew the second end's light at both (too much light where
// the outline grows across the band), and one lit at the first end only was left out (too
// little where it shrinks).
TEST(GhostExport, TrianglesLitAtOneEndOnlyCarryThatEndsLightAlone) {
  test::OpenLens lens({450.0f, 500.0f});
  lens.spectral.xyz_weights = {{1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}};
  // 0-3 reach the sensor at both ends, 4 at the first only, 5 at the second only.
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}, {0.1f, 0.1f}, {0.2f, 0.1f}, {0, -0.1f}},
                           {{0, 1, 2}, {1, 3, 2}, {1, 4, 3}, {0, 5, 1}});
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    MeshVertex& v = mesh.vertices[i];
    ensure_vertex_slots(v, 2);
    v.results[0] = i == 5 ? blocked() : reached(v.sample[0], v.sample[1], 0.5f);
    v.results[1] = i == 4 ? blocked() : reached(v.sample[0], v.sample[1] + 1.0f, 0.25f);
    if (i != 5) give_weight(v, 0, 2.0f);
    if (i != 4) give_weight(v, 1, 4.0f);
  }
  const GhostMeshBatch band = export_ghost_mesh(mesh, lens.spectral.xyz_weights, 1, lens.context(),
                                                1.0f / 300.0f, BandEndFactors{});
  // The vertices reaching the sensor at the second end (0-3 and 5), then, vertex by vertex,
  // the copies of those that triangles of more than one kind use: 0 for the second end's
  // light, 1 for the first's and for the second's, 3 for the first's; then 4, which reaches the
  // sensor at the first end alone. 5, which only the second end lights, carries the second end's
  // light itself.
  ASSERT_EQ(band.vertices.size(), 10u);
  EXPECT_EQ(band.indices, (std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2, 6, 9, 8, 5, 4, 7}));
  constexpr std::uint64_t kLight = 0x0000FFFFFFFFFFFFull;  // the three colour halves
  const auto same = [&](std::size_t copy, std::size_t of, bool first_end) {
    SCOPED_TRACE(::testing::Message() << "copy " << copy << " of " << of);
    const GhostVertex& c = band.vertices[copy];
    const GhostVertex& o = band.vertices[of];
    EXPECT_EQ(c.position, o.position);
    EXPECT_EQ(c.previous_position, o.previous_position);
    EXPECT_NE(o.previous_color & kLight, 0u);
    EXPECT_NE(o.color & kLight, 0u);
    EXPECT_EQ(c.previous_color & kLight, first_end ? o.previous_color & kLight : 0u);
    EXPECT_EQ(c.color & kLight, first_end ? 0u : o.color & kLight);
  };
  same(6, 1, true);
  same(8, 3, true);
  same(5, 0, false);
  same(7, 1, false);
  EXPECT_EQ(band.vertices[4].previous_color & kLight, 0u);
  EXPECT_NE(band.vertices[4].color & kLight, 0u);
  // Vertex 4: the first end's light (0.5 times 2, its own ray's at both ends' shares), its place
  // at the second end traced there.
  const GhostVertex& lone = band.vertices[9];
  EXPECT_EQ(lone.previous_position, pack_half2(0.2f, 0.1f));
  const TraceResultRay at_500 = trace_sample(lens.context(), {0.2f, 0.1f}, 500.0f);
  ASSERT_FALSE(at_500.terminated);
  const auto at = sensor_position(at_500);
  EXPECT_EQ(lone.position, pack_half2(at[0], at[1]));
  const auto previous = unpack_half3(lone.previous_color);
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(previous[ch], 1.0f, 2e-3f);
  EXPECT_EQ(lone.color & kLight, 0u);
  EXPECT_EQ(lone.band, 1);
}

// A cell whose sides a lens face's rim cuts at both ends of the band, from the same lit corner:
// the outline vertex made at the second end takes the one made at the first on the same side as
// its first end, and the cell's lit part is drawn once, with both ends' light, while the outline
// moves from one end's place to the other's. Cut from the other corner, each end's part is drawn
// with its own light alone.
TEST(GhostExport, OutlineVerticesOnTheSameSideAtBothEndsMoveWithTheBand) {
  struct Case {
    const char* name;
    std::uint64_t second_lit_end;  // the lit corner of the cuts at the second end
    std::size_t vertices;
    std::vector<std::uint32_t> indices;
  };
  const Case cases[] = {
      {"same lit corner", 0, 3, {0, 1, 2}},
      // Vertex 0's copy carries the first end's light (3), 3 and 4 follow; 0, 5 and 6 carry the
      // second end's light themselves.
      {"other lit corner", 1, 6, {3, 4, 5, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::OpenLens lens({450.0f, 500.0f});
    lens.spectral.xyz_weights = {{1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}};
    // A cell 0, 1, 2 lit at corner 0 only; 3 and 4 the outline at the first end on its sides
    // 0-1 and 0-2, 5 and 6 at the second.
    GhostMesh mesh =
        mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}, {0.06f, 0}, {0, 0.06f}, {0.05f, 0}, {0, 0.05f}},
                {{0, 1, 2}, {0, 3, 4}, {0, 5, 6}});
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
      MeshVertex& v = mesh.vertices[i];
      ensure_vertex_slots(v, 2);
      const bool first = i == 0 || i == 3 || i == 4;
      const bool second = i == 0 || i == 5 || i == 6;
      if (i < 3 || first)
        v.results[0] = first ? reached(v.sample[0], v.sample[1], 1.0f) : blocked();
      if (i < 3 || second) {
        v.results[1] = second ? reached(v.sample[0], v.sample[1] + 1.0f, 0.25f) : blocked();
      }
      if (first) give_weight(v, 0, 2.0f);
      if (second) give_weight(v, 1, 2.0f);
    }
    mesh.outline_vertices = {{3, mesh_edge_key(0, 1), 0, 0},
                             {4, mesh_edge_key(0, 2), 0, 0},
                             {5, mesh_edge_key(0, 1), c.second_lit_end, 1},
                             {6, mesh_edge_key(0, 2), c.second_lit_end, 1}};
    const GhostMeshBatch band = export_ghost_mesh(mesh, lens.spectral.xyz_weights, 1,
                                                  lens.context(), 1.0f / 300.0f, BandEndFactors{});
    ASSERT_EQ(band.vertices.size(), c.vertices);
    EXPECT_EQ(band.indices, c.indices);
    if (c.second_lit_end != 0) continue;
    // Vertex 5 (exported second): vertex 3's place and light at the first end, (2 * 1 * 2 +
    // 0.25 * 2) / 3 = 1.5 (its own ray's there would give 0.5); its own at the second,
    // (1 * 2 + 2 * 0.25 * 2) / 3 = 1.
    const GhostVertex& moved = band.vertices[1];
    EXPECT_EQ(moved.previous_position, pack_half2(0.06f, 0.0f));
    EXPECT_EQ(moved.position, pack_half2(0.05f, 1.0f));
    const auto previous = unpack_half3(moved.previous_color);
    const auto current = unpack_half3(moved.color);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(previous[ch], 1.5f, 2e-3f);
      EXPECT_NEAR(current[ch], 1.0f, 2e-3f);
    }
  }
}

TEST(GhostExport, TrianglesBeyondTheVisiblePartAtBothSamplesAreLeftOut) {
  struct Case {
    const char* name;
    float x_k, x_p;  // every corner's sensor x at k and k - 1 (plus 0, 0.1, 0.2)
    bool kept;
  };
  const Case cases[] = {
      {"inside", 0.0f, 0.0f, true},
      {"beyond at k only", 5.0f, 0.0f, true},
      {"beyond at k - 1 only", 0.0f, -5.0f, true},
      {"beyond one side at both", 5.0f, 6.0f, false},
      {"beyond opposite sides", 5.0f, -5.0f, true},
      {"straddling the edge", 0.9f, 0.9f, true},
  };
  for (const Case& c : cases) {
    test::OpenLens lens({450.0f, 500.0f});
    GhostTraceContext context = lens.context();
    context.visible_mm = {-1, -1, 1, 1};
    GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}}, {{0, 1, 2}});
    for (std::size_t i = 0; i < 3; ++i) {
      MeshVertex& v = mesh.vertices[i];
      ensure_vertex_slots(v, 2);
      v.results[0] = reached(c.x_p + 0.1f * float(i), 0.0f);
      v.results[1] = reached(c.x_k + 0.1f * float(i), 0.0f);
      give_weight(v, 0, 1.0f);
      give_weight(v, 1, 1.0f);
    }
    const GhostMeshBatch band = export_ghost_mesh(mesh, lens.spectral.xyz_weights, 1, context);
    EXPECT_EQ(band.indices.size(), c.kept ? 3u : 0u) << c.name;
  }
}

TEST(GhostExport, PreviousWeightFallsBackAndEqualWavelengthsKeepThePosition) {
  test::OpenLens lens({500.0f, 500.0f});
  GhostMesh mesh = mesh_of({{0, 0}}, {});
  ensure_vertex_slots(mesh.vertices[0], 2);
  mesh.vertices[0].results[0] = blocked();
  mesh.vertices[0].results[1] = reached(2.5f, -1.0f, 0.5f);
  give_weight(mesh.vertices[0], 1, 2.0f);
  const GhostMeshBatch band = export_ghost_mesh(mesh, lens.spectral.xyz_weights, 1, lens.context());
  ASSERT_EQ(band.vertices.size(), 1u);
  const GhostVertex& v = band.vertices[0];
  EXPECT_EQ(v.previous_position, v.position);
  EXPECT_EQ(v.previous_color, v.color);  // same intensity, same weight, same colour weights
}

TEST(GhostExport, PreviousPositionIsTracedWhenBlockedAtThePreviousSample) {
  // The ray reaches the sensor at every wavelength, but the mesh says it did not at sample 0:
  // the estimate traces sample 0's wavelength itself.
  const test::OpenLens lens({450.0f, 500.0f});
  GhostMesh mesh = mesh_of({{0.3f, 0.2f}}, {});
  const TraceResultRay at_450 = trace_sample(lens.context(), {0.3f, 0.2f}, 450.0f);
  ASSERT_FALSE(at_450.terminated);
  const auto expected = estimate_previous_position(lens.context(), {0.3f, 0.2f}, {0, 0}, 1);
  EXPECT_EQ(expected, sensor_position(at_450));
}

TEST(GhostExport, BandOutsideTheSamplesIsBroken) {
  const test::OpenLens lens({450.0f, 500.0f});
  GhostMesh mesh = mesh_of({{0, 0}}, {});
  EXPECT_THROW(export_ghost_mesh(mesh, lens.spectral.xyz_weights, 0, lens.context()), FatalError);
  EXPECT_THROW(export_ghost_mesh(mesh, lens.spectral.xyz_weights, 2, lens.context()), FatalError);
}

}  // namespace
}  // namespace zelvik::core

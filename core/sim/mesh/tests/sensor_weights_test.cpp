#include <cmath>

#include <gtest/gtest.h>

#include "core/sim/mesh/iris_clip.hpp"
#include "core/sim/mesh/sensor_weights.hpp"
#include "mesh_fixtures.hpp"

namespace zelvik::core {
namespace {

using test::blocked;
using test::mesh_of;
using test::reached;

// Flat first face of aperture 10 at z = 0: sample (u, v) near the centre lies at about 10 (u, v).
struct FlatFace {
  std::vector<TracerSurface> surfaces;
  SpectralSamples spectral{{500.0f}, {{0.1f, 0.2f, 0.05f}}};
  FlatFace() {
    LensFaceSurface face;
    face.shape = SurfaceShape::Flat;
    face.radius_mm = 10.0f;
    face.is_first = true;
    surfaces.push_back(face);
  }
  GhostTraceContext context(Vec3 light) const {
    GhostTraceContext c;
    c.spectral = &spectral;
    c.surfaces = surfaces;
    c.light_position = light;
    return c;
  }
};

void set_results(GhostMesh& mesh, const std::vector<TraceResultRay>& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    ensure_vertex_slots(mesh.vertices[i], 1);
    mesh.vertices[i].results[0] = results[i];
  }
}

TEST(SensorWeights, LeastSquaresMagnificationAndIncidence) {
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}}, {{0, 1, 2}});
  set_results(mesh, {reached(0, 0), reached(0.2f, 0), reached(0, 0.3f)});
  const FlatFace face;
  sensor_mesh_accumulate(mesh, 0);
  const AccumulatorSlot& slot = mesh.vertices[0].accumulators[0];
  ASSERT_EQ(slot.sample_deltas.size(), 2u);
  ASSERT_EQ(slot.sensor_deltas.size(), 2u);
  // The light straight above the vertex's point: |n.d| = 1, so the weight is 1 / det.
  sensor_mesh_geometry(mesh.vertices, face.context({0, 0, -100}), 0);
  EXPECT_TRUE(slot.jacobian_valid);
  EXPECT_NEAR(slot.jacobian_det, 6.0f, 1e-4f);
  EXPECT_TRUE(slot.weight_valid);
  EXPECT_NEAR(slot.weight, 1.0f / 6.0f, 1e-5f);

  gather_neighbour_weights(mesh, 0);
  EXPECT_EQ(slot.neighbour_weights.size(), 2u);
}

// A square of two cells: the cells' own areas give each vertex its weight, bounded where the
// image collapses, and a vertex without a live cell keeps the point estimate.
TEST(SensorWeights, CellWeightsAreTheCellsAreaRatio) {
  struct Case {
    const char* what;
    std::array<float, 2> far_corner;  // the image of sample (0.1, 0.1)
    float floor_mm2;
    float expected_corner0;  // weight of vertex 0, which touches both cells
  };
  // Sample cells of 0.005 each; images of 0.02 + 0.02 (stretch 2 x 2) or, when the far corner
  // folds onto the diagonal, 0.02 + 0 and then the floor.
  for (const Case c : {Case{"stretched", {0.2f, 0.2f}, 0.0f, 0.01f / 0.04f},
                       Case{"far corner pulled in", {0.1f, 0.1f}, 0.0f, 0.01f / 0.02f},
                       Case{"all collapsed, floored", {0.0f, 0.0f}, 0.05f, 0.01f / 0.05f}}) {
    SCOPED_TRACE(c.what);
    GhostMesh mesh =
        mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}, {0.1f, 0.1f}, {0.3f, 0}}, {{0, 1, 3}, {0, 3, 2}});
    const bool all_collapsed = c.far_corner[0] == 0.0f;
    set_results(mesh, {reached(0, 0), all_collapsed ? reached(0, 0) : reached(0.2f, 0),
                       all_collapsed ? reached(0, 0) : reached(0, 0.2f),
                       reached(c.far_corner[0], c.far_corner[1]), reached(0.6f, 0)});
    ensure_mesh_edge(mesh, 1, 4);
    ensure_mesh_edge(mesh, 3, 4);
    const FlatFace face;
    sensor_mesh_accumulate(mesh, 0);
    sensor_mesh_geometry(mesh.vertices, face.context({0, 0, -100}), 0);
    const float point_estimate = mesh.vertices[4].accumulators[0].weight;
    sensor_cell_weights(mesh, 0, c.floor_mm2);
    EXPECT_NEAR(mesh.vertices[0].accumulators[0].weight, c.expected_corner0, 1e-5f);
    EXPECT_TRUE(std::isfinite(mesh.vertices[3].accumulators[0].weight));
    EXPECT_EQ(mesh.vertices[4].accumulators[0].weight, point_estimate);  // in no cell
  }
}

// The brightest light of a mesh over every sample, as the cells' weights would give it: a
// triangle of sample area 0.005 imaged onto 0.02 (weight 1/4 at each corner) at sample 0 with
// intensity 0.001, onto 0.005 (weight 1) at sample 1 with intensity 0.5. The light of the first
// sample alone misjudged a ghost whose light there is hundreds of times fainter.
TEST(SensorWeights, PeakCellLightIsTheBrightestOverEverySample) {
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}, {0.5f, 0.5f}}, {{0, 1, 2}});
  for (MeshVertex& v : mesh.vertices) ensure_vertex_slots(v, 2);
  const std::array<std::array<float, 2>, 3> wide = {{{0, 0}, {0.2f, 0}, {0, 0.2f}}};
  const std::array<std::array<float, 2>, 3> same = {{{0, 0}, {0.1f, 0}, {0, 0.1f}}};
  for (std::size_t i = 0; i < 3; ++i) {
    mesh.vertices[i].results[0] = reached(wide[i][0], wide[i][1], 0.001f);
    mesh.vertices[i].results[1] = reached(same[i][0], same[i][1], 0.5f);
  }
  // In no cell: its light, however bright, is not the mesh's.
  mesh.vertices[3].results[0] = reached(0.5f, 0.5f, 100.0f);
  mesh.vertices[3].results[1] = blocked();
  const FlatFace face;
  const GhostTraceContext context = face.context({0, 0, -100});
  EXPECT_NEAR(peak_cell_light(mesh, context, 1, 0.0f), 0.001 / 4.0, 1e-7);
  EXPECT_NEAR(peak_cell_light(mesh, context, 2, 0.0f), 0.5, 1e-5);
  // The floor on the image area bounds it, as it bounds the weights.
  EXPECT_NEAR(peak_cell_light(mesh, context, 2, 0.01f), 0.5 * 0.005 / 0.01, 1e-5);
  // Nothing reaches the sensor: no light.
  for (MeshVertex& v : mesh.vertices) v.results = {blocked(), blocked()};
  EXPECT_EQ(peak_cell_light(mesh, context, 2, 0.0f), 0.0);
  // The cells' weights give the same light.
  for (std::size_t i = 0; i < 3; ++i)
    mesh.vertices[i].results[1] = reached(same[i][0], same[i][1], 0.5f);
  sensor_mesh_accumulate(mesh, 1);
  sensor_mesh_geometry(mesh.vertices, context, 1);
  sensor_cell_weights(mesh, 1, 0.0f);
  EXPECT_NEAR(mesh.vertices[0].accumulators[1].weight * 0.5f,
              peak_cell_light(mesh, context, 2, 0.0f), 1e-5);
}

// A 3 x 3 grid of cells' corners at sample 1, its image stretched unevenly, one corner blocked
// and one left untraced (as outside a band's strip): the passes limited to some vertices give
// those exactly what the whole passes give them, and leave the others' slots as they were.
TEST(SensorWeights, PassesOverSomeVerticesGiveThemWhatTheWholePassGives) {
  std::vector<std::array<float, 2>> samples;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) samples.push_back({0.1f * float(x), 0.1f * float(y)});
  }
  std::vector<MeshTriangle> triangles;
  for (std::uint64_t y = 0; y < 2; ++y) {
    for (std::uint64_t x = 0; x < 2; ++x) {
      const std::uint64_t a = 3 * y + x;
      triangles.push_back({a, a + 1, a + 4});
      triangles.push_back({a, a + 4, a + 3});
    }
  }
  const auto traced = [&] {
    GhostMesh mesh = mesh_of(samples, triangles);
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
      ensure_vertex_slots(mesh.vertices[i], 2);
      const auto& s = samples[i];
      if (i == 8) {
        mesh.vertices[i].results[1] = blocked();
      } else if (i != 6) {
        mesh.vertices[i].results[1] = reached(2.0f * s[0] + s[1] * s[1], 3.0f * s[1] - s[0] * s[0]);
      }
    }
    return mesh;
  };
  const FlatFace face;
  const GhostTraceContext context = face.context({1, 2, -100});
  GhostMesh whole = traced();
  sensor_mesh_accumulate(whole, 1);
  sensor_mesh_geometry(whole.vertices, context, 1);
  sensor_cell_weights(whole, 1, 0.0f);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> only;
  };
  for (const Case& c : {Case{"the middle", {0, 0, 0, 0, 1}},
                        Case{"a corner and the edge by the blocked one", {1, 0, 0, 0, 0, 1}},
                        Case{"the untraced and the blocked", {0, 0, 0, 0, 0, 0, 1, 0, 1}},
                        Case{"none", {0, 0, 0, 0, 0, 0, 0, 0, 0}}}) {
    SCOPED_TRACE(c.what);
    GhostMesh some = traced();
    sensor_mesh_accumulate(some, 1, c.only);
    sensor_mesh_geometry(some.vertices, context, 1, c.only);
    sensor_cell_weights(some, 1, 0.0f, c.only);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const AccumulatorSlot& got = some.vertices[i].accumulators[1];
      const AccumulatorSlot& want = whole.vertices[i].accumulators[1];
      if (i < c.only.size() && c.only[i] != 0) {
        EXPECT_EQ(got.weight_valid, want.weight_valid) << i;
        EXPECT_EQ(got.weight, want.weight) << i;
        EXPECT_EQ(got.jacobian_valid, want.jacobian_valid) << i;
        EXPECT_EQ(got.jacobian_det, want.jacobian_det) << i;
        ASSERT_EQ(got.sample_deltas.size(), want.sample_deltas.size()) << i;
        for (std::size_t d = 0; d < got.sample_deltas.size(); ++d) {
          EXPECT_EQ(got.sample_deltas[d], want.sample_deltas[d]) << i;
          EXPECT_EQ(got.sensor_deltas[d], want.sensor_deltas[d]) << i;
        }
      } else {
        EXPECT_FALSE(got.weight_valid) << i;
        EXPECT_TRUE(got.sample_deltas.empty()) << i;
      }
    }
  }
  // The fixture reaches both kinds: a vertex with a weight, one without.
  EXPECT_TRUE(whole.vertices[4].accumulators[1].weight_valid);
  EXPECT_FALSE(whole.vertices[8].accumulators[1].weight_valid);
}

TEST(SensorWeights, MirroredSensorGivesSameWeight) {
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}}, {{0, 1, 2}});
  set_results(mesh, {reached(0, 0), reached(-0.2f, 0), reached(0, 0.3f)});
  const FlatFace face;
  sensor_mesh_accumulate(mesh, 0);
  sensor_mesh_geometry(mesh.vertices, face.context({0, 0, -100}), 0);
  const AccumulatorSlot& slot = mesh.vertices[0].accumulators[0];
  EXPECT_NEAR(slot.jacobian_det, -6.0f, 1e-4f);
  EXPECT_NEAR(slot.weight, 1.0f / 6.0f, 1e-5f);
}

TEST(SensorWeights, TinyDeterminantIsCappedAtAMillion) {
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}}, {{0, 1, 2}});
  set_results(mesh, {reached(0, 0), reached(1e-5f, 0), reached(0, 1e-5f)});
  const FlatFace face;
  sensor_mesh_accumulate(mesh, 0);
  sensor_mesh_geometry(mesh.vertices, face.context({0, 0, -100}), 0);
  EXPECT_NEAR(mesh.vertices[0].accumulators[0].weight, 1e6f, 1.0f);
}

TEST(SensorWeights, OneLiveNeighbourGivesNoWeightCollinearGivesZero) {
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}, {0.2f, 0}}, {{0, 1, 2}});
  ensure_mesh_edge(mesh, 1, 3);
  set_results(mesh, {reached(0, 0), reached(0.2f, 0), blocked(), reached(0.4f, 0)});
  const FlatFace face;
  sensor_mesh_accumulate(mesh, 0);
  sensor_mesh_geometry(mesh.vertices, face.context({0, 0, -100}), 0);
  // Vertex 0 has one live neighbour (1); vertex 1 has two along one line (0 and 3).
  EXPECT_FALSE(mesh.vertices[0].accumulators[0].weight_valid);
  const AccumulatorSlot& collinear = mesh.vertices[1].accumulators[0];
  EXPECT_TRUE(collinear.weight_valid);
  EXPECT_FALSE(collinear.jacobian_valid);
  EXPECT_EQ(collinear.weight, 0.0f);
  EXPECT_FALSE(mesh.vertices[2].accumulators[0].weight_valid);
}

TEST(SensorWeights, DeadEdgesContributeNothing) {
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}}, {{0, 1, 2}});
  set_results(mesh, {reached(0, 0), reached(0.2f, 0), reached(0, 0.3f)});
  mesh.edges.find(mesh_edge_key(0, 1))->dead = true;
  sensor_mesh_accumulate(mesh, 0);
  EXPECT_EQ(mesh.vertices[0].accumulators[0].sample_deltas.size(), 1u);
}

TEST(SensorWeights, AccumulateClearsEarlierData) {
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}}, {{0, 1, 2}});
  set_results(mesh, {reached(0, 0), reached(0.2f, 0), reached(0, 0.3f)});
  const FlatFace face;
  sensor_mesh_accumulate(mesh, 0);
  sensor_mesh_geometry(mesh.vertices, face.context({0, 0, -100}), 0);
  gather_neighbour_weights(mesh, 0);
  mesh.vertices[1].results[0] = blocked();
  sensor_mesh_accumulate(mesh, 0);
  const AccumulatorSlot& slot = mesh.vertices[0].accumulators[0];
  EXPECT_EQ(slot.sample_deltas.size(), 1u);
  EXPECT_TRUE(slot.neighbour_weights.empty());
  EXPECT_FALSE(slot.weight_valid);
  EXPECT_FALSE(slot.jacobian_valid);
}

TEST(SensorWeights, FirstSurfaceMustBeALensFace) {
  GhostMesh mesh = mesh_of({{0, 0}, {0.1f, 0}, {0, 0.1f}}, {{0, 1, 2}});
  set_results(mesh, {reached(0, 0), reached(0.2f, 0), reached(0, 0.3f)});
  FlatFace face;
  face.surfaces[0] = StopSurface{};
  sensor_mesh_accumulate(mesh, 0);
  test::expect_fatal(
      [&] {
        sensor_mesh_geometry(mesh.vertices, face.context({0, 0, -100}), 0);
      },
      "Invariant violation: first element in ghost path must be a surface.");
  face.surfaces[0] = BarrelSurface{};
  test::expect_fatal(
      [&] {
        sensor_mesh_geometry(mesh.vertices, face.context({0, 0, -100}), 0);
      },
      "Invariant violation: first surface must be samplable");
}

std::vector<TraceEvent> iris_at(float x, float y) {
  return {IrisEvent{{x, y}}};
}

IrisParameters round_iris(double sharpness) {
  return IrisParameters{5.0, 0.0, 1.0, sharpness, 6};
}

TEST(IrisClip, SoftEdgeOfARoundIris) {
  struct Case {
    double sharpness;
    float r;
    bool clipped;
  };
  const Case cases[] = {
      {1.0, 5.0f, true},      // exactly on the edge
      {1.0, 6.0f, true},      // outside
      {1.0, 4.9995f, false},  // t about 0.24
      {1.0, 4.9997f, true},   // t about 0.15
      {0.9, 4.9995f, false},  // sharpness 0.9 already gives the full steepness
      {0.0, 4.99f, true},     // soft edge: steepness -1, t tiny near the edge
      {0.0, 0.0f, false},     // the softest edge still lets the centre through
  };
  for (const Case& c : cases) {
    const std::optional<IrisParameters> iris = round_iris(c.sharpness);
    EXPECT_EQ(ray_clipped_by_iris(iris, iris_at(c.r, 0)), c.clipped) << c.sharpness << " " << c.r;
  }
}

TEST(IrisClip, FewerThanFourBladesMeanThree) {
  // Along the x axis a triangle's corner reaches 2 R, a square's only sqrt(2) R.
  const auto clipped = [](std::uint32_t blades, float x, float y) {
    const std::optional<IrisParameters> iris = IrisParameters{5.0, 0.0, 0.0, 1.0, blades};
    return ray_clipped_by_iris(iris, iris_at(x, y));
  };
  for (std::uint32_t blades : {0u, 2u, 3u}) {
    EXPECT_FALSE(clipped(blades, 7.5f, 0.0f)) << blades;
    EXPECT_TRUE(clipped(blades, 7.5f * 0.5f, 7.5f * 0.8660254f)) << blades;  // flat side at 60°
  }
  EXPECT_TRUE(clipped(4, 7.5f, 0.0f));
}

TEST(IrisClip, AbsentIrisOrNoEventsNeverClip) {
  EXPECT_FALSE(ray_clipped_by_iris(std::nullopt, iris_at(100, 0)));
  EXPECT_FALSE(ray_clipped_by_iris(round_iris(1.0), {}));
  // Every iris crossing counts, not only the first.
  std::vector<TraceEvent> two = {IrisEvent{{0, 0}}, IrisEvent{{9, 0}}};
  EXPECT_TRUE(ray_clipped_by_iris(round_iris(1.0), two));
}

}  // namespace
}  // namespace zelvik::core

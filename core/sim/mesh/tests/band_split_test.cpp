#include "core/sim/mesh/band_split.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sim/mesh/tests/mesh_fixtures.hpp"

namespace zelvik::core {
namespace {

using test::blocked;
using test::reached;

constexpr std::array<float, 4> kEverywhere = {-INFINITY, -INFINITY, INFINITY, INFINITY};

// A vertex with a result per sample: reaching the sensor at the given points, blocked where the
// point is not finite.
MeshVertex vertex_at(const std::vector<std::array<float, 2>>& points) {
  MeshVertex v;
  for (const auto& p : points) {
    v.results.push_back(std::isfinite(p[0]) ? reached(p[0], p[1]) : blocked());
  }
  v.accumulators.resize(points.size());
  return v;
}

GhostMesh mesh_of_vertices(std::vector<MeshVertex> vertices) {
  GhostMesh mesh;
  mesh.vertices = std::move(vertices);
  return mesh;
}

TEST(BandSplits, PartsFollowHowFarTheStraightSweepStrays) {
  // A vertex bent by a second difference of 4 mm over three samples: the middle of each
  // band's straight sweep lies 0.5 mm from its path, a part of 1/n of the band 0.5/n^2.
  const MeshVertex bent = vertex_at({{0, 0}, {0, 0}, {4, 0}});
  const MeshVertex straight = vertex_at({{0, 1}, {1, 1}, {2, 1}});
  const MeshVertex far_still = vertex_at({{100, 0}, {100, 0}, {100, 0}});
  const float nan = NAN;
  const MeshVertex bent_then_blocked = vertex_at({{0, 0}, {0, 0}, {nan, 0}});
  // With two vertices, the cases that weigh one against the other count every vertex.
  struct Case {
    std::string name;
    std::vector<MeshVertex> vertices;
    BandSplitLimits limits;
    std::array<float, 4> view;
    std::vector<std::uint32_t> splits;
  };
  const Case cases[] = {
      {"straight paths stay whole", {straight, straight}, {0.01f}, kEverywhere, {1, 1, 1}},
      {"within the tolerance", {bent}, {0.5f}, kEverywhere, {1, 1, 1}},
      {"twice the tolerance's square root", {bent}, {0.125f}, kEverywhere, {1, 2, 2}},
      {"five parts", {bent}, {0.021f}, kEverywhere, {1, 5, 5}},
      {"at most the largest split", {bent}, {1e-6f}, kEverywhere, {1, 8, 8}},
      {"a lower largest split", {bent}, {1e-6f, 0.0f, 0.01, 3}, kEverywhere, {1, 3, 3}},
      // The box round (0, 0) and (100, 0) has a diagonal of 100 mm or more: 1 % is 1 mm.
      {"small beside the ghost's size",
       {bent, far_still},
       {0.021f, 0.01f, 0.0},
       kEverywhere,
       {1, 1, 1}},
      {"the size's share counts only when larger",
       {bent, far_still},
       {0.021f, 1e-4f, 0.0},
       kEverywhere,
       {1, 5, 5}},
      {"a stray path outside the view",
       {bent, far_still},
       {0.021f, 0.0f, 0.0},
       {50, -1, 150, 1},
       {1, 1, 1}},
      {"a path blocked at one of the samples",
       {bent_then_blocked},
       {0.02f},
       kEverywhere,
       {1, 1, 1}},
      {"no tolerance leaves the bands whole", {bent}, {0.0f}, kEverywhere, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const GhostMesh mesh = mesh_of_vertices(c.vertices);
    EXPECT_EQ(band_splits(mesh, 3, c.view, c.limits), c.splits) << c.name;
  }
}

TEST(BandSplits, EachBandLooksAtTheSamplesBesideIt) {
  // Straight over samples 0 to 2, bent at 3: band 1 sees only samples 0 to 2, band 3 sees 1 to
  // 3 and 2 to 4, band 4 only 2 to 4.
  const MeshVertex v = vertex_at({{0, 0}, {1, 0}, {2, 0}, {3, 4}, {4, 0}});
  const GhostMesh mesh = mesh_of_vertices({v});
  // Second differences: 0 over 0-2, 4 over 1-3, 8 over 2-4: strays 0, 0.5 and 1 mm.
  EXPECT_EQ(band_splits(mesh, 5, kEverywhere, {0.25f}),
            (std::vector<std::uint32_t>{1, 1, 2, 2, 2}));
  EXPECT_EQ(band_splits(mesh, 5, kEverywhere, {0.1f}), (std::vector<std::uint32_t>{1, 1, 3, 4, 4}));
}

TEST(BandSplits, TheFewVerticesThatStrayMostAreLeftOut) {
  std::vector<MeshVertex> vertices(199, vertex_at({{0, 0}, {1, 0}, {2, 0}}));
  vertices.push_back(vertex_at({{0, 0}, {0, 0}, {40, 0}}));
  const GhostMesh mesh = mesh_of_vertices(vertices);
  EXPECT_EQ(band_splits(mesh, 3, kEverywhere, {0.1f, 0.0f, 0.01}),
            (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_EQ(band_splits(mesh, 3, kEverywhere, {0.1f, 0.0f, 0.0}),
            (std::vector<std::uint32_t>{1, 8, 8}));
}

TEST(BandSplits, PartsBoundHowFastTheGhostGrows) {
  // Four corners of a square of side `sides[w]` at sample w, centred on `centre`: straight
  // enough for the stray's tolerance of 10 mm, so only the growth splits a band. Light density
  // swept straight over a triangle that doubles its size adds 27 % to the band's light; parts
  // that grow at most 1.15 times add about 1 %: ln 2 / ln 1.15 = 4.96, five parts.
  const auto square = [](std::vector<float> sides, float centre_step) {
    std::vector<MeshVertex> corners;
    for (const auto& corner : {std::array{-0.5f, -0.5f}, std::array{0.5f, -0.5f},
                               std::array{0.5f, 0.5f}, std::array{-0.5f, 0.5f}}) {
      std::vector<std::array<float, 2>> points;
      for (std::size_t w = 0; w < sides.size(); ++w) {
        points.push_back({corner[0] * sides[w] + centre_step * float(w), corner[1] * sides[w]});
      }
      corners.push_back(vertex_at(points));
    }
    return corners;
  };
  BandSplitLimits growth{10.0f};
  growth.size_ratio = 1.15f;
  struct Case {
    std::string name;
    std::vector<MeshVertex> vertices;
    BandSplitLimits limits;
    std::vector<std::uint32_t> splits;
  };
  const Case cases[] = {
      {"doubling in each band", square({1, 2, 4}, 0), growth, {1, 5, 5}},
      {"halving in each band", square({4, 2, 1}, 0), growth, {1, 5, 5}},
      {"growing 3.5 then 1.1 times", square({1, 3.5f, 3.85f}, 0), growth, {1, 8, 1}},
      {"within the ratio", square({1, 1.1f, 1.2f}, 0), growth, {1, 1, 1}},
      {"moving at one size", square({2, 2, 2}, 3), growth, {1, 1, 1}},
      {"no bound on growth", square({1, 2, 4}, 0), {10.0f}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const GhostMesh mesh = mesh_of_vertices(c.vertices);
    EXPECT_EQ(band_splits(mesh, 3, kEverywhere, c.limits), c.splits) << c.name;
  }
  // The renderers' limits bound the growth.
  EXPECT_EQ(band_splits(mesh_of_vertices(square({1, 2, 4}, 0)), 3, kEverywhere,
                        ghost_band_split_limits(10.0f)),
            (std::vector<std::uint32_t>{1, 5, 5}));
}

TEST(BandSplits, FewerThanThreeSamplesLeaveTheBandsWhole) {
  const GhostMesh mesh = mesh_of_vertices({vertex_at({{0, 0}, {5, 0}})});
  EXPECT_EQ(band_splits(mesh, 2, kEverywhere, {1e-6f}), (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(band_splits(mesh_of_vertices({}), 3, kEverywhere, {1e-6f}),
            (std::vector<std::uint32_t>{1, 1, 1}));
}

TEST(SplitSpectralSamples, NewSamplesBlendTheBandsEnds) {
  SpectralSamples samples;
  samples.wavelengths_nm = {400.0f, 460.0f, 520.0f};
  samples.xyz_weights = {{{0.0f, 0.3f, 1.0f}}, {{0.6f, 0.0f, 1.0f}}, {{0.3f, 0.9f, 0.0f}}};
  std::vector<std::uint64_t> first;
  const SpectralSamples out =
      split_spectral_samples(samples, std::vector<std::uint32_t>{1, 3, 1}, first);
  EXPECT_EQ(first, (std::vector<std::uint64_t>{0, 3, 4}));
  ASSERT_EQ(out.wavelengths_nm.size(), 5u);
  ASSERT_EQ(out.xyz_weights.size(), 5u);
  const float nm[] = {400.0f, 420.0f, 440.0f, 460.0f, 520.0f};
  const std::array<float, 3> xyz[] = {{0.0f, 0.3f, 1.0f},
                                      {0.2f, 0.2f, 1.0f},
                                      {0.4f, 0.1f, 1.0f},
                                      {0.6f, 0.0f, 1.0f},
                                      {0.3f, 0.9f, 0.0f}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(out.wavelengths_nm[i], nm[i], 1e-4f) << i;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.xyz_weights[i][c], xyz[i][c], 1e-6f) << i;
  }
  // No split: the same samples.
  const SpectralSamples same =
      split_spectral_samples(samples, std::vector<std::uint32_t>{1, 1, 1}, first);
  EXPECT_EQ(same.wavelengths_nm, samples.wavelengths_nm);
  EXPECT_EQ(first, (std::vector<std::uint64_t>{0, 1, 2}));
  test::expect_fatal(
      [&] {
        split_spectral_samples(samples, std::vector<std::uint32_t>{1, 2}, first);
      },
      "Invariant violation: a band split for every sample");
}

TEST(SplitBandShares, EachPartCarriesItsShareOfTheBand) {
  std::vector<std::uint64_t> first;
  SpectralSamples samples;
  samples.wavelengths_nm = {400.0f, 460.0f, 520.0f, 580.0f};
  samples.xyz_weights.assign(4, {1.0f, 1.0f, 1.0f});
  const std::vector<std::uint32_t> splits{1, 4, 1, 2};
  split_spectral_samples(samples, splits, first);
  const std::vector<float> shares = split_band_shares(splits, first);
  EXPECT_EQ(shares, (std::vector<float>{1.0f, 0.25f, 0.25f, 0.25f, 0.25f, 1.0f, 0.5f, 0.5f}));
  // The shares of each band's parts add up to the whole band.
  float sum = 0.0f;
  for (std::size_t j = 1; j < shares.size(); ++j) sum += shares[j];
  EXPECT_FLOAT_EQ(sum, 3.0f);
  EXPECT_TRUE(split_band_shares({}, {}).empty());
  test::expect_fatal(
      [&] {
        split_band_shares(std::vector<std::uint32_t>{1, 2}, std::vector<std::uint64_t>{0, 1});
      },
      "Invariant violation: the new list holds each band's parts");
  test::expect_fatal(
      [&] {
        split_band_shares(splits, std::vector<std::uint64_t>{0, 1});
      },
      "Invariant violation: a band split for every sample");
}

TEST(RespreadWavelengthSlots, OldResultsMoveAndTheNewSamplesWaitForTheirRays) {
  GhostMesh mesh = mesh_of_vertices({vertex_at({{1, 0}, {2, 0}, {3, 0}})});
  mesh.vertices[0].accumulators[1].weight_valid = true;
  respread_wavelength_slots(mesh, std::vector<std::uint64_t>{0, 3, 4}, 5);
  const MeshVertex& v = mesh.vertices[0];
  ASSERT_EQ(v.results.size(), 5u);
  ASSERT_EQ(v.accumulators.size(), 5u);
  const float at[] = {1.0f, NAN, NAN, 2.0f, 3.0f};
  for (std::uint64_t w = 0; w < 5; ++w) {
    EXPECT_EQ(traced_at(v, w), std::isfinite(at[w])) << w;
    if (traced_at(v, w)) {
      EXPECT_EQ(sensor_position(*result_at(v, w))[0], at[w]) << w;
    }
    EXPECT_FALSE(v.accumulators[w].weight_valid) << w;
  }
  for (const auto& bad :
       {std::vector<std::uint64_t>{0, 0, 1}, std::vector<std::uint64_t>{0, 2, 5}}) {
    test::expect_fatal([&] { respread_wavelength_slots(mesh, bad, 5); },
                       "Invariant violation: the old samples keep their order in the new list");
  }
}

// A lens in air bends no wavelength differently: the straight sweep is the path and no band is
// split. The cache gives what a fresh trace gives, finds a repeated input, traces again when any
// input changes, and holds no more entries than its bound.
TEST(BandSplitCache, KeepsWhatAFreshTraceGivesWithinItsBound) {
  const test::OpenLens lens({450.0f, 500.0f, 550.0f, 600.0f});
  const Vec3 light{0.0f, 0.0f, -1000.0f};
  const std::vector<std::uint32_t> whole(4, 1);
  EXPECT_EQ(grid_band_splits(lens.surfaces, lens.path, light, lens.spectral, kEverywhere, 0.01f, 8),
            whole);
  BandSplitCache cache(1);
  const auto splits = [&](Vec3 at, float pixel_mm) {
    return cache.splits(lens.surfaces, lens.path, at, lens.spectral, kEverywhere, pixel_mm, 8);
  };
  EXPECT_EQ(splits(light, 0.01f), whole);
  EXPECT_EQ(splits(light, 0.01f), whole);
  EXPECT_EQ(cache.stats().misses, 1u);
  EXPECT_EQ(cache.stats().hits, 1u);
  splits(Vec3{1.0f, 0.0f, -1000.0f}, 0.01f);
  splits(light, 0.02f);
  EXPECT_EQ(cache.stats().misses, 3u);
  EXPECT_EQ(cache.stats().entries, 1u);
  splits(light, 0.01f);  // left out for the later ones
  EXPECT_EQ(cache.stats().misses, 4u);
  cache.clear();
  EXPECT_EQ(cache.stats().entries, 0u);
  EXPECT_EQ(cache.stats().misses, 0u);
}

// Nothing to trace, or too few samples to see a bend: every band stays whole.
TEST(BandSplitCache, GridSplitsLeaveBandsWholeWithoutALensOrSamples) {
  const test::OpenLens lens({450.0f, 500.0f, 550.0f});
  const Vec3 light{0.0f, 0.0f, -1000.0f};
  EXPECT_EQ(grid_band_splits({}, lens.path, light, lens.spectral, kEverywhere, 0.01f),
            std::vector<std::uint32_t>(3, 1));
  EXPECT_EQ(grid_band_splits(lens.surfaces, {}, light, lens.spectral, kEverywhere, 0.01f),
            std::vector<std::uint32_t>(3, 1));
  EXPECT_EQ(grid_band_splits(lens.surfaces, lens.path, light, lens.spectral, kEverywhere, 0.01f, 0),
            std::vector<std::uint32_t>(3, 1));
  const test::OpenLens two({450.0f, 500.0f});
  EXPECT_EQ(grid_band_splits(two.surfaces, two.path, light, two.spectral, kEverywhere, 0.01f),
            std::vector<std::uint32_t>(2, 1));
}

// A grid of `columns` x `rows` vertices over the unit square whose map to the sensor folds along
// the column line u = fold[w] at sample w: x = (u - fold)^2, y = v, so that the cells left of
// the fold are turned over. Two triangles a cell.
GhostMesh folded_grid(std::size_t columns, std::size_t rows, const std::vector<float>& fold) {
  GhostMesh mesh;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      const float u = float(c) / float(columns - 1), v = float(r) / float(rows - 1);
      std::vector<std::array<float, 2>> points;
      for (const float f : fold) points.push_back({(u - f) * (u - f), v});
      MeshVertex vertex = vertex_at(points);
      vertex.sample = {u, v};
      mesh.vertices.push_back(std::move(vertex));
    }
  }
  for (std::size_t r = 0; r + 1 < rows; ++r) {
    for (std::size_t c = 0; c + 1 < columns; ++c) {
      const std::uint64_t a = r * columns + c, b = a + 1, d = a + columns, e = d + 1;
      mesh.triangles.push_back({a, b, e});
      mesh.triangles.push_back({a, e, d});
    }
  }
  return mesh;
}

TEST(FoldBandSplits, PartsFollowHowFarTheFoldMovesAmongTheCells) {
  // 21 columns: a cell is 0.05 wide; the fold sits 0.3 of a cell past a column line. A column of
  // cells the fold passes turns 2 triangles a row over, against one fold vertex a row: a move of
  // 2 a column.
  const auto at = [](double column) { return float((column + 0.3) / 20.0); };
  struct Case {
    const char* name;
    std::size_t rows;
    std::vector<float> fold;
    double per_part;
    std::array<float, 4> view;
    std::vector<std::uint32_t> splits;
  };
  const Case cases[] = {
      {"a fold that stays", 20, {at(10), at(10), at(10)}, 1.0, kEverywhere, {1, 1, 1}},
      {"a column, then two", 20, {at(10), at(11), at(13)}, 1.0, kEverywhere, {1, 2, 4}},
      {"half the move a part", 20, {at(10), at(11), at(13)}, 0.5, kEverywhere, {1, 4, 8}},
      {"at most the largest split", 20, {at(4), at(14), at(15)}, 1.0, kEverywhere, {1, 8, 2}},
      {"backwards alike", 20, {at(13), at(11), at(10)}, 1.0, kEverywhere, {1, 4, 2}},
      {"a fold too short", 10, {at(10), at(11), at(13)}, 1.0, kEverywhere, {1, 1, 1}},
      {"outside the view", 20, {at(10), at(11), at(13)}, 1.0, {5, 5, 6, 6}, {1, 1, 1}},
      {"no bound", 20, {at(10), at(11), at(13)}, 0.0, kEverywhere, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const GhostMesh mesh = folded_grid(21, c.rows, c.fold);
    EXPECT_EQ(fold_band_splits(mesh, c.fold.size(), c.view, c.per_part), c.splits) << c.name;
  }
}

TEST(FoldBandSplits, TheStripHoldsTheCellsTheFoldPassesAndItsNeighbours) {
  const auto at = [](double column) { return float((column + 0.3) / 20.0); };
  const GhostMesh mesh = folded_grid(21, 20, {at(10), at(13)});
  const std::vector<std::uint8_t> strip = fold_strip_triangles(mesh, 0, 1);
  ASSERT_EQ(strip.size(), mesh.triangles.size());
  // Per column of cells, whether its triangles are in the strip (alike in every row).
  for (std::size_t row = 0; row < 19; ++row) {
    for (std::size_t column = 0; column < 20; ++column) {
      const bool expected = column >= 9 && column <= 13;
      for (const std::size_t t : {2 * (row * 20 + column), 2 * (row * 20 + column) + 1}) {
        EXPECT_EQ(strip[t] != 0, expected) << "row " << row << " column " << column;
      }
    }
  }
  // A fold that stays: the cells on both sides of its line.
  const std::vector<std::uint8_t> still =
      fold_strip_triangles(folded_grid(21, 20, {at(10), at(10)}), 0, 1);
  EXPECT_EQ(std::count(still.begin(), still.end(), std::uint8_t{1}), 2 * 2 * 19);
}

}  // namespace
}  // namespace zelvik::core

#include "core/sim/tracer/band_weights.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/sim/optics/spectral.hpp"
#include "core/sim/tests/fixtures.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/pinhole.hpp"

namespace zelvik::core {
namespace {

using test::iris;
using test::sensor;
using test::sphere;

// The curve read at n evenly spaced points of [0, 1].
std::vector<double> sampled(const std::function<double(double)>& f, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(f(double(i) / double(n - 1)));
  return out;
}

TEST(BandEndIntegralsTest, MatchTheIntegralsOfCurvesLinearBetweenTheirPoints) {
  struct Case {
    const char* name;
    std::function<double(double)> throughput;
    int points;
    double first, second, tolerance;
  };
  const Case cases[] = {
      {"constant", [](double) { return 3.0; }, 2, 1.5, 1.5, 1e-12},
      // (1 - s)(1 + 9 s) and s (1 + 9 s) integrate to 2 and 3.5.
      {"linear, two points", [](double s) { return 1.0 + 9.0 * s; }, 2, 2.0, 3.5, 1e-12},
      {"linear, nine points", [](double s) { return 1.0 + 9.0 * s; }, 9, 2.0, 3.5, 1e-12},
      // s^2: 1/12 and 1/4, approached as the steps get finer.
      {"quadratic, nine points", [](double s) { return s * s; }, 9, 1.0 / 12, 0.25, 2e-3},
      {"quadratic, 65 points", [](double s) { return s * s; }, 65, 1.0 / 12, 0.25, 5e-5},
      {"zero", [](double) { return 0.0; }, 5, 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = band_end_integrals(sampled(c.throughput, c.points));
    EXPECT_NEAR(in[0], c.first, c.tolerance);
    EXPECT_NEAR(in[1], c.second, c.tolerance);
  }
  EXPECT_EQ(band_end_integrals(std::vector<double>{2.0}), (std::array<double, 2>{0.0, 0.0}));
}

// A band's light from its ends, x0 L0 / 2 + x1 L1 / 2 with (L0, L1) = band_end_light, is the
// integral of (x0 (1 - s) + x1 s) T(s) for every pair of end colours: with factors of 1 for a
// linear throughput (one end dark included), with the factors of its own integrals for a curved
// one.
TEST(BandEndFactorsTest, GiveTheBandsLightFromItsEnds) {
  struct Case {
    const char* name;
    std::function<double(double)> throughput;
    bool linear;
  };
  const Case cases[] = {
      {"rising", [](double s) { return 1.0 + 9.0 * s; }, true},
      {"falling", [](double s) { return 10.0 - 9.0 * s; }, true},
      {"flat", [](double) { return 2.0; }, true},
      {"dark second end", [](double s) { return 0.5 - 0.5 * s; }, true},
      {"dark first end", [](double s) { return 3.0 * s; }, true},
      {"curved", [](double s) { return 0.1 + 4.0 * s * s; }, false},
      {"peaked", [](double s) { return 0.05 + std::exp(-40.0 * (s - 0.3) * (s - 0.3)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<double, 2> ends{c.throughput(0.0), c.throughput(1.0)};
    const BandEndFactors f =
        c.linear ? BandEndFactors{}
                 : band_end_factors(band_end_integrals(sampled(c.throughput, 4097)), ends);
    if (c.linear) {
      const BandEndFactors own =
          band_end_factors(band_end_integrals(sampled(c.throughput, 2)), ends);
      EXPECT_NEAR(own.first, 1.0f, 1e-6f);
      EXPECT_NEAR(own.second, 1.0f, 1e-6f);
    }
    const auto light = band_end_light(float(ends[0]), float(ends[1]), f);
    for (const auto& x : {std::array<double, 2>{1.0, 0.0}, std::array<double, 2>{0.0, 1.0},
                          std::array<double, 2>{0.3, 1.7}}) {
      double exact = 0.0;
      constexpr int kSteps = 20000;
      for (int i = 0; i < kSteps; ++i) {
        const double s = (i + 0.5) / kSteps;
        exact += (x[0] * (1.0 - s) + x[1] * s) * c.throughput(s) / kSteps;
      }
      EXPECT_NEAR(0.5 * (x[0] * light[0] + x[1] * light[1]), exact, 1e-5 * (1.0 + exact));
    }
  }
  // Ends without light keep factors of one.
  const BandEndFactors dark = band_end_factors({0.0, 0.5}, {0.0, 0.0});
  EXPECT_EQ(dark.first, 1.0f);
  EXPECT_EQ(dark.second, 1.0f);
}

struct GhostOfSinglet {
  GhostTracer tracer;
  std::vector<PathEvent> path;
  Vec3 light;
};

// The ghost of a singlet reflected at its back face, then at its front one; `coating` on both.
std::optional<GhostOfSinglet> singlet_ghost(std::optional<Coating> coating, Material glass) {
  std::vector<Element> lens = {sphere(50.0, 10.0, 4.0, glass), sphere(-50.0, 10.0, 2.0, Air{}),
                               iris(46.0), sensor()};
  lens[0].coating = coating;
  lens[1].coating = coating;
  RenderSettings settings;
  settings.light_type = LightType::Light3D;
  settings.light_3d = Light3D{0.0f, 0.0f, -1.0e6f};
  GhostOfSinglet out;
  if (!set_trace_inputs(out.tracer, lens, settings)) return std::nullopt;
  for (const GhostPath& p : *out.tracer.lens_paths) {
    std::vector<std::uint64_t> reflections;
    for (const PathEvent& e : p.events) {
      if (e.kind == PathEventKind::Reflect) reflections.push_back(e.surface_index);
    }
    if (reflections == std::vector<std::uint64_t>{1, 0}) out.path = p.events;
  }
  const auto light = light_position(out.tracer);
  if (out.path.empty() || !light) return std::nullopt;
  out.light = *light;
  return out;
}

TEST(GhostBandFactorsTest, AreOneForAThroughputTheSameAtEveryWavelength) {
  auto ghost = singlet_ghost(std::nullopt, RefractiveIndex{1.5});
  ASSERT_TRUE(ghost.has_value());
  const auto wavelengths = spectral_color_weights(6).wavelengths_nm;
  const auto factors =
      ghost_band_factors(tracer_surfaces(ghost->tracer), ghost->path, ghost->light, wavelengths);
  ASSERT_EQ(factors.size(), 5u);
  for (const BandEndFactors& f : factors) {
    EXPECT_NEAR(f.first, 1.0f, 1e-5f);
    EXPECT_NEAR(f.second, 1.0f, 1e-5f);
  }
  EXPECT_TRUE(ghost_band_factors(tracer_surfaces(ghost->tracer), ghost->path, ghost->light,
                                 std::vector<float>{550.0f})
                  .empty());
}

// With coatings whose reflection swings across the spectrum (nearly none near 460 nm), the
// factors found from a few rays give, within 3 %, for an independent set of rays over the lit
// aperture traced finely, each end's share of every band's light; the linear rule misses it by far
// more.
TEST(GhostBandFactorsTest, GiveEachEndsShareOfABandsLightOfACoatedGhost) {
  auto ghost = singlet_ghost(Coating{260.0, 1.38}, SimpleGlass{1.52, 64.0});
  ASSERT_TRUE(ghost.has_value());
  const auto& surfaces = tracer_surfaces(ghost->tracer);
  const auto wavelengths = spectral_color_weights(6).wavelengths_nm;
  const auto factors = ghost_band_factors(surfaces, ghost->path, ghost->light, wavelengths);
  ASSERT_EQ(factors.size(), 5u);

  // Rays on a grid offset from the factors' own, every band traced in 64 steps.
  std::vector<std::array<float, 2>> samples;
  for (int j = 0; j < 23; ++j) {
    for (int i = 0; i < 23; ++i) samples.push_back({-1.0f + i * 0.0913f, -1.0f + j * 0.0913f});
  }
  constexpr int kSteps = 64;
  double worst_linear = 0.0;
  RayBatch rays;
  for (std::size_t band = 0; band < factors.size(); ++band) {
    SCOPED_TRACE(::testing::Message() << "band " << band);
    std::vector<std::vector<double>> curves(samples.size());
    std::vector<bool> crosses(samples.size(), true);
    for (int k = 0; k <= kSteps; ++k) {
      const float s = float(k) / kSteps;
      const float l = wavelengths[band] + (wavelengths[band + 1] - wavelengths[band]) * s;
      trace_rays_through_path(samples, surfaces, ghost->path,
                              k == kSteps ? wavelengths[band + 1] : l, ghost->light, rays);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        crosses[i] = crosses[i] && rays.terminated[i] == 0;
        curves[i].push_back(rays.terminated[i] == 0 ? rays.intensity[i] : 0.0);
      }
    }
    std::array<double, 2> exact{0.0, 0.0}, ends{0.0, 0.0};
    std::size_t used = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (!crosses[i]) continue;
      ++used;
      const auto in = band_end_integrals(curves[i]);
      exact[0] += in[0];
      exact[1] += in[1];
      ends[0] += curves[i].front();
      ends[1] += curves[i].back();
    }
    ASSERT_GT(used, 50u);
    const auto light = band_end_light(float(ends[0]), float(ends[1]), factors[band]);
    EXPECT_NEAR(0.5 * light[0] / exact[0], 1.0, 0.03);
    EXPECT_NEAR(0.5 * light[1] / exact[1], 1.0, 0.03);
    // Half of each end's own light, the rule both renderers had; a linear share alone misses
    // by more still where the coating's null falls inside the band.
    worst_linear = std::max({worst_linear, std::abs(0.5 * ends[0] / exact[0] - 1.0),
                             std::abs(0.5 * ends[1] / exact[1] - 1.0)});
  }
  EXPECT_GT(worst_linear, 0.1);
}

}  // namespace
}  // namespace zelvik::core

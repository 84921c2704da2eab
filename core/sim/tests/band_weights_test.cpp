#include "core/sim/tracer/band_weights.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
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

// Factor for factor, bit for bit.
void expect_same_bits(const std::vector<BandEndFactors>& a, const std::vector<BandEndFactors>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i].first), std::bit_cast<std::uint32_t>(b[i].first))
        << "band " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i].second), std::bit_cast<std::uint32_t>(b[i].second))
        << "band " << i;
  }
}

// The inputs of one ghost's factors, held by value so that a case can change any of them.
struct FactorInputs {
  std::vector<TracerSurface> surfaces;
  std::vector<PathEvent> path;
  Vec3 light;
  std::vector<float> wavelengths;
  std::uint32_t max_rays = 64;

  std::vector<BandEndFactors> fresh() const {
    return ghost_band_factors(surfaces, path, light, wavelengths, max_rays);
  }
  std::vector<BandEndFactors> from(BandFactorCache& cache) const {
    return cache.factors(surfaces, path, light, wavelengths, max_rays);
  }
};

// A reflection's far medium sets only its Fresnel terms: paths that differ in it are two ghosts.
PathEvent& first_reflection(std::vector<PathEvent>& path) {
  return *std::find_if(path.begin(), path.end(),
                       [](const PathEvent& e) { return e.kind == PathEventKind::Reflect; });
}

FactorInputs coated_singlet_inputs() {
  auto ghost = singlet_ghost(Coating{260.0, 1.38}, SimpleGlass{1.52, 64.0});
  EXPECT_TRUE(ghost.has_value());
  if (!ghost) return {};
  const auto& surfaces = tracer_surfaces(ghost->tracer);
  return {std::vector<TracerSurface>(surfaces.begin(), surfaces.end()), ghost->path, ghost->light,
          spectral_color_weights(6).wavelengths_nm};
}

TEST(BandFactorCacheTest, AHitGivesWhatAFreshComputationGives) {
  const FactorInputs in = coated_singlet_inputs();
  const auto fresh = in.fresh();
  // Factors away from one: a cache that handed back defaults would fail here.
  ASSERT_EQ(fresh.size(), 5u);
  EXPECT_TRUE(std::any_of(fresh.begin(), fresh.end(), [](const BandEndFactors& f) {
    return std::abs(f.first - 1.0f) > 0.01f || std::abs(f.second - 1.0f) > 0.01f;
  }));
  BandFactorCache cache;
  expect_same_bits(in.from(cache), fresh);
  expect_same_bits(in.from(cache), fresh);
  expect_same_bits(in.from(cache), fresh);
  const auto stats = cache.stats();
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.hits, 2u);
  EXPECT_EQ(stats.sets, 1u);
  EXPECT_EQ(stats.ghosts, 1u);
}

// Any input changed, however little, is a miss that gives that input's own factors, and the
// first inputs' factors stay kept beside it.
TEST(BandFactorCacheTest, AChangedInputIsAMiss) {
  const FactorInputs base = coated_singlet_inputs();
  const auto face = [](FactorInputs& in) -> LensFaceSurface& {
    return std::get<LensFaceSurface>(in.surfaces[0]);
  };
  struct Case {
    const char* name;
    std::function<void(FactorInputs&)> change;
  };
  const Case cases[] = {
      {"light moved by one ulp",
       [](FactorInputs& in) { in.light.z = std::nextafter(in.light.z, 0.0f); }},
      {"light off the axis", [](FactorInputs& in) { in.light.x = 2.0e4f; }},
      {"light's x from +0 to -0", [](FactorInputs& in) { in.light.x = -0.0f; }},
      {"a wavelength", [](FactorInputs& in) { in.wavelengths[2] += 1.0f; }},
      {"one wavelength fewer", [](FactorInputs& in) { in.wavelengths.pop_back(); }},
      {"coating thickness", [&](FactorInputs& in) { face(in).coating->thickness_nm = 200.0f; }},
      {"coating removed", [&](FactorInputs& in) { face(in).coating.reset(); }},
      {"face curvature", [&](FactorInputs& in) { face(in).radius_mm *= 1.01f; }},
      {"glass", [&](FactorInputs& in) { face(in).medium = ConstantMedium{1.6f}; }},
      {"iris offset", [](FactorInputs& in) { std::get<StopSurface>(in.surfaces[2]).a = 1.0f; }},
      {"the medium beyond a reflection",
       [](FactorInputs& in) { first_reflection(in.path).medium_out = ConstantMedium{1.7f}; }},
      {"ray count", [](FactorInputs& in) { in.max_rays = 32; }},
  };
  ASSERT_TRUE(std::get<LensFaceSurface>(base.surfaces[0]).coating.has_value());
  ASSERT_TRUE(std::holds_alternative<StopSurface>(base.surfaces[2]));
  ASSERT_EQ(base.light.x, 0.0f);
  ASSERT_FALSE(std::signbit(base.light.x));
  const auto base_factors = base.fresh();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FactorInputs changed = base;
    c.change(changed);
    BandFactorCache cache;
    base.from(cache);
    expect_same_bits(changed.from(cache), changed.fresh());
    EXPECT_EQ(cache.stats().misses, 2u);
    EXPECT_EQ(cache.stats().hits, 0u);
    expect_same_bits(base.from(cache), base_factors);
    EXPECT_EQ(cache.stats().hits, 1u);
  }
}

// The most recently used sets (lights) are kept, each with at most its bound of ghosts; what
// falls out is computed again, and correctly.
TEST(BandFactorCacheTest, HoldsNoMoreThanItsBounds) {
  const FactorInputs base = coated_singlet_inputs();
  BandFactorCache cache({.sets = 2, .ghosts_per_set = 3});
  const auto lit_from = [&](float x) {
    FactorInputs in = base;
    in.light.x = x;
    return in;
  };
  const FactorInputs a = lit_from(0.0f), b = lit_from(1.0e4f), c = lit_from(2.0e4f);
  a.from(cache);
  b.from(cache);
  a.from(cache);  // a is now the most recent: c pushes b out
  c.from(cache);
  EXPECT_EQ(cache.stats().sets, 2u);
  EXPECT_EQ(cache.stats().hits, 1u);
  a.from(cache);
  EXPECT_EQ(cache.stats().hits, 2u);
  expect_same_bits(b.from(cache), b.fresh());
  EXPECT_EQ(cache.stats().hits, 2u);  // b was computed again
  EXPECT_EQ(cache.stats().sets, 2u);

  // Ghosts of one set past its bound are computed, never kept.
  cache.clear();
  std::vector<FactorInputs> ghosts;
  for (int k = 0; k < 5; ++k) {
    FactorInputs in = base;
    first_reflection(in.path).medium_out = ConstantMedium{1.5f + 0.01f * static_cast<float>(k)};
    ghosts.push_back(in);
  }
  for (const FactorInputs& g : ghosts) expect_same_bits(g.from(cache), g.fresh());
  EXPECT_EQ(cache.stats().ghosts, 3u);
  for (const FactorInputs& g : ghosts) expect_same_bits(g.from(cache), g.fresh());
  EXPECT_EQ(cache.stats().hits, 3u);
  EXPECT_EQ(cache.stats().misses, 7u);
  EXPECT_EQ(cache.stats().ghosts, 3u);

  // Bounds of zero keep nothing and still give the factors.
  BandFactorCache none({.sets = 0, .ghosts_per_set = 0});
  expect_same_bits(base.from(none), base.fresh());
  expect_same_bits(base.from(none), base.fresh());
  EXPECT_EQ(none.stats().hits, 0u);
  EXPECT_EQ(none.stats().sets, 0u);
}

// A steady frame of many lights (the plug-in makes up to 64 from a drive image) finds every
// light's factors again in the default cache: with fewer sets than lights, each frame would push
// out the lights it needs next and compute them all again.
TEST(BandFactorCacheTest, DefaultCacheKeepsAFrameOfManyLights) {
  const FactorInputs base = coated_singlet_inputs();
  BandFactorCache cache;
  std::vector<FactorInputs> lights;
  for (int k = 0; k < 64; ++k) {
    FactorInputs in = base;
    in.light.x = 1.0e3f * static_cast<float>(k % 8);
    in.light.y = 1.0e3f * static_cast<float>(k / 8);
    lights.push_back(std::move(in));
  }
  for (const FactorInputs& light : lights) light.from(cache);
  EXPECT_EQ(cache.stats().misses, 64u);
  EXPECT_EQ(cache.stats().sets, 64u);
  for (int frame = 0; frame < 2; ++frame) {
    for (const FactorInputs& light : lights) light.from(cache);
  }
  EXPECT_EQ(cache.stats().hits, 128u);
  EXPECT_EQ(cache.stats().misses, 64u);
  expect_same_bits(lights[37].from(cache), lights[37].fresh());
  // A light at a held place with other wavelengths is a set of its own.
  FactorInputs other = lights[5];
  other.wavelengths.back() += 1.0f;
  expect_same_bits(other.from(cache), other.fresh());
  EXPECT_EQ(cache.stats().misses, 65u);
  EXPECT_EQ(cache.stats().sets, 64u);
}

// Threads asking at once for a few lights' factors each get exactly the fresh ones.
TEST(BandFactorCacheTest, GivesTheSameFactorsToThreadsAskingAtOnce) {
  const FactorInputs base = coated_singlet_inputs();
  std::vector<FactorInputs> inputs;
  std::vector<std::vector<BandEndFactors>> fresh;
  for (int k = 0; k < 3; ++k) {
    FactorInputs in = base;
    in.light.y = 1.0e4f * static_cast<float>(k);
    fresh.push_back(in.fresh());
    inputs.push_back(std::move(in));
  }
  BandFactorCache cache({.sets = 2, .ghosts_per_set = 4});
  std::vector<std::vector<std::vector<BandEndFactors>>> got(6);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 4; ++round) {
          for (const FactorInputs& in : inputs) got[t].push_back(in.from(cache));
        }
      });
    }
  }
  for (const auto& thread_results : got) {
    ASSERT_EQ(thread_results.size(), 12u);
    for (std::size_t i = 0; i < thread_results.size(); ++i) {
      expect_same_bits(thread_results[i], fresh[i % inputs.size()]);
    }
  }
  EXPECT_LE(cache.stats().sets, 2u);
  EXPECT_EQ(cache.stats().hits + cache.stats().misses, 72u);
}

}  // namespace
}  // namespace zelvik::core

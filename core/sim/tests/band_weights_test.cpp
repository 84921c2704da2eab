#include "core/sim/tracer/band_weights.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <variant>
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

// Where ray i of `rays` meets the sensor, if it does.
std::optional<std::array<float, 2>> sensor_hit(const RayBatch& rays, std::size_t i) {
  for (const BatchEventRecord& record : rays.events_of(i)) {
    const TraceEvent e = to_trace_event(record);
    if (const auto* hit = std::get_if<SensorEvent>(&e)) return hit->position;
  }
  return std::nullopt;
}

// Each band's exact end integrals and summed end throughputs over the rays of `samples` that
// cross it, the band traced in 64 steps; an end's over those of them that land within `view` at
// that end.
struct BandTruth {
  std::array<double, 2> exact{0.0, 0.0};
  std::array<std::array<double, 2>, 2> ends{};  // per end: both ends' summed throughputs
  std::array<std::size_t, 2> used{0, 0};
  // Each end's light over its rays, as the renderers give it with `f`, against the exact light.
  std::array<double, 2> ratios(BandEndFactors f) const {
    const auto first = band_end_light(float(ends[0][0]), float(ends[0][1]), f);
    const auto second = band_end_light(float(ends[1][0]), float(ends[1][1]), f);
    return {0.5 * first[0] / exact[0], 0.5 * second[1] / exact[1]};
  }
};
std::vector<BandTruth> band_truths(std::span<const TracerSurface> surfaces,
                                   std::span<const PathEvent> path, Vec3 light,
                                   std::span<const float> wavelengths,
                                   std::span<const std::array<float, 2>> samples,
                                   std::array<float, 4> view) {
  constexpr int kSteps = 64;
  std::vector<BandTruth> out(wavelengths.size() - 1);
  RayBatch rays;
  const auto lands_in_view = [&](std::size_t i) {
    const auto p = sensor_hit(rays, i);
    return p && (*p)[0] >= view[0] && (*p)[1] >= view[1] && (*p)[0] <= view[2] &&
           (*p)[1] <= view[3];
  };
  for (std::size_t band = 0; band < out.size(); ++band) {
    std::vector<std::vector<double>> curves(samples.size());
    std::vector<bool> crosses(samples.size(), true);
    std::vector<std::array<bool, 2>> seen(samples.size(), {false, false});
    for (int k = 0; k <= kSteps; ++k) {
      const float s = float(k) / kSteps;
      const float l = wavelengths[band] + (wavelengths[band + 1] - wavelengths[band]) * s;
      trace_rays_through_path(samples, surfaces, path, k == kSteps ? wavelengths[band + 1] : l,
                              light, rays);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        crosses[i] = crosses[i] && rays.terminated[i] == 0;
        curves[i].push_back(rays.terminated[i] == 0 ? rays.intensity[i] : 0.0);
        if (k == 0) seen[i][0] = lands_in_view(i);
        if (k == kSteps) seen[i][1] = lands_in_view(i);
      }
    }
    BandTruth& t = out[band];
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (!crosses[i]) continue;
      const auto in = band_end_integrals(curves[i]);
      for (int end = 0; end < 2; ++end) {
        if (!seen[i][end]) continue;
        ++t.used[end];
        t.exact[end] += in[end];
        t.ends[end][0] += curves[i].front();
        t.ends[end][1] += curves[i].back();
      }
    }
  }
  return out;
}

// Rays on a grid offset from the factors' own.
std::vector<std::array<float, 2>> offset_grid() {
  std::vector<std::array<float, 2>> samples;
  for (int j = 0; j < 23; ++j) {
    for (int i = 0; i < 23; ++i) samples.push_back({-1.0f + i * 0.0913f, -1.0f + j * 0.0913f});
  }
  return samples;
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

  const auto truths = band_truths(surfaces, ghost->path, ghost->light, wavelengths, offset_grid(),
                                  kWholeSensorView);
  double worst_linear = 0.0;
  for (std::size_t band = 0; band < factors.size(); ++band) {
    SCOPED_TRACE(::testing::Message() << "band " << band);
    const BandTruth& t = truths[band];
    ASSERT_GT(std::min(t.used[0], t.used[1]), 50u);
    const auto ratios = t.ratios(factors[band]);
    EXPECT_NEAR(ratios[0], 1.0, 0.03);
    EXPECT_NEAR(ratios[1], 1.0, 0.03);
    // Half of each end's own light, the rule both renderers had; a linear share alone misses
    // by more still where the coating's null falls inside the band.
    worst_linear = std::max({worst_linear, std::abs(0.5 * t.ends[0][0] / t.exact[0] - 1.0),
                             std::abs(0.5 * t.ends[1][1] / t.exact[1] - 1.0)});
  }
  EXPECT_GT(worst_linear, 0.1);
}

// Only the rays the frame shows count: factors found within a view give that view's rays' share
// of each band's light, whatever the rest of the ghost does; a view that holds the whole ghost
// gives the whole sensor's factors bit for bit, and one that holds none of it factors of 1.
TEST(GhostBandFactorsTest, FollowTheRaysTheViewShows) {
  auto ghost = singlet_ghost(Coating{260.0, 1.38}, SimpleGlass{1.52, 64.0});
  ASSERT_TRUE(ghost.has_value());
  const auto& surfaces = tracer_surfaces(ghost->tracer);
  const auto wavelengths = spectral_color_weights(6).wavelengths_nm;
  const auto whole = ghost_band_factors(surfaces, ghost->path, ghost->light, wavelengths);
  ASSERT_EQ(whole.size(), 5u);

  // Where the ghost's rays land: the view cases are cut from that box, and from the spread of
  // their x at the first wavelength.
  RayBatch rays;
  const auto grid = offset_grid();
  std::array<float, 4> box = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  std::vector<float> xs;
  for (const float l : {wavelengths.front(), wavelengths.back()}) {
    trace_rays_through_path(grid, surfaces, ghost->path, l, ghost->light, rays);
    for (std::size_t i = 0; i < grid.size(); ++i) {
      if (rays.terminated[i] != 0) continue;
      if (const auto p = sensor_hit(rays, i)) {
        box = {std::min(box[0], (*p)[0]), std::min(box[1], (*p)[1]), std::max(box[2], (*p)[0]),
               std::max(box[3], (*p)[1])};
        if (l == wavelengths.front()) xs.push_back((*p)[0]);
      }
    }
  }
  ASSERT_GT(xs.size(), 100u);
  const float width = box[2] - box[0];

  const std::array<float, 4> around = {box[0] - width, box[1] - width, box[2] + width,
                                       box[3] + width};
  expect_same_bits(ghost_band_factors(surfaces, ghost->path, ghost->light, wavelengths, around),
                   whole);

  const std::array<float, 4> beside = {box[2] + width, box[1], box[2] + 2.0f * width, box[3]};
  for (const BandEndFactors& f :
       ghost_band_factors(surfaces, ghost->path, ghost->light, wavelengths, beside)) {
    EXPECT_EQ(f.first, 1.0f);
    EXPECT_EQ(f.second, 1.0f);
  }

  // The outer part of the ghost on one side: the rays beyond three quarters of them in x.
  std::sort(xs.begin(), xs.end());
  const std::array<float, 4> rim = {xs[xs.size() * 3 / 4], box[1] - width, box[2] + width,
                                    box[3] + width};
  const auto seen = ghost_band_factors(surfaces, ghost->path, ghost->light, wavelengths, rim);
  const auto truths =
      band_truths(surfaces, ghost->path, ghost->light, wavelengths, offset_grid(), rim);
  ASSERT_EQ(seen.size(), truths.size());
  double worst_whole = 0.0;
  for (std::size_t band = 0; band < seen.size(); ++band) {
    SCOPED_TRACE(::testing::Message() << "band " << band);
    const BandTruth& t = truths[band];
    ASSERT_GT(std::min(t.used[0], t.used[1]), 10u);
    // Within a few per cent (the view holds a quarter of the rays, and band 0 ends near the
    // coating's null), where the whole ghost's factors miss this part of it by up to a third.
    const auto ratios = t.ratios(seen[band]);
    const auto whole_ratios = t.ratios(whole[band]);
    for (int end = 0; end < 2; ++end) {
      EXPECT_NEAR(ratios[end], 1.0, 0.08) << "end " << end;
      if (std::abs(whole_ratios[end] - 1.0) > 0.1) {
        EXPECT_LT(3.0 * std::abs(ratios[end] - 1.0), std::abs(whole_ratios[end] - 1.0))
            << "end " << end;
      }
    }
    worst_whole =
        std::max({worst_whole, std::abs(whole_ratios[0] - 1.0), std::abs(whole_ratios[1] - 1.0)});
  }
  // The whole ghost's factors are far off here: this part of it is what the test is about.
  EXPECT_GT(worst_whole, 0.2);
}

// The inputs of one ghost's factors, held by value so that a case can change any of them.
struct FactorInputs {
  std::vector<TracerSurface> surfaces;
  std::vector<PathEvent> path;
  Vec3 light;
  std::vector<float> wavelengths;
  std::array<float, 4> view = kWholeSensorView;
  std::uint32_t max_rays = 64;

  std::vector<BandEndFactors> fresh() const {
    return ghost_band_factors(surfaces, path, light, wavelengths, view, max_rays);
  }
  std::vector<BandEndFactors> from(BandFactorCache& cache) const {
    return cache.factors(surfaces, path, light, wavelengths, view, max_rays);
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
      {"view",
       [](FactorInputs& in) {
         in.view = {-1.0f, -1.0f, 1.0f, 1.0f};
       }},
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

// The Monte Carlo reference on cases whose answer is known without it: where the direct light
// lands, how much light a ghost keeps after its Fresnel terms, and how large a ghost's footprint
// is by first-order optics.
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/sim/optics/medium.hpp"
#include "core/sim/tests/fixtures.hpp"
#include "core/sim/tracer/evaluation.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/util/thread_pool.hpp"
#include "tools/ghost-reference/ghost_reference.hpp"
#include "tools/ghost-reference/image_measures.hpp"

namespace zelvik::tools {
namespace {

using namespace zelvik::core;
using core::test::sensor;
using core::test::sphere;

Element iris(double separation, double opening) {
  Element e;
  e.default_separation_mm = separation;
  e.kind = Iris{6, opening, 0.0, 1.0, 1.0};
  e.material_after = Air{};
  return e;
}

RenderSettings frame_settings(std::uint32_t w, std::uint32_t h, Light3D light) {
  RenderSettings s;
  s.simulation.wavelength_count = 5;
  s.sensor_window.format_width_px = w;
  s.sensor_window.format_height_px = h;
  s.light_type = LightType::Light3D;
  s.light_3d = light;
  return s;
}

// The index of the path whose reflections are exactly `reflections`, in order.
std::optional<std::uint64_t> find_path(const GhostTracer& tracer,
                                       const std::vector<std::uint64_t>& reflections) {
  for (std::uint64_t id = 0; id < tracer.lens_paths->size(); ++id) {
    std::vector<std::uint64_t> seen;
    for (const PathEvent& e : (*tracer.lens_paths)[id].events) {
      if (e.kind == PathEventKind::Reflect) seen.push_back(e.surface_index);
    }
    if (seen == reflections) return id;
  }
  return std::nullopt;
}

GhostSetups only(std::uint64_t id) {
  GhostSetups s;
  s.lens_ghosts = {{id, GhostKind::Lens, std::nullopt}};
  s.lens_body_ghosts.clear();
  s.lens_ghost_render_count = 1;
  s.body_ghost_render_count = 0;
  return s;
}

struct Lit {
  double energy = 0.0, x = 0.0, y = 0.0;
};

Lit centroid(const ReferenceImage& image) {
  Lit m;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const double v = image.at(x, y, 0) + image.at(x, y, 1) + image.at(x, y, 2);
      m.energy += v;
      m.x += v * (x + 0.5);
      m.y += v * (y + 0.5);
    }
  }
  m.x /= m.energy;
  m.y /= m.energy;
  return m;
}

class GhostReferenceTest : public ::testing::Test {
 protected:
  ThreadPool pool{2};
  ReferenceOptions options;
  void SetUp() override {
    options.min_rays = std::uint64_t{1} << 20;
    options.max_rays = std::uint64_t{1} << 20;
  }
  // A small singlet before a wide iris, its tracer set for a kW x kH frame and a light far on the
  // axis: the ghost reflected at its back face and then its front face is far out of focus.
  const std::vector<Element> small_singlet{sphere(50.0, 2.0, 4.0, RefractiveIndex{1.5}),
                                           sphere(-50.0, 4.0, 2.0, Air{}), iris(30.0, 20.0),
                                           sensor()};
  bool set_small_singlet(GhostTracer& tracer, std::uint32_t w, std::uint32_t h) const {
    return set_trace_inputs(tracer, small_singlet,
                            frame_settings(w, h, Light3D{0.0f, 0.0f, -1.0e6f}))
        .has_value();
  }
};

// A biconvex singlet (f about 50 mm) with its sensor at focus: a distant light's direct image is a
// spot where the chief-ray fit puts the light.
TEST_F(GhostReferenceTest, DirectLightLandsOnTheLightsImagePoint) {
  const std::vector<Element> lens{sphere(50.0, 10.0, 4.0, RefractiveIndex{1.5}),
                                  sphere(-50.0, 10.0, 2.0, Air{}), iris(46.6, 8.0), sensor()};
  constexpr std::uint32_t kW = 96, kH = 64;
  for (const Light3D light : {Light3D{0.0f, 0.0f, -1.0e5f}, Light3D{-8000.0f, 3000.0f, -1.0e5f}}) {
    SCOPED_TRACE(::testing::Message() << "light at " << light.x << ", " << light.y);
    GhostTracer tracer;
    ASSERT_TRUE(set_trace_inputs(tracer, lens, frame_settings(kW, kH, light)).has_value());
    const auto direct = find_path(tracer, {});
    ASSERT_TRUE(direct.has_value());
    auto frame = render_ghost_reference(tracer, lens, only(*direct), kW, kH, options, pool);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const auto place = light_screen_position(tracer);
    const Lit lit = centroid(frame->image);
    EXPECT_NEAR(lit.x, place[0] * kW, 0.5);
    EXPECT_NEAR(lit.y, place[1] * kH, 0.5);
    // Nearly all of it within a pixel and a half of there.
    double near = 0.0;
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        if (std::hypot(x + 0.5 - lit.x, y + 0.5 - lit.y) > 1.5) continue;
        near += frame->image.at(x, y, 0) + frame->image.at(x, y, 1) + frame->image.at(x, y, 2);
      }
    }
    EXPECT_GT(near / lit.energy, 0.95);
  }
}

// A nearly flat glass plate facing a distant light on the axis: the direct light keeps T^2 of the
// sample square's disc and the ghost between the two faces T^2 R^2, R and T from Fresnel's
// normal-incidence formula.
TEST_F(GhostReferenceTest, PlateGhostKeepsTheProductOfItsFresnelTerms) {
  // Curved so that the ghost's reflections narrow its beam, the back face wider: no ray misses a
  // rim.
  const std::vector<Element> lens{sphere(-1000.0, 5.0, 5.0, RefractiveIndex{1.5}),
                                  sphere(-1000.0, 6.0, 5.0, Air{}), iris(40.0, 20.0), sensor()};
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, lens, frame_settings(96, 64, Light3D{0.0f, 0.0f, -1.0e6f}))
                  .has_value());
  const auto direct = find_path(tracer, {});
  const auto ghost = find_path(tracer, {1, 0});
  ASSERT_TRUE(direct && ghost);
  const auto d = render_ghost_reference(tracer, lens, only(*direct), 96, 64, options, pool);
  const auto g = render_ghost_reference(tracer, lens, only(*ghost), 96, 64, options, pool);
  ASSERT_TRUE(d && g);
  const double n1 = 1.000277, n2 = 1.5;
  const double r = std::pow((n1 - n2) / (n1 + n2), 2.0), t = 1.0 - r;
  const double disc = std::numbers::pi;  // the sample square's unit disc lies on the 5 mm aperture
  const ReferenceGhostStats& sd = d->ghosts.front();
  const ReferenceGhostStats& sg = g->ghosts.front();
  EXPECT_NEAR(sd.energy / (disc * t * t), 1.0, 0.003)
      << "error estimate " << sd.energy_error / sd.energy;
  EXPECT_NEAR(sg.energy / (disc * t * t * r * r), 1.0, 0.003);
  EXPECT_LT(sd.energy_error / sd.energy, 0.001);
  // Both land in the same place, with the light their energies say.
  const Lit ld = centroid(d->image), lg = centroid(g->image);
  EXPECT_NEAR(lg.x, ld.x, 0.25);
  EXPECT_NEAR(lg.y, ld.y, 0.25);
  EXPECT_NEAR(lg.energy / ld.energy, r * r, 0.003 * r * r);
}

// A ghost reflected at the back face and then the front face of a small singlet, far out of focus
// on the sensor: its disc has the radius of a ray through the edge of the sample square, as a ray
// close to the axis scaled up predicts.
TEST_F(GhostReferenceTest, GhostFootprintHasItsFirstOrderSize) {
  const std::vector<Element>& lens = small_singlet;
  constexpr std::uint32_t kW = 128, kH = 86;
  GhostTracer tracer;
  ASSERT_TRUE(set_small_singlet(tracer, kW, kH));
  const auto ghost = find_path(tracer, {1, 0});
  ASSERT_TRUE(ghost.has_value());
  const Vec3 light = light_position(tracer).value();
  const auto& path = (*tracer.lens_paths)[*ghost].events;
  const auto sensor_x = [&](float u) {
    const TraceResultRay r =
        trace_ray_through_path({u, 0.0f}, *tracer.surfaces, path, 550.0f, light);
    EXPECT_FALSE(r.terminated);
    for (const TraceEvent& e : r.events) {
      if (const auto* s = std::get_if<SensorEvent>(&e)) return double(s->position[0]);
    }
    return 0.0;
  };
  constexpr float kSmall = 0.01f;
  const double radius_mm = std::fabs(sensor_x(kSmall) - sensor_x(0.0f)) / kSmall;
  const double mm_per_px = 36.0 / kW;
  options.min_rays = options.max_rays = std::uint64_t{1} << 22;
  auto frame = render_ghost_reference(tracer, lens, only(*ghost), kW, kH, options, pool);
  ASSERT_TRUE(frame.has_value());
  const Footprint f = footprint(frame->image, 0.5);
  const double radius_px = std::sqrt(double(f.area) / std::numbers::pi);
  ASSERT_GT(radius_mm / mm_per_px, 8.0) << "the case must give a disc of some size";
  ASSERT_LT(radius_mm / mm_per_px, 40.0);
  EXPECT_NEAR(radius_px, radius_mm / mm_per_px, 1.0);
}

// The reference is seeded: the same request gives the same image and figures to the bit, on
// a pool of any size (its parts were once as many as the pool's threads, and their sums rounded
// differently from one machine or setting to the next); another seed gives another image.
TEST_F(GhostReferenceTest, SameRequestGivesTheSameBytesOnAnyPool) {
  const std::vector<Element>& lens = small_singlet;
  constexpr std::uint32_t kW = 64, kH = 43;
  GhostTracer tracer;
  ASSERT_TRUE(set_small_singlet(tracer, kW, kH));
  const auto ghost = find_path(tracer, {1, 0});
  ASSERT_TRUE(ghost.has_value());
  options.min_rays = options.max_rays = std::uint64_t{1} << 18;
  ThreadPool one(1), three(3);
  const auto a = render_ghost_reference(tracer, lens, only(*ghost), kW, kH, options, one);
  const auto b = render_ghost_reference(tracer, lens, only(*ghost), kW, kH, options, three);
  const auto c = render_ghost_reference(tracer, lens, only(*ghost), kW, kH, options, three);
  ReferenceOptions reseeded = options;
  reseeded.seed ^= 1;
  const auto d = render_ghost_reference(tracer, lens, only(*ghost), kW, kH, reseeded, three);
  ASSERT_TRUE(a && b && c && d);
  ASSERT_EQ(a->image.rgb.size(), std::size_t{kW} * kH * 3);
  EXPECT_GT(centroid(a->image).energy, 0.0);
  for (const auto* other : {&*b, &*c}) {
    ASSERT_EQ(other->image.rgb.size(), a->image.rgb.size());
    EXPECT_EQ(std::memcmp(other->image.rgb.data(), a->image.rgb.data(),
                          a->image.rgb.size() * sizeof(float)),
              0);
    EXPECT_EQ(std::memcmp(&other->ghosts.front().energy, &a->ghosts.front().energy, sizeof(double)),
              0);
  }
  EXPECT_NE(
      std::memcmp(d->image.rgb.data(), a->image.rgb.data(), a->image.rgb.size() * sizeof(float)),
      0);
}

TEST_F(GhostReferenceTest, RefusesAGhostOutsideThePaths) {
  const std::vector<Element> lens{sphere(50.0, 10.0, 4.0, RefractiveIndex{1.5}),
                                  sphere(-50.0, 10.0, 2.0, Air{}), iris(46.0, 8.0), sensor()};
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, lens, frame_settings(32, 32, Light3D{0.0f, 0.0f, -1.0e5f}))
                  .has_value());
  auto frame =
      render_ghost_reference(tracer, lens, only(tracer.lens_paths->size()), 32, 32, options, pool);
  EXPECT_FALSE(frame.has_value());
  EXPECT_FALSE(
      render_ghost_reference(GhostTracer{}, lens, only(0), 32, 32, options, pool).has_value());
}

}  // namespace
}  // namespace zelvik::tools

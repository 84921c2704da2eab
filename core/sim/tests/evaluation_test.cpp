/*
 * Checks the tracing of single rays through a lens, from picking a start point on the first face
 * to the recorded events and the light left over. trace_ray_through_path takes a sample position
 * and a light position, while evaluate_ghost_path takes a ready ray and the medium it starts in,
 * so its tests can aim at one or two surfaces. Path events refer to surfaces by index, so a path
 * and its surface list must describe the same layout. A trace that does not reach the sensor comes
 * back terminated, whereas a path that contradicts its surfaces is fatal.
 */
#include "core/sim/tracer/evaluation.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/sim/lens/path_finder.hpp"
#include "core/sim/optics/interface.hpp"
#include "fixtures.hpp"

namespace zelvik::core {
namespace {

using test::expect_fatal;

LensFaceSurface first_face(SurfaceShape shape, float radius, float aperture) {
  LensFaceSurface f;
  f.shape = shape;
  f.medium = ConstantMedium{1.5f};
  f.radius_mm = radius;
  f.aperture_radius_mm = aperture;
  f.is_first = true;
  return f;
}

TEST(FirstSurfaceSample, SquareOnSpheresDiscOnFlatsAndCylinders) {
  // The sample (1, 1) scales by the aperture of 10 straight to (10, 10), with no squeeze into a
  // disc. The depth follows from the sphere: 50 - sqrt(2500 - 100 - 100), about 2.04 mm.
  const auto sphere_point =
      sample_first_surface_point(first_face(SurfaceShape::Spherical, 50, 10), 1, 1);
  ASSERT_TRUE(sphere_point);
  EXPECT_EQ(sphere_point->x, 10.0f);
  EXPECT_EQ(sphere_point->y, 10.0f);
  EXPECT_NEAR(sphere_point->z, 50.0f - std::sqrt(2300.0f), 1e-4f);

  // A flat takes its size from radius_mm, so an aperture of 0 does not shrink it. The corner (1,
  // 1) is pulled onto the rim of the disc, 10 * 0.7071 = 7.071 on each axis, and the face's x
  // offset of 2 is added afterwards.
  auto flat = first_face(SurfaceShape::Flat, 10, 0);
  flat.offset_x_mm = 2.0f;
  const auto flat_point = sample_first_surface_point(flat, 1, 1);
  ASSERT_TRUE(flat_point);
  EXPECT_NEAR(flat_point->x, 2.0f + 7.0710678f, 1e-5f);
  EXPECT_NEAR(flat_point->y, 7.0710678f, 1e-5f);

  auto cylinder = first_face(SurfaceShape::Cylindrical, -40, 10);
  cylinder.axis_deg = 90.0f;
  const auto cyl_point = sample_first_surface_point(cylinder, 0.5f, 0.0f);
  ASSERT_TRUE(cyl_point);
  EXPECT_NEAR(cyl_point->x, 0.0f, 1e-5f);  // turned a quarter: the sample's x lands on -y
  EXPECT_NEAR(cyl_point->y, -5.0f, 1e-5f);
  // The sample lies 5 mm from the cylinder's axis, so the depth is -40 + sqrt(1575), about -0.31
  // mm. It is negative because the radius is.
  EXPECT_NEAR(cyl_point->z, -40.0f + std::sqrt(1600.0f - 25.0f), 1e-4f);

  // With radius and aperture both 10, the corner would need sqrt(100 - 200), so the result is
  // empty.
  EXPECT_FALSE(sample_first_surface_point(first_face(SurfaceShape::Spherical, 10, 10), 1, 1));
}

// A stop and a barrel are rejected with different messages. The texts are compared in full, so
// rewording either one in the tracer breaks this test.
TEST(FirstSurfaceSample, OnlyLensFacesCanBeSampled) {
  expect_fatal([] { (void)sample_first_surface_point(StopSurface{}, 0, 0); },
               "Invariant violation: first element in ghost path must be a surface.");
  expect_fatal([] { (void)sample_first_surface_point(BarrelSurface{}, 0, 0); },
               "Invariant violation: first surface must be samplable");
}

// Keeps the paths next to the surfaces they were found in, because the events hold indices into
// that list.
struct Traced {
  std::vector<TracerSurface> surfaces;
  std::vector<GhostPath> paths;
};

Traced singlet() {
  Traced t;
  t.surfaces = build_tracer_surfaces(test::singlet());
  t.paths = find_lens_paths(t.surfaces);
  return t;
}

// Both samples end the trace with no events, and the intensity tells the two cases apart: it stays
// 1 when a point exists but is outside the aperture, and is 0 when there is no point. The corner
// lies sqrt(200), about 14.1 mm, from the axis against an aperture of 10.
TEST(TraceRay, SamplesOutsideTheFirstSurface) {
  std::vector<TracerSurface> surfaces = {first_face(SurfaceShape::Spherical, 50, 10)};
  const GhostPath path{{PathEvent{air_medium(), ConstantMedium{1.5f}, 0, PathEventKind::Refract}}};
  // The corner of the square exists on the sphere but lies outside the round aperture.
  const auto corner = trace_ray_through_path({1, 1}, surfaces, path.events, 550, {0, 0, -100});
  EXPECT_TRUE(corner.terminated);
  EXPECT_TRUE(corner.events.empty());
  EXPECT_EQ(corner.intensity, 1.0f);
  // Beyond the sphere there is no point at all.
  surfaces[0] = first_face(SurfaceShape::Spherical, 10, 10);
  const auto beyond = trace_ray_through_path({1, 1}, surfaces, path.events, 550, {0, 0, -100});
  EXPECT_TRUE(beyond.terminated);
  EXPECT_TRUE(beyond.events.empty());
  EXPECT_EQ(beyond.intensity, 0.0f);
}

// paths[0] is the direct path, and the light sits so far away that its rays arrive almost
// parallel. The sample 0.2 starts at x = 2 mm on the 10 mm aperture, which maps to u = 2 / 20 +
// 0.5 = 0.6. The sensor's z is the sum of the separations, 4 + 2 + 46 = 52.
TEST(TraceRay, StraightThroughASingletToTheSensor) {
  const auto t = singlet();
  const auto result =
      trace_ray_through_path({0.2f, 0.0f}, t.surfaces, t.paths[0].events, 550, {0, 0, -1e6f});
  ASSERT_FALSE(result.terminated);
  ASSERT_EQ(result.events.size(), 3u);
  const auto& entrance = std::get<EntranceEvent>(result.events[0]);
  EXPECT_EQ(entrance.surface_index, 0u);
  EXPECT_NEAR(entrance.aperture_uv[0], 0.2f * 10.0f / 20.0f + 0.5f, 1e-4f);
  EXPECT_NEAR(entrance.aperture_uv[1], 0.5f, 1e-6f);
  const auto& iris = std::get<IrisEvent>(result.events[1]);
  EXPECT_LT(iris.position[0], 2.0f);  // converging towards the axis
  const auto& sensor = std::get<SensorEvent>(result.events[2]);
  EXPECT_NEAR(sensor.z, 52.0f, 1e-4f);
  EXPECT_LT(std::fabs(sensor.position[0]), 0.5f);
  // Two uncoated faces of index 1.5 at near-normal incidence.
  EXPECT_NEAR(result.intensity, (1 - 0.0399f) * (1 - 0.04f), 2e-3f);
}

// Two faces give the direct path and one ghost, which reflects off the back face and then off the
// front one. Two reflections of about 4 % leave roughly 0.0016 of the light, below the bound of
// 0.0025.
TEST(TraceRay, GhostPathsLoseLightAtEachReflection) {
  const auto t = singlet();
  ASSERT_EQ(t.paths.size(), 2u);
  const auto ghost =
      trace_ray_through_path({0.1f, 0.1f}, t.surfaces, t.paths[1].events, 550, {0, 0, -1e6f});
  ASSERT_FALSE(ghost.terminated);
  EXPECT_GT(ghost.intensity, 0.0f);
  EXPECT_LT(ghost.intensity, 0.05f * 0.05f);
  // The entrance is recorded once per crossing of the first surface: here twice.
  int entrances = 0;
  for (const auto& e : ghost.events) entrances += std::holds_alternative<EntranceEvent>(e);
  EXPECT_EQ(entrances, 2);
}

TEST(TraceRay, CoatingsDimGhostsAtTheirDesignWavelength) {
  auto elements = test::singlet();
  const double nc = std::sqrt(1.5);
  // A quarter-wave layer whose index is the square root of the glass index cancels the reflection
  // at its design wavelength. For 550 nm the thickness is 550 / (4 * 1.2247), about 112.3 nm. Only
  // elements 0 and 1 are lens faces, so the loop stops there.
  for (int i = 0; i < 2; ++i) elements[i].coating = Coating{550.0 / (4.0 * nc), nc};
  const auto coated = build_tracer_surfaces(elements);
  const auto bare = singlet();
  // The bare lens's ghost path serves both surface lists. That works because the coating changes
  // neither the order of the surfaces nor the media between them, which is what the events name.
  const auto trace = [&](const std::vector<TracerSurface>& surfaces, float wavelength) {
    return trace_ray_through_path({0.1f, 0.1f}, surfaces, bare.paths[1].events, wavelength,
                                  {0, 0, -1e6f});
  };
  const auto bare_ghost = trace(bare.surfaces, 550.0f);
  const auto coated_ghost = trace(coated, 550.0f);
  ASSERT_FALSE(coated_ghost.terminated);
  EXPECT_LT(coated_ghost.intensity, 1e-3f * bare_ghost.intensity);
  EXPECT_GT(trace(coated, 400.0f).intensity, 10.0f * coated_ghost.intensity);
  // The direct light gains what the ghosts lose.
  const auto direct =
      trace_ray_through_path({0.1f, 0.1f}, coated, bare.paths[0].events, 550.0f, {0, 0, -1e6f});
  EXPECT_GT(direct.intensity, 0.999f);
}

// The ray meets the face from inside the glass with a sine of 0.866 to the normal. Snell's law
// would need 1.5 * 0.866 = 1.30 in air, which is above 1, so no refracted ray exists and the
// intensity drops to 0.
TEST(EvaluateGhostPath, TotalInternalReflectionEndsTheTrace) {
  auto face = first_face(SurfaceShape::Flat, 20, 0);
  face.is_first = false;
  face.medium = air_medium();
  const std::vector<TracerSurface> surfaces = {face};
  const std::vector<PathEvent> path = {
      PathEvent{ConstantMedium{1.5f}, air_medium(), 0, PathEventKind::Refract}};
  const float s = std::sqrt(0.75f);  // cos 0.5 to the normal
  const TraceRay ray{{0, 0, -1}, {s, 0, 0.5f}, 1.0f, 550};
  const auto result = evaluate_ghost_path(ray, path, surfaces, ConstantMedium{1.5f});
  EXPECT_TRUE(result.terminated);
  EXPECT_EQ(result.intensity, 0.0f);
}

TEST(EvaluateGhostPath, StopsAndSkips) {
  // The first stop is an iris at z = 5 with offsets (1, 2), the second a 36 by 24 sensor at z =
  // 10. The ray climbs 0.1 in x per unit of z, so it crosses them at x = 0.5 and x = 1.0.
  const std::vector<TracerSurface> surfaces = {StopSurface{false, 5.0f, 1.0f, 2.0f},
                                               StopSurface{true, 10.0f, 36, 24}};
  const PathEvent iris{air_medium(), air_medium(), 0, PathEventKind::Observe};
  const PathEvent sensor{air_medium(), air_medium(), 1, PathEventKind::Observe};
  // Iris crossing relative to the iris offsets; the sensor position absolute.
  const auto hit = evaluate_ghost_path({{0, 0, 0}, normalize({0.1f, 0, 1}), 0.7f, 550},
                                       std::vector{iris, sensor}, surfaces, air_medium());
  ASSERT_FALSE(hit.terminated);
  EXPECT_EQ(hit.intensity, 0.7f);
  EXPECT_NEAR(std::get<IrisEvent>(hit.events[0]).position[0], 0.5f - 1.0f, 1e-5f);
  EXPECT_NEAR(std::get<IrisEvent>(hit.events[0]).position[1], -2.0f, 1e-5f);
  EXPECT_NEAR(std::get<SensorEvent>(hit.events[1]).position[0], 1.0f, 1e-5f);
  EXPECT_NEAR(std::get<SensorEvent>(hit.events[1]).z, 10.0f, 1e-5f);
  // Parallel to the sensor: skipped, and the trace ends terminated.
  const auto parallel = evaluate_ghost_path({{0, 0, 0}, {1, 0, 0}, 1.0f, 550}, std::vector{sensor},
                                            surfaces, air_medium());
  EXPECT_TRUE(parallel.terminated);
  EXPECT_TRUE(parallel.events.empty());
  EXPECT_EQ(parallel.intensity, 1.0f);
  // An iris behind the ray ends it.
  const auto behind = evaluate_ghost_path({{0, 0, 6}, {0, 0, 1}, 1.0f, 550}, std::vector{iris},
                                          surfaces, air_medium());
  EXPECT_TRUE(behind.terminated);
  // No light left: nothing more is traced.
  const auto dark = evaluate_ghost_path({{0, 0, 0}, {0, 0, 1}, 0.0f, 550},
                                        std::vector{iris, sensor}, surfaces, air_medium());
  EXPECT_TRUE(dark.terminated);
  EXPECT_TRUE(dark.events.empty());
}

// Schlick's formula gives 0.04 + 0.96 * (1 - cos)^5, hence 1 at grazing and 0.04 head-on.
// Out-of-range settings must not create light or make it negative: a strength of 3 still gives at
// most 1, and an absorbance of 1.5 gives a factor of 0, not -0.5.
TEST(BarrelReflection, SchlickReflectanceAndAbsorbance) {
  const auto b = test::barrel_surface();
  EXPECT_EQ(barrel_reflectance(b, 0.0f), 1.0f);  // grazing
  EXPECT_NEAR(barrel_reflectance(b, 1.0f), 0.04f, 1e-7f);
  EXPECT_EQ(barrel_transmission_factor(b), 0.5f);
  auto clamped = b;
  clamped.fresnel_strength = 3.0f;
  clamped.absorbance = 1.5f;
  EXPECT_EQ(barrel_reflectance(clamped, 0.0f), 1.0f);
  EXPECT_EQ(barrel_transmission_factor(clamped), 0.0f);
}

TEST(BarrelReflection, TracedEventAndIntensity) {
  auto b = test::barrel_surface();
  b.texture_mapping = SurfaceTextureMapping{2.0f, 3.0f};
  const std::vector<TracerSurface> surfaces = {b};
  const std::vector<PathEvent> path = {
      PathEvent{air_medium(), air_medium(), 0, PathEventKind::Reflect}};
  // The ray travels 15 mm to reach the 12 mm radius: x = 0.8 * 15 = 12 and z = 0.6 * 15 = 9. The
  // wall's normal is radial, so the cosine of incidence is the x component, 0.8.
  const Vec3 d = normalize({0.8f, 0.0f, 0.6f});  // meets the wall at z = 9
  const auto result = evaluate_ghost_path({{0, 0, 0}, d, 1.0f, 550}, path, surfaces, air_medium());
  ASSERT_TRUE(result.terminated);  // no sensor on this path
  ASSERT_EQ(result.events.size(), 1u);
  const auto& event = std::get<BarrelEvent>(result.events[0]);
  EXPECT_EQ(event.surface_index, 0u);
  const float c = 0.8f;
  EXPECT_NEAR(result.intensity, barrel_reflectance(b, c) * 0.5f, 1e-6f);
  // The axial texture coordinate is measured from the barrel's end at z = 8, giving 3 * 0.1 * 1 =
  // 0.3. The edge distance is to the nearer end: 1 mm to z = 8 against 4 mm to z = 13.
  EXPECT_NEAR(event.texture_uv[1], 3.0f * 0.1f * (9.0f - 8.0f), 1e-4f);
  EXPECT_NEAR(event.edge_distance_mm, 1.0f, 1e-4f);
}

// The sensor position serves as a probe for the normal, since a tilt at the wall changes the
// reflected direction. Without a bump the ray leaves (12, 9) along (-0.8, 0.6) and lands at x = 12
// - 0.8 * 35 = -16 on the sensor at z = 30.
TEST(BarrelReflection, BumpTiltsTheNormal) {
  auto plain = test::barrel_surface();
  auto bumped = plain;
  bumped.bump = SurfaceBump{5.0f, 10.0f, 2, 0.3f};
  const std::vector<PathEvent> path = {
      PathEvent{air_medium(), air_medium(), 0, PathEventKind::Reflect},
      PathEvent{air_medium(), air_medium(), 1, PathEventKind::Observe}};
  const Vec3 d = normalize({0.8f, 0.0f, 0.6f});  // meets the wall at z = 9
  const auto run = [&](const BarrelSurface& b) {
    const std::vector<TracerSurface> surfaces = {b, StopSurface{true, 30.0f, 36, 24}};
    return evaluate_ghost_path({{0, 0, 0}, d, 1.0f, 550}, path, surfaces, air_medium());
  };
  const auto a = run(plain);
  const auto b = run(bumped);
  ASSERT_FALSE(a.terminated);
  ASSERT_FALSE(b.terminated);
  EXPECT_NE(std::get<SensorEvent>(a.events[1]).position[0],
            std::get<SensorEvent>(b.events[1]).position[0]);
  // Zero strength leaves the normal alone.
  bumped.bump->strength = 0.0f;
  // Compared exactly, so a bump of zero strength has to give the same float result as no bump.
  EXPECT_EQ(std::get<SensorEvent>(run(bumped).events[1]).position[0],
            std::get<SensorEvent>(a.events[1]).position[0]);
}

// Covers four contradictions: an event whose starting medium differs from the one the ray is in,
// observing a lens face, refracting at a barrel, and an index past the end of the surfaces.
TEST(EvaluateGhostPath, BrokenPathsAreFatal) {
  auto face = first_face(SurfaceShape::Spherical, 50, 10);
  const std::vector<TracerSurface> surfaces = {face, test::barrel_surface()};
  const TraceRay ray{{0, 0, -10}, {0, 0, 1}, 1.0f, 550};
  expect_fatal(
      [&] {
        (void)evaluate_ghost_path(
            ray,
            std::vector{PathEvent{ConstantMedium{1.5f}, air_medium(), 0, PathEventKind::Refract}},
            surfaces, air_medium());
      },
      "Medium mismatch at surface 0: expected Constant(1.000277), got Constant(1.5), event "
      "Refract");
  expect_fatal(
      [&] {
        (void)evaluate_ghost_path(
            ray, std::vector{PathEvent{air_medium(), air_medium(), 0, PathEventKind::Observe}},
            surfaces, air_medium());
      },
      "Illogical optical event.");
  expect_fatal(
      [&] {
        (void)evaluate_ghost_path(
            {{0, 0, 10}, normalize({1, 0, 0.1f}), 1.0f, 550},
            std::vector{PathEvent{air_medium(), air_medium(), 1, PathEventKind::Refract}}, surfaces,
            air_medium());
      },
      "Illogical optical event.");
  expect_fatal(
      [&] {
        (void)evaluate_ghost_path(
            ray, std::vector{PathEvent{air_medium(), air_medium(), 7, PathEventKind::Refract}},
            surfaces, air_medium());
      },
      "index out of bounds: the len is 2 but the index is 7");
}

}  // namespace
}  // namespace zelvik::core

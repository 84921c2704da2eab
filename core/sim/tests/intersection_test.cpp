/*
 * Checks where rays meet spherical, flat, cylindrical and barrel surfaces, and the noise function
 * with its float-to-integer floor. Each intersection returns a hit flag, distance, position,
 * normal and surface coordinates, and the tests compare these with hand-computed geometry.
 * Directions are unit vectors, so t is a length, and normals are expected to face the incoming
 * ray. The misses matter as much as the hits: they cover apertures, surfaces behind the ray and
 * degenerate directions.
 */
#include "core/sim/tracer/intersection.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/sim/tracer/noise.hpp"
#include "fixtures.hpp"

namespace zelvik::core {
namespace {

// The meaning of radius depends on the shape: for a flat face it is the aperture, and the aperture
// argument is passed as 0.
LensFaceSurface face(SurfaceShape shape, float z, float radius, float aperture) {
  LensFaceSurface f;
  f.shape = shape;
  f.medium = air_medium();
  f.z_mm = z;
  f.radius_mm = radius;
  f.aperture_radius_mm = aperture;
  return f;
}

TEST(SphereIntersection, HitsTheCapFacingTheVertex) {
  for (float r : {50.0f, -50.0f}) {
    const auto f = face(SurfaceShape::Spherical, 10.0f, r, 10.0f);
    // The sign of r chooses the half of the sphere next to the vertex. At height 3 the sag is 50 -
    // sqrt(2491) = 0.09, so the hits lie at z = 10.09 and z = 9.91.
    const float sag = r - std::copysign(std::sqrt(r * r - 9.0f), r);
    const auto hit = intersect_spherical_surface(f, {3.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f});
    ASSERT_TRUE(hit.hit) << r;
    EXPECT_NEAR(hit.position.z, 10.0f + sag, 1e-4f) << r;
    EXPECT_NEAR(hit.t, 10.0f + sag, 1e-4f);
    EXPECT_LT(hit.normal.z, 0.0f);  // faces the incoming ray
    EXPECT_NEAR(length(hit.normal), 1.0f, 1e-6f);
    // Coordinates map the aperture's full width to 0..1, so x = 3 with aperture 10 gives 0.65 and
    // the centre gives 0.5.
    EXPECT_NEAR(hit.coords[0], 3.0f / 20.0f + 0.5f, 1e-6f);
    EXPECT_NEAR(hit.coords[1], 0.5f, 1e-6f);
    // The same cap is found from behind, with the normal turned towards the ray.
    const auto back = intersect_spherical_surface(f, {3.0f, 0.0f, 30.0f}, {0.0f, 0.0f, -1.0f});
    ASSERT_TRUE(back.hit);
    EXPECT_NEAR(back.position.z, hit.position.z, 1e-4f);
    EXPECT_GT(back.normal.z, 0.0f);
  }
}

TEST(SphereIntersection, MissesOutsideTheApertureAndBehindTheRay) {
  const auto f = face(SurfaceShape::Spherical, 0.0f, 50.0f, 10.0f);
  EXPECT_FALSE(intersect_spherical_surface(f, {11.0f, 0.0f, -5.0f}, {0, 0, 1}).hit);
  // The far pole of the full sphere, at z = 100, does lie ahead of this ray, but it is not part of
  // the lens face and must not count.
  EXPECT_FALSE(intersect_spherical_surface(f, {0.0f, 0.0f, 5.0f}, {0, 0, 1}).hit);
  // At height 200 the ray misses the whole sphere of radius 50, so the quadratic has no real root.
  EXPECT_FALSE(intersect_spherical_surface(f, {200.0f, 0.0f, -5.0f}, {0, 0, 1}).hit);
  // A ray starting on the surface still finds it (roots down to -0.01 are accepted).
  EXPECT_TRUE(intersect_spherical_surface(f, {0.0f, 0.0f, 0.005f}, {0, 0, 1}).hit);
}

TEST(FlatIntersection, PlaneWithinTheAperture) {
  const auto f = face(SurfaceShape::Flat, 5.0f, 8.0f, 0.0f);  // radius_mm holds the aperture
  const auto hit = intersect_flat_surface(f, {1.0f, 2.0f, 0.0f}, normalize({0.1f, 0.0f, 1.0f}));
  ASSERT_TRUE(hit.hit);
  EXPECT_NEAR(hit.position.z, 5.0f, 1e-6f);
  EXPECT_EQ(hit.normal.z, -1.0f);
  EXPECT_FALSE(intersect_flat_surface(f, {0, 0, 0}, {1.0f, 0.0f, 0.0f}).hit);  // parallel
  EXPECT_FALSE(intersect_flat_surface(f, {0, 0, 6.0f}, {0, 0, 1.0f}).hit);     // behind
  // Each coordinate is below 8, but the distance from the axis is sqrt(98) = 9.9, so the aperture
  // is tested as a circle.
  EXPECT_FALSE(intersect_flat_surface(f, {7.0f, 7.0f, 0}, {0, 0, 1.0f}).hit);  // outside
}

TEST(CylinderIntersection, CurvedAcrossItsAxisOnly) {
  auto f = face(SurfaceShape::Cylindrical, 0.0f, 40.0f, 10.0f);
  f.axis_deg = 0.0f;  // axis along y: curvature in x
  const auto along_axis = intersect_cylindrical_surface(f, {0.0f, 6.0f, -5.0f}, {0, 0, 1});
  ASSERT_TRUE(along_axis.hit);
  EXPECT_NEAR(along_axis.position.z, 0.0f, 1e-5f);
  const auto across = intersect_cylindrical_surface(f, {6.0f, 0.0f, -5.0f}, {0, 0, 1});
  ASSERT_TRUE(across.hit);
  // The sag at 6 mm is 40 - sqrt(1564) = 0.453, as for a sphere of the same radius.
  EXPECT_NEAR(across.position.z, 40.0f - std::sqrt(1600.0f - 36.0f), 1e-4f);
  EXPECT_NEAR(across.normal.y, 0.0f, 1e-6f);
  // Turned by 90 degrees the roles of x and y swap.
  f.axis_deg = 90.0f;
  const auto turned = intersect_cylindrical_surface(f, {0.0f, 6.0f, -5.0f}, {0, 0, 1});
  ASSERT_TRUE(turned.hit);
  EXPECT_NEAR(turned.position.z, across.position.z, 1e-4f);
  // A ray along the cylinder's axis never meets it.
  f.axis_deg = 0.0f;
  // With no component across the axis, the quadratic loses its leading term, and dividing by it
  // would fail.
  EXPECT_FALSE(intersect_cylindrical_surface(f, {0.0f, 0.0f, 1.0f}, {0, 1, 0}).hit);
}

TEST(BarrelIntersection, OnlyFromInsideWithinItsLength) {
  const auto b = test::barrel_surface();
  const auto hit = intersect_barrel(b, {0.0f, 0.0f, 10.0f}, normalize({1.0f, 0.0f, 0.1f}));
  ASSERT_TRUE(hit.hit);
  EXPECT_NEAR(hit.position.x, 12.0f, 1e-4f);
  EXPECT_NEAR(hit.normal.x, -1.0f, 1e-6f);
  // Checks the sign bit because a comparison with 0 cannot tell -0.0 from 0.0.
  EXPECT_TRUE(std::signbit(hit.normal.z));
  EXPECT_NEAR(hit.coords[0], 0.0f, 1e-6f);                   // atan2(0, +x)
  // The wall at x = 12 is reached at z = 10 + 12 * 0.1 = 11.2, which is 3.2 from the back end at z
  // = 8; coordinates are scaled by 0.1 per mm.
  EXPECT_NEAR(hit.coords[1], 0.1f * (11.2f - 8.0f), 1e-4f);  // from the back end
  const auto up = intersect_barrel(b, {0.0f, 0.0f, 10.0f}, {0.0f, 1.0f, 0.0f});
  ASSERT_TRUE(up.hit);
  EXPECT_NEAR(up.coords[0], 0.1f * 12.0f * 1.5707964f, 1e-4f);
  // From outside going in, beyond its ends, or along the axis: no hit.
  EXPECT_FALSE(intersect_barrel(b, {20.0f, 0.0f, 10.0f}, {-1.0f, 0.0f, 0.0f}).hit);
  // This ray would reach radius 12 only at z = 22, past the end of the barrel.
  EXPECT_FALSE(intersect_barrel(b, {0.0f, 0.0f, 10.0f}, normalize({1.0f, 0.0f, 1.0f})).hit);
  EXPECT_FALSE(intersect_barrel(b, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}).hit);
}

TEST(GradientNoise, DeterministicBoundedAndSaturating) {
  EXPECT_EQ(gradient_noise(0.0f, 0.0f, 7u), 0.0f);  // zero at lattice points
  EXPECT_EQ(gradient_noise(3.0f, -2.0f, 7u), 0.0f);
  // Starting the bounds the wrong way round lets the first sample replace both.
  float lo = 1.0f, hi = -1.0f;
  for (int i = 0; i < 200; ++i) {
    const float v = gradient_noise(0.37f * i, -0.11f * i, 0x5EEDBA11u);
    EXPECT_EQ(v, gradient_noise(0.37f * i, -0.11f * i, 0x5EEDBA11u));
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  EXPECT_GE(lo, -1.0f);
  EXPECT_LE(hi, 1.0f);
  // Rules out a function that is bounded only because it is nearly zero everywhere.
  EXPECT_LT(lo, -0.1f);
  EXPECT_GT(hi, 0.1f);
  EXPECT_NE(gradient_noise(0.5f, 0.5f, 1u), gradient_noise(0.5f, 0.5f, 2u));
  // A plain cast of NaN or an out-of-range float to an integer is undefined in C++, so these
  // inputs need defined results: 0 for NaN and the nearest limit otherwise.
  EXPECT_EQ(floor_to_i32(NAN), 0);
  EXPECT_EQ(floor_to_i32(-1.5f), -2);
  EXPECT_EQ(floor_to_i32(1e20f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(floor_to_i32(-1e20f), std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace zelvik::core

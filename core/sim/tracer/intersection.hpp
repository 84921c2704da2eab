#pragma once
// Ray intersections with the tracer's surface shapes. Each returns the nearest acceptable hit
// with the normal turned against the ray.

#include <array>

#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/tracer/vec3.hpp"

namespace zelvik::core {

struct SurfaceHit {
  bool hit = false;
  std::array<float, 2> coords{};  // aperture coordinates (faces) or texture coordinates (barrels)
  Vec3 position;
  Vec3 normal;  // unit, facing the incoming ray
  float t = 0.0f;
};

// Guard for divisions by an aperture radius and for the near-zero tests of the light placement.
inline constexpr float kFloatEpsilon = 1.1920929e-7f;

// (x - ox, y - oy) / (2 * max(a, eps)) + 0.5 per axis: the aperture disc maps into [0, 1]^2.
std::array<float, 2> aperture_coords(Vec3 position, float offset_x, float offset_y, float aperture);

SurfaceHit intersect_spherical_surface(const LensFaceSurface& face, Vec3 origin, Vec3 direction);
SurfaceHit intersect_cylindrical_surface(const LensFaceSurface& face, Vec3 origin, Vec3 direction);
SurfaceHit intersect_flat_surface(const LensFaceSurface& face, Vec3 origin, Vec3 direction);
SurfaceHit intersect_barrel(const BarrelSurface& barrel, Vec3 origin, Vec3 direction);

// By the face's shape.
SurfaceHit intersect_lens_face(const LensFaceSurface& face, Vec3 origin, Vec3 direction);

}  // namespace zelvik::core

#include "core/sim/tracer/intersection.hpp"

#include <cmath>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/util/log.hpp"

namespace zelvik::core {

namespace {

Vec3 facing(Vec3 normal, Vec3 direction) {
  return dot(normal, direction) > 0.0f ? -normal : normal;
}

bool within_aperture(Vec3 p, float ox, float oy, float a) {
  const float dx = p.x - ox;
  const float dy = p.y - oy;
  return dx * dx + dy * dy <= a * a;
}

// The cap of a sphere or cylinder about the vertex at zs: the side facing the vertex, as deep
// as the sag at the rim.
bool passes_cap(float origin_z, float direction_z, float t, float zs, float radius, float sag) {
  const float depth = origin_z + t * direction_z - zs;
  return radius > 0.0f ? depth <= sag : depth >= -sag;
}

// The smaller acceptable root of a quadratic whose roots are t0 <= t1, or NaN when neither is.
float pick_root(float t0, float t1, float origin_z, float direction_z, float zs, float radius,
                float sag) {
  const auto ok = [&](float t) {
    return t >= -0.01f && passes_cap(origin_z, direction_z, t, zs, radius, sag);
  };
  const bool ok0 = ok(t0);
  const bool ok1 = ok(t1);
  if (ok0 && ok1) return std::fmin(t0, t1);
  if (ok0) return t0;
  if (ok1) return t1;
  return NAN;
}

// Roots t0 <= t1 of qa t^2 + qb t + qc, in the form that avoids cancellation between -qb and the
// root of the discriminant. False when there is no real root.
bool solve_quadratic(float qa, float qb, float qc, float& t0, float& t1) {
  const float disc = qb * qb - 4.0f * qa * qc;
  if (!(disc >= 0.0f)) return false;
  const float q = -0.5f * (qb + std::copysign(std::sqrt(disc), qb));
  if (q == 0.0f) {
    t0 = t1 = 0.0f;
    return true;
  }
  t0 = q / qa;
  t1 = qc / q;
  if (t1 < t0) std::swap(t0, t1);
  return true;
}

}  // namespace

std::array<float, 2> aperture_coords(Vec3 position, float offset_x, float offset_y,
                                     float aperture) {
  // max(aperture, eps) with a NaN aperture giving eps
  const float scale = 2.0f * (aperture > kFloatEpsilon ? aperture : kFloatEpsilon);
  return {(position.x - offset_x) / scale + 0.5f, (position.y - offset_y) / scale + 0.5f};
}

SurfaceHit intersect_spherical_surface(const LensFaceSurface& face, Vec3 o, Vec3 d) {
  SurfaceHit miss;
  const float r = face.radius_mm;
  const float a = face.aperture_radius_mm;
  const Vec3 centre{face.offset_x_mm, face.offset_y_mm, face.z_mm + r};
  // Measured from the vertex rather than the centre: |v - R z|^2 - R^2 = |v|^2 - 2 R v_z keeps
  // its digits near the surface, where the centre is far away.
  const Vec3 v = o - Vec3{face.offset_x_mm, face.offset_y_mm, face.z_mm};
  const float qa = dot(d, d);
  const float qb = 2.0f * (dot(v, d) - r * d.z);
  const float qc = dot(v, v) - 2.0f * r * v.z;
  float t0, t1;
  if (!solve_quadratic(qa, qb, qc, t0, t1)) return miss;
  const float sag = std::fabs(r) - std::sqrt(r * r - a * a);
  const float t = pick_root(t0, t1, o.z, d.z, face.z_mm, r, sag);
  if (std::isnan(t)) return miss;
  const Vec3 p = o + t * d;
  if (!within_aperture(p, face.offset_x_mm, face.offset_y_mm, a)) return miss;
  const Vec3 n = (p - centre) / length(p - centre);
  return SurfaceHit{true, aperture_coords(p, face.offset_x_mm, face.offset_y_mm, a), p,
                    facing(n, d), t};
}

SurfaceHit intersect_cylindrical_surface(const LensFaceSurface& face, Vec3 o, Vec3 d) {
  SurfaceHit miss;
  const float r = face.radius_mm;
  const float a = face.aperture_radius_mm;
  const float theta = face.axis_deg * 0.017453292f;
  const Vec3 axis{std::sin(theta), std::cos(theta), 0.0f};
  const Vec3 centre{face.offset_x_mm, face.offset_y_mm, face.z_mm + r};
  // As for the sphere, measured from the vertex line; the axis has no z part.
  const Vec3 v = o - Vec3{face.offset_x_mm, face.offset_y_mm, face.z_mm};
  const Vec3 dp = d - dot(d, axis) * axis;
  const Vec3 vp = v - dot(v, axis) * axis;
  const float qa = dot(dp, dp);
  if (std::fabs(qa) < 1e-6f) return miss;
  const float qb = 2.0f * (dot(vp, dp) - r * dp.z);
  const float qc = dot(vp, vp) - 2.0f * r * vp.z;
  float t0, t1;
  if (!solve_quadratic(qa, qb, qc, t0, t1)) return miss;
  const float sag = std::fabs(r) - std::sqrt(std::fmax(r * r - a * a, 0.0f));
  const float t = pick_root(t0, t1, o.z, d.z, face.z_mm, r, sag);
  if (std::isnan(t)) return miss;
  const Vec3 p = o + t * d;
  if (!within_aperture(p, face.offset_x_mm, face.offset_y_mm, a)) return miss;
  const Vec3 radial = (p - centre) - dot(p - centre, axis) * axis;
  const float radial_sq = dot(radial, radial);
  if (radial_sq <= 1e-12f) {
    log_error("zelvik_core::util", "No normal found for cylindrical surface");
    return miss;
  }
  const Vec3 n = radial / std::sqrt(radial_sq);
  return SurfaceHit{true, aperture_coords(p, face.offset_x_mm, face.offset_y_mm, a), p,
                    facing(n, d), t};
}

SurfaceHit intersect_flat_surface(const LensFaceSurface& face, Vec3 o, Vec3 d) {
  SurfaceHit miss;
  const Vec3 n{0.0f, 0.0f, d.z > 0.0f ? -1.0f : 1.0f};
  if (std::fabs(dot(d, n)) < 1e-6f) return miss;
  const float t = (face.z_mm - o.z) / d.z;
  if (t < 0.0f) return miss;
  const Vec3 p = o + t * d;
  const float a = face.radius_mm;
  if (!within_aperture(p, face.offset_x_mm, face.offset_y_mm, a)) return miss;
  return SurfaceHit{true, aperture_coords(p, face.offset_x_mm, face.offset_y_mm, a), p, n, t};
}

SurfaceHit intersect_barrel(const BarrelSurface& barrel, Vec3 o, Vec3 d) {
  SurfaceHit miss;
  const float qa = d.x * d.x + d.y * d.y;
  if (qa < 1e-5f) return miss;
  const float px = o.x - barrel.offset_x_mm;
  const float py = o.y - barrel.offset_y_mm;
  const float r = barrel.radius_mm;
  const float qb = 2.0f * (px * d.x + py * d.y);
  const float qc = px * px + py * py - r * r;
  const float disc = qb * qb - 4.0f * qa * qc;
  if (disc < -1e-5f) return miss;
  const float root = std::sqrt(std::fmax(disc, 0.0f));
  const float t0 = (-qb - root) / (2.0f * qa);
  const float t1 = (-qb + root) / (2.0f * qa);
  float t;
  if (t0 > 1e-5f) {
    t = t0;
  } else if (t1 > 1e-5f) {
    t = t1;
  } else {
    return miss;
  }
  const Vec3 p = o + t * d;
  const float back = barrel.z_mm - barrel.backward_ext_mm;
  if (!(p.z >= back - 1e-5f && p.z <= barrel.z_mm + barrel.forward_ext_mm + 1e-5f)) return miss;
  const float rx = p.x - barrel.offset_x_mm;
  const float ry = p.y - barrel.offset_y_mm;
  const float r_sq = rx * rx + ry * ry;
  if (r_sq <= 1e-12f) return miss;
  const float r_len = std::sqrt(r_sq);
  const float ux = rx / r_len;
  const float uy = ry / r_len;
  if (!(d.x * ux + d.y * uy > 0.0f)) return miss;  // only from inside, travelling outwards
  const Vec3 n{-ux, -uy, -0.0f};
  const std::array<float, 2> coords{0.1f * (r * std::atan2(ry, rx)), 0.1f * (p.z - back)};
  return SurfaceHit{true, coords, p, n, t};
}

SurfaceHit intersect_lens_face(const LensFaceSurface& face, Vec3 origin, Vec3 direction) {
  switch (face.shape) {
    case SurfaceShape::Spherical:
      return intersect_spherical_surface(face, origin, direction);
    case SurfaceShape::Cylindrical:
      return intersect_cylindrical_surface(face, origin, direction);
    case SurfaceShape::Flat:
      return intersect_flat_surface(face, origin, direction);
    case SurfaceShape::Barrel:
      break;  // lens faces are never built with the barrel shape
  }
  return SurfaceHit{};
}

}  // namespace zelvik::core

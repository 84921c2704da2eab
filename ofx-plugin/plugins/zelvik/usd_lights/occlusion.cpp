#include "ofx-plugin/plugins/zelvik/usd_lights/occlusion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace zelvik::ofx_plugin {
namespace {

Point3d sub(const Point3d& a, const Point3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Point3d& a, const Point3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Point3d cross(const Point3d& a, const Point3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Point3d& a) { return std::sqrt(dot(a, a)); }

// IEEE total order on doubles, as a signed integer key.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}
bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

double centroid(const OccluderTriangle& t, int axis) {
  const auto a = static_cast<std::size_t>(axis);
  return (t.points[0][a] / 3.0 + t.points[1][a] / 3.0) + t.points[2][a] / 3.0;
}

bool hits_triangle(const OccluderTriangle& tri, const Point3d& origin, const Point3d& dir,
                   double epsilon) {
  const Point3d& a = tri.points[0];
  const Point3d e1 = sub(tri.points[1], a);
  const Point3d e2 = sub(tri.points[2], a);
  const Point3d p = cross(dir, e2);
  const double det = dot(e1, p);
  if (!(std::fabs(det) > norm(p) * norm(e1) * 1e-12)) return false;  // parallel or degenerate
  const Point3d s = sub(origin, a);
  const double u = dot(s, p) / det;
  if (!(u >= -1e-12 && u <= 1.0 + 1e-12)) return false;
  const Point3d q = cross(s, e1);
  const double v = dot(dir, q) / det;
  if (!(v >= -1e-12 && u + v <= 1.0 + 1e-12)) return false;
  const double t = dot(e2, q) / det;
  return epsilon < t && t < 1.0 - epsilon;
}

bool box_crossed(const OccluderBounds& b, const Point3d& origin, const Point3d& dir,
                 double epsilon) {
  double lo = epsilon, hi = 1.0 - epsilon;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (dir[axis] != 0.0) {
      const double ta = (b.min[axis] - origin[axis]) / dir[axis];
      const double tb = (b.max[axis] - origin[axis]) / dir[axis];
      lo = std::max(lo, std::min(ta, tb));
      hi = std::min(hi, std::max(ta, tb));
      if (!(lo <= hi)) return false;
    } else if (!(origin[axis] >= b.min[axis] && origin[axis] <= b.max[axis])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<OccluderNode> build_occluder_bvh(std::span<OccluderTriangle> tris,
                                                 std::size_t offset) {
  auto node = std::make_unique<OccluderNode>();
  OccluderBounds bounds{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  for (const auto& t : tris) {
    for (const auto& p : t.points) {
      for (std::size_t a = 0; a < 3; ++a) {
        bounds.min[a] = std::min(bounds.min[a], p[a]);
        bounds.max[a] = std::max(bounds.max[a], p[a]);
      }
    }
  }
  node->bounds = bounds;
  const std::size_t n = tris.size();
  if (n <= kOccluderLeafSize) {
    node->start = offset;
    node->end = offset + n;
    return node;
  }
  int axis = 0;
  double widest = bounds.max[0] - bounds.min[0];
  for (int a = 1; a < 3; ++a) {
    const double extent = bounds.max[static_cast<std::size_t>(a)] - bounds.min[static_cast<std::size_t>(a)];
    if (!total_less(extent, widest)) {  // ties go to the later axis
      widest = extent;
      axis = a;
    }
  }
  const std::size_t m = n / 2;
  std::nth_element(tris.begin(), tris.begin() + static_cast<std::ptrdiff_t>(m), tris.end(),
                   [axis](const OccluderTriangle& l, const OccluderTriangle& r) {
                     return total_less(centroid(l, axis), centroid(r, axis));
                   });
  node->first = build_occluder_bvh(tris.first(m), offset);
  node->second = build_occluder_bvh(tris.subspan(m), offset + m);
  node->start = offset;
  node->end = offset + n;
  return node;
}

OccluderScene build_occluder_scene(std::vector<OccluderTriangle> triangles) {
  OccluderScene scene;
  scene.triangles = std::move(triangles);
  if (!scene.triangles.empty()) scene.root = build_occluder_bvh(scene.triangles, 0);
  return scene;
}

bool occluder_bvh_blocks_segment(const OccluderNode& node,
                                 const std::vector<OccluderTriangle>& triangles,
                                 const Point3d& origin, const Point3d& direction, double epsilon) {
  if (!box_crossed(node.bounds, origin, direction, epsilon)) return false;
  if (node.leaf()) {
    for (std::size_t i = node.start; i < node.end; ++i) {
      if (hits_triangle(triangles[i], origin, direction, epsilon)) return true;
    }
    return false;
  }
  // The depth is logarithmic in the triangle count (median splits), so recursion is bounded.
  return occluder_bvh_blocks_segment(*node.first, triangles, origin, direction, epsilon) ||
         occluder_bvh_blocks_segment(*node.second, triangles, origin, direction, epsilon);
}

float geometric_visibility(const OccluderScene& scene, const Point3d& camera, const Point3d& light,
                           int samples, double radius) {
  const auto blocked = [&scene, &camera](const Point3d& d) {
    const double len2 = dot(d, d);
    if (len2 == 0.0 || !std::isfinite(std::sqrt(len2)) || !scene.root) return false;
    return occluder_bvh_blocks_segment(*scene.root, scene.triangles, camera, d, kSegmentEpsilon);
  };
  if (!(radius > 0.0) || samples < 2) return blocked(sub(light, camera)) ? 0.0f : 1.0f;

  const Point3d towards = sub(camera, light);
  const double length = norm(towards);
  if (dot(towards, towards) == 0.0) return 1.0f;
  const Point3d n{towards[0] / length, towards[1] / length, towards[2] / length};
  const Point3d h = std::fabs(n[2]) < 0.9 ? Point3d{0, 0, 1} : Point3d{0, 1, 0};
  Point3d u = cross(n, h);
  const double ul = norm(u);
  u = {u[0] / ul, u[1] / ul, u[2] / ul};
  const Point3d v = cross(n, u);
  int visible = 0;
  for (int i = 0; i < samples; ++i) {
    const double rho = std::sqrt((i + 0.5) / samples) * radius;
    const double theta = i * std::numbers::pi * 0.7639320225002102;
    const double cu = std::cos(theta), sv = std::sin(theta);
    const Point3d s{light[0] + rho * (cu * u[0] + sv * v[0]), light[1] + rho * (cu * u[1] + sv * v[1]),
                    light[2] + rho * (cu * u[2] + sv * v[2])};
    if (!blocked(sub(s, camera))) ++visible;
  }
  return static_cast<float>(visible) / static_cast<float>(samples);
}

}  // namespace zelvik::ofx_plugin

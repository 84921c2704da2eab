/*
 * Builds a bounding-volume hierarchy over triangles and uses it to work out how much of a light a
 * camera can see. Building picks the widest axis, splits at the median centroid and recurses until
 * a range fits in a leaf; large inputs spread that work over threads. Node ranges are indices into
 * the scene's triangle array, so the array must keep the order the build gave it. Queries descend
 * from the root, drop boxes the segment misses and test triangles in the leaves, measuring
 * positions along a segment as fractions of its length.
 */
#include "ofx-plugin/plugins/zelvik/usd_lights/occlusion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <numbers>
#include <thread>

namespace zelvik::ofx_plugin {
namespace {

Point3d sub(const Point3d& a, const Point3d& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
double dot(const Point3d& a, const Point3d& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Point3d cross(const Point3d& a, const Point3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Point3d& a) {
  return std::sqrt(dot(a, a));
}

// IEEE total order on doubles, as a signed integer key.
std::int64_t total_order_key(double v) {
  // Negative doubles compare in reverse as integers, so their lower 63 bits are flipped. -0.0
  // becomes -1 while +0.0 stays 0, and a NaN lands beyond the infinities, which keeps the ordering
  // strict enough for std::nth_element.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}
bool total_less(double a, double b) {
  return total_order_key(a) < total_order_key(b);
}

double centroid(const OccluderTriangle& t, int axis) {
  const auto a = static_cast<std::size_t>(axis);
  // Dividing each coordinate before the sum keeps three values near the largest double from
  // overflowing to infinity.
  return (t.points[0][a] / 3.0 + t.points[1][a] / 3.0) + t.points[2][a] / 3.0;
}

// Solves for the barycentric u and v and the position t with the Möller-Trumbore method. `dir` is
// not normalised: t is 0 at the origin and 1 at the segment's far end. The sign of `det` is not
// tested, so both faces block.
bool hits_triangle(const OccluderTriangle& tri, const Point3d& origin, const Point3d& dir,
                   double epsilon) {
  const Point3d& a = tri.points[0];
  const Point3d e1 = sub(tri.points[1], a);
  const Point3d e2 = sub(tri.points[2], a);
  const Point3d p = cross(dir, e2);
  const double det = dot(e1, p);
  // The limit grows with the edge and direction lengths, so the test does not depend on the
  // scene's scale. Written as a negated comparison, it also rejects NaN.
  if (!(std::fabs(det) > norm(p) * norm(e1) * 1e-12)) return false;  // parallel or degenerate
  const Point3d s = sub(origin, a);
  const double u = dot(s, p) / det;
  // The small slack lets a segment through an edge shared by two triangles hit at least one of
  // them despite rounding.
  if (!(u >= -1e-12 && u <= 1.0 + 1e-12)) return false;
  const Point3d q = cross(s, e1);
  const double v = dot(dir, q) / det;
  if (!(v >= -1e-12 && u + v <= 1.0 + 1e-12)) return false;
  const double t = dot(e2, q) / det;
  return epsilon < t && t < 1.0 - epsilon;
}

bool box_crossed(const OccluderBounds& b, const Point3d& origin, const Point3d& dir,
                 double epsilon) {
  // Narrows the allowed range of t axis by axis. With origin 0, direction 8 and a box from 2 to 4,
  // this axis leaves t in [0.25, 0.5]; the box is missed once the range is empty. Equality passes,
  // so a flat box around an axis-aligned triangle can still be crossed.
  double lo = epsilon, hi = 1.0 - epsilon;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (dir[axis] != 0.0) {
      const double ta = (b.min[axis] - origin[axis]) / dir[axis];
      const double tb = (b.max[axis] - origin[axis]) / dir[axis];
      lo = std::max(lo, std::min(ta, tb));
      hi = std::min(hi, std::max(ta, tb));
      if (!(lo <= hi)) return false;
    } else if (!(origin[axis] >= b.min[axis] && origin[axis] <= b.max[axis])) {
      // With no movement along this axis there is nothing to divide by: the segment stays inside
      // the slab or misses the box.
      return false;
    }
  }
  return true;
}

}  // namespace

// Reorders `tris` in place, so `offset` must be the span's real position in the full list or the
// leaves would point at other triangles. An empty span gives an empty leaf.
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
    const double extent =
        bounds.max[static_cast<std::size_t>(a)] - bounds.min[static_cast<std::size_t>(a)];
    if (!total_less(extent, widest)) {  // ties go to the later axis
      widest = extent;
      axis = a;
    }
  }
  // Splitting by count rather than position makes both halves non-empty even when all centroids
  // coincide. Nine triangles become four and five.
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

namespace {

// The same hierarchy as build_occluder_bvh, built over compact records of each triangle's
// bounds and centroid keys computed once: selecting contiguous records on integer keys instead
// of moving whole triangles and recomputing centroids is what makes large scenes cheap.
// Halves smaller than this are not worth a thread.
constexpr std::size_t kParallelBuildMinimum = 1 << 15;

// Levels of the hierarchy that split their work over threads: up to eight builders.
int parallel_build_levels() {
  const unsigned cores = std::thread::hardware_concurrency();
  // Each level doubles the builders while the cores cover them: 6 cores give 2 levels, 8 or more
  // give 3. An unknown core count is reported as 0 and gives 0 levels, a single-threaded build.
  int levels = 0;
  while (levels < 3 && (2u << levels) <= cores) ++levels;
  return levels;
}

struct BuildItem {
  OccluderBounds box;
  std::int64_t key[3];
  std::uint32_t index;
};

// Builds over index ranges of `items`, reordering them in place. Sibling calls touch disjoint
// ranges, and the object must outlive the whole recursion because the tasks capture `this`.
struct IndexedBuild {
  std::vector<BuildItem> items;

  // `spread` levels below this one still hand their second child to another thread.
  std::unique_ptr<OccluderNode> build(std::size_t begin, std::size_t end, int spread) {
    auto node = std::make_unique<OccluderNode>();
    OccluderBounds bounds{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    for (std::size_t k = begin; k < end; ++k) {
      const OccluderBounds& b = items[k].box;
      for (std::size_t a = 0; a < 3; ++a) {
        bounds.min[a] = std::min(bounds.min[a], b.min[a]);
        bounds.max[a] = std::max(bounds.max[a], b.max[a]);
      }
    }
    node->bounds = bounds;
    node->start = begin;
    node->end = end;
    const std::size_t n = end - begin;
    if (n <= kOccluderLeafSize) return node;
    std::size_t axis = 0;
    double widest = bounds.max[0] - bounds.min[0];
    for (std::size_t a = 1; a < 3; ++a) {
      const double extent = bounds.max[a] - bounds.min[a];
      if (!total_less(extent, widest)) {
        widest = extent;
        axis = a;
      }
    }
    const std::size_t m = n / 2;
    const auto first = items.begin() + static_cast<std::ptrdiff_t>(begin);
    std::nth_element(
        first, first + static_cast<std::ptrdiff_t>(m), first + static_cast<std::ptrdiff_t>(n),
        [axis](const BuildItem& l, const BuildItem& r) { return l.key[axis] < r.key[axis]; });
    if (spread > 0 && n >= kParallelBuildMinimum) {
      // The halves share nothing but read-only state, so each may be built on its own thread;
      // the result is the same as built in order.
      auto second = std::async(std::launch::async, [this, begin, m, end, spread] {
        return build(begin + m, end, spread - 1);
      });
      node->first = build(begin, begin + m, spread - 1);
      // Waits for the other half, so no task still works on `items` once the node is returned.
      node->second = second.get();
    } else {
      node->first = build(begin, begin + m, 0);
      node->second = build(begin + m, end, 0);
    }
    return node;
  }
};

}  // namespace

OccluderScene build_occluder_scene(std::vector<OccluderTriangle> triangles) {
  OccluderScene scene;
  if (triangles.empty()) return scene;
  // BuildItem stores a 32-bit index, so a longer list is built directly on the triangles instead.
  if (triangles.size() > std::numeric_limits<std::uint32_t>::max()) {
    scene.triangles = std::move(triangles);
    scene.root = build_occluder_bvh(scene.triangles, 0);
    return scene;
  }
  const std::size_t n = triangles.size();
  IndexedBuild b;
  b.items.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const OccluderTriangle& t = triangles[i];
    BuildItem& item = b.items[i];
    // Folded from infinity like the node bounds, so a NaN coordinate is skipped the same way.
    item.box = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    for (std::size_t a = 0; a < 3; ++a) {
      for (const auto& p : t.points) {
        item.box.min[a] = std::min(item.box.min[a], p[a]);
        item.box.max[a] = std::max(item.box.max[a], p[a]);
      }
      item.key[a] = total_order_key(centroid(t, static_cast<int>(a)));
    }
    item.index = static_cast<std::uint32_t>(i);
  }
  scene.root = b.build(0, n, parallel_build_levels());
  scene.triangles.resize(n);
  // Leaf ranges refer to positions in the reordered items, so the triangles are copied into that
  // same order.
  for (std::size_t k = 0; k < n; ++k) scene.triangles[k] = triangles[b.items[k].index];
  return scene;
}

// Looks for any hit, not the nearest one, so the walk stops at the first blocking triangle.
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
    // A segment of zero or non-finite length, or a scene without a root, counts as unblocked, so
    // such cases leave the light visible.
    if (len2 == 0.0 || !std::isfinite(std::sqrt(len2)) || !scene.root) return false;
    return occluder_bvh_blocks_segment(*scene.root, scene.triangles, camera, d, kSegmentEpsilon);
  };
  // A NaN radius also takes this single-segment path, where the result is exactly 0 or 1.
  if (!(radius > 0.0) || samples < 2) return blocked(sub(light, camera)) ? 0.0f : 1.0f;

  const Point3d towards = sub(camera, light);
  const double length = norm(towards);
  if (dot(towards, towards) == 0.0) return 1.0f;
  const Point3d n{towards[0] / length, towards[1] / length, towards[2] / length};
  // The helper axis must not be nearly parallel to `n`: for n = (0, 0, 1) a cross product with Z
  // would be zero, and normalising it would divide by zero.
  const Point3d h = std::fabs(n[2]) < 0.9 ? Point3d{0, 0, 1} : Point3d{0, 1, 0};
  Point3d u = cross(n, h);
  const double ul = norm(u);
  u = {u[0] / ul, u[1] / ul, u[2] / ul};
  const Point3d v = cross(n, u);
  int visible = 0;
  for (int i = 0; i < samples; ++i) {
    // The square root gives each sample an equal share of the disc's area instead of crowding the
    // centre. With 128 samples the first lies at 0.0625 of the radius and the last at about 0.998.
    const double rho = std::sqrt((i + 0.5) / samples) * radius;
    // Each sample turns about 137.5 degrees further than the one before, which spreads the points
    // in a spiral without spokes. Nothing is random, so equal inputs give equal results.
    const double theta = i * std::numbers::pi * 0.7639320225002102;
    const double cu = std::cos(theta), sv = std::sin(theta);
    const Point3d s{light[0] + rho * (cu * u[0] + sv * v[0]),
                    light[1] + rho * (cu * u[1] + sv * v[1]),
                    light[2] + rho * (cu * u[2] + sv * v[2])};
    if (!blocked(sub(s, camera))) ++visible;
  }
  return static_cast<float>(visible) / static_cast<float>(samples);
}

}  // namespace zelvik::ofx_plugin

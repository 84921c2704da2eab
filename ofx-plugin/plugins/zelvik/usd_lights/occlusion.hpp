#pragma once
// Geometric occlusion: occluder triangles in a bounding-volume hierarchy, and the fraction of
// straight segments from the camera to a light (or to points of a disc around it) that no
// triangle blocks.

#include "usd/occluder.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zelvik::ofx_plugin {

using usd::scene::OccluderTriangle;
using Point3d = std::array<double, 3>;

struct OccluderBounds {
  Point3d min{};
  Point3d max{};
};

struct OccluderNode {
  OccluderBounds bounds;
  // A leaf holds the triangles [start, end); an inner node its two children.
  std::size_t start = 0;
  std::size_t end = 0;
  std::unique_ptr<OccluderNode> first;
  std::unique_ptr<OccluderNode> second;
  bool leaf() const { return first == nullptr; }
};

struct OccluderScene {
  std::vector<OccluderTriangle> triangles;  // reordered so that every leaf's range is contiguous
  std::unique_ptr<OccluderNode> root;       // none without triangles
};

inline constexpr std::size_t kOccluderLeafSize = 8;
inline constexpr double kSegmentEpsilon = 1e-8;

OccluderScene build_occluder_scene(std::vector<OccluderTriangle> triangles);

// `triangles` is the sub-list the node covers; `offset` its first index in the whole list.
std::unique_ptr<OccluderNode> build_occluder_bvh(std::span<OccluderTriangle> triangles,
                                                 std::size_t offset);

// True when origin + t * direction, t in (epsilon, 1 - epsilon), hits a triangle under `node`.
bool occluder_bvh_blocks_segment(const OccluderNode& node,
                                 const std::vector<OccluderTriangle>& triangles,
                                 const Point3d& origin, const Point3d& direction, double epsilon);

// Visible fraction of the light at `light` seen from `camera` (metres): one segment, or
// `samples` segments to a disc of `radius` facing the camera.
float geometric_visibility(const OccluderScene& scene, const Point3d& camera, const Point3d& light,
                           int samples, double radius);

}  // namespace zelvik::ofx_plugin

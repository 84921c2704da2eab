#pragma once
// Occluder meshes of a stage as one flat list of world-space triangles in metres.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "usd/scene_error.hpp"
#include "usd/scene_query.hpp"
#include "usd/scene_reader.hpp"

namespace zelvik::usd::scene {

using Point3 = std::array<double, 3>;

struct OccluderTriangle {
  std::array<Point3, 3> points{};
  bool operator==(const OccluderTriangle&) const = default;
};

// Meshes whose nearest "zelvik:occluder" opinion is true, or untagged ones when
// `untagged_occluders`.
SceneQuery occluder_query(bool untagged_occluders);

// Triangles of every visible selected mesh, in record, face and ear order. Any defect in any
// mesh fails the whole read with a message naming the mesh; nothing is returned partially.
std::expected<std::vector<OccluderTriangle>, SceneError> build_occluder_mesh(
    const QueryResult& result);

// Ear clipping of one planar polygon of four or more vertices: the vertex triples of its n - 2
// triangles; no triangles for a face without area along its dominant axis; nothing when no ear
// can be found.
std::optional<std::vector<std::array<std::size_t, 3>>> triangulate_polygon(
    std::span<const Point3> vertices);
// triangulate_polygon, and for a face it cannot clip, the same on the face without the vertices
// that repeat the position of their predecessor (exported meshes often carry such quads); a
// face left with fewer than three positions has no area and no triangles.
std::optional<std::vector<std::array<std::size_t, 3>>> triangulate_face(
    std::span<const Point3> vertices);

// Every mesh with whether its placement, visibility, points, topology or occluder flag (on it or
// an ancestor) can change between time codes.
SceneQuery occluder_variance_query();
// Whether the triangles `occluders` gives can differ at another time code: a selected mesh whose
// geometry varies, or any mesh whose occluder flag does (the selection itself can change then).
// Conservatively true when `variance` is not of the same stage state or misses a field.
bool occluder_geometry_varies(const QueryResult& occluders, const QueryResult& variance);

// The occluders with the identity of the stage they came from, for caching between frames.
struct OccluderMesh {
  std::vector<OccluderTriangle> triangles;
  std::optional<double> time;
  std::uint64_t reader_id = 0;
  std::uint64_t revision = 0;
  // False when every time code of this stage state gives the same triangles.
  bool time_varying = true;
};
std::expected<OccluderMesh, SceneError> read_occluder_mesh(SceneReader& reader,
                                                           bool untagged_occluders,
                                                           std::optional<double> time);

}  // namespace zelvik::usd::scene

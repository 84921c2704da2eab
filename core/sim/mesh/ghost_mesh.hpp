#pragma once
// One ghost's adaptive triangle mesh over the sample square of the first surface. Each vertex is
// the start point of one ray and keeps, per wavelength, the traced result and its sensor data.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/sim/mesh/edge_map.hpp"
#include "core/sim/mesh/small_vector.hpp"
#include "core/sim/tracer/trace_result.hpp"

namespace zelvik::core {

// Room in place for the neighbours a vertex of the start grid or a subdivision usually has; a
// vertex with more moves its lists to the heap.
inline constexpr std::size_t kInlineNeighbours = 6;

// Sensor data of one vertex at one wavelength.
struct AccumulatorSlot {
  // live neighbour sample minus own sample
  SmallVector<std::array<float, 2>, kInlineNeighbours> sample_deltas;
  // same neighbours: sensor position differences
  SmallVector<std::array<float, 2>, kInlineNeighbours> sensor_deltas;
  SmallVector<float, kInlineNeighbours> neighbour_weights;
  bool weight_valid = false;
  float weight = 0.0f;     // incidence cosine over the sensor magnification
  float incidence = 0.0f;  // |cos| of the light's angle on the first surface, once weight_valid
  bool jacobian_valid = false;
  float jacobian_det = 0.0f;  // signed, sample square to sensor
};

struct MeshVertex {
  std::array<float, 2> sample{};
  std::vector<std::optional<TraceResultRay>> results;  // absent: untraced at that wavelength
  std::vector<AccumulatorSlot> accumulators;
};

using MeshTriangle = std::array<std::uint64_t, 3>;

// Edge keys pack two vertex indices into 32 bits each.
inline constexpr std::uint64_t kMeshVertexLimit = std::uint64_t{1} << 32;

// Raised when a mesh would need more vertices than its limit; the ghost job turns it into an
// error of the whole run rather than letting edge keys (or 32-bit indices) wrap around.
class MeshLimitError : public std::runtime_error {
 public:
  explicit MeshLimitError(const std::string& message) : std::runtime_error(message) {}
};

// A vertex the outline refinement put where the light ends on a cell's side at one sample: the
// side's edge and its end that reaches the sensor there.
struct OutlineVertex {
  std::uint64_t vertex = 0;
  EdgeKey edge = 0;
  std::uint64_t lit_end = 0;
  std::uint64_t sample = 0;
};

struct GhostMesh {
  std::vector<MeshVertex> vertices;  // only ever appended
  std::vector<MeshTriangle> triangles;
  std::vector<std::array<EdgeKey, 3>> triangle_edges;  // AB, BC, CA of the triangle alike placed
  EdgeMap edges;
  std::vector<OutlineVertex> outline_vertices;    // in the order they were made
  std::uint64_t vertex_limit = kMeshVertexLimit;  // lowered only by tests
};

// The key of the edge between vertices i and j, whichever order they come in.
EdgeKey mesh_edge_key(std::uint64_t i, std::uint64_t j);

// Appends a vertex at `sample` with no results; fails with MeshLimitError past the limit.
// The area of the triangle a, b, c of a plane (a cell's in the sample square, or its image's on
// the sensor).
inline double triangle_area(const std::array<float, 2>& a, const std::array<float, 2>& b,
                            const std::array<float, 2>& c) {
  return 0.5 * std::fabs(double(b[0] - a[0]) * double(c[1] - a[1]) -
                         double(c[0] - a[0]) * double(b[1] - a[1]));
}

std::uint64_t append_mesh_vertex(GhostMesh& mesh, std::array<float, 2> sample);

// Checks that `count` more vertices fit, before anything is allocated for them.
void reserve_mesh_vertices(GhostMesh& mesh, std::uint64_t count);

EdgeKey ensure_mesh_edge(GhostMesh& mesh, std::uint64_t i, std::uint64_t j);
void add_mesh_triangle(GhostMesh& mesh, std::uint64_t a, std::uint64_t b, std::uint64_t c);

// The midpoint vertex of an existing edge, created on first use.
std::uint64_t split_edge_midpoint(GhostMesh& mesh, EdgeKey key);

// Grows the results and accumulators of one vertex to at least n entries.
void ensure_vertex_slots(MeshVertex& vertex, std::uint64_t n);

// The broken invariants of the accessors below, kept out of their inlined bodies.
[[noreturn]] void vertex_outside_mesh(std::uint64_t index, std::uint64_t count);
[[noreturn]] void result_without_sensor_hit();
[[noreturn]] void accumulator_slot_missing();

// The vertex at an index; an index outside the list is a broken invariant. Inline, as the
// result accessors below: the mesh passes call them for every corner of every cell.
inline MeshVertex& mesh_vertex(GhostMesh& mesh, std::uint64_t index) {
  if (index >= mesh.vertices.size()) vertex_outside_mesh(index, mesh.vertices.size());
  return mesh.vertices[index];
}
inline const MeshVertex& mesh_vertex(const GhostMesh& mesh, std::uint64_t index) {
  if (index >= mesh.vertices.size()) vertex_outside_mesh(index, mesh.vertices.size());
  return mesh.vertices[index];
}

// The result at wavelength w, or null when untraced.
inline const TraceResultRay* result_at(const MeshVertex& v, std::uint64_t w) {
  if (w >= v.results.size() || !v.results[w]) return nullptr;
  return &*v.results[w];
}
inline bool traced_at(const MeshVertex& v, std::uint64_t w) {
  return result_at(v, w) != nullptr;
}
inline bool alive_at(const MeshVertex& v, std::uint64_t w) {
  const TraceResultRay* r = result_at(v, w);
  return r != nullptr && !r->terminated;
}
inline bool terminated_at(const MeshVertex& v, std::uint64_t w) {
  const TraceResultRay* r = result_at(v, w);
  return r != nullptr && r->terminated;
}

// The position of the result's sensor hit; an alive result without one is a broken invariant.
inline std::array<float, 2> sensor_position(const TraceResultRay& result) {
  for (const TraceEvent& e : result.events) {
    if (const auto* s = std::get_if<SensorEvent>(&e)) return s->position;
  }
  result_without_sensor_hit();
}

// A triangle's corners and where each meets the sensor at one wavelength.
struct LiveTriangle {
  const MeshVertex* corner[3];
  std::array<float, 2> sensor[3];
};

// Fills `out` with triangle t's corners and their sensor positions at w when all three reach the
// sensor there (alive), and says whether they do.
inline bool live_triangle_at(const GhostMesh& mesh, const MeshTriangle& t, std::uint64_t w,
                             LiveTriangle& out) {
  for (int i = 0; i < 3; ++i) {
    out.corner[i] = &mesh_vertex(mesh, t[i]);
    if (!alive_at(*out.corner[i], w)) return false;
    out.sensor[i] = sensor_position(*result_at(*out.corner[i], w));
  }
  return true;
}

// Whether any vertex reaches the sensor at any wavelength.
bool mesh_reaches_sensor(const GhostMesh& mesh);

// Slot w of a vertex whose slots were ensured.
inline AccumulatorSlot& accumulator_slot(MeshVertex& v, std::uint64_t w) {
  if (w >= v.accumulators.size()) accumulator_slot_missing();
  return v.accumulators[w];
}
inline const AccumulatorSlot& accumulator_slot(const MeshVertex& v, std::uint64_t w) {
  if (w >= v.accumulators.size()) accumulator_slot_missing();
  return v.accumulators[w];
}

}  // namespace zelvik::core

/*
 * Turns the traced sensor positions of a mesh's vertices into light weights: how strongly the map
 * concentrates light round a vertex, times the cosine at which light meets the first surface. The
 * results live in one accumulator slot per vertex and wavelength. Accumulation clears a slot and
 * collects neighbour differences, the geometry pass fits a determinant and a first weight from
 * them, and the cell pass can replace that weight by a ratio of areas. Neighbour weights are
 * copied last, since they take the weights as they stand. The peak light is computed from the
 * trace results alone and leaves the mesh unchanged.
 */
#include "core/sim/mesh/sensor_weights.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <variant>
#include <vector>

#include "core/sim/fatal.hpp"
#include "core/sim/tracer/evaluation.hpp"

namespace zelvik::core {

// The curved shapes give the direction from the centre or axis to p, the others the z axis. Which
// way it points along the light is not settled here, so the caller takes the absolute cosine.
std::optional<Vec3> first_surface_normal(const LensFaceSurface& face, Vec3 p) {
  const Vec3 c{face.offset_x_mm, face.offset_y_mm, face.z_mm + face.radius_mm};
  switch (face.shape) {
    case SurfaceShape::Spherical: {
      const Vec3 d = p - c;
      return d / length(d);
    }
    case SurfaceShape::Cylindrical: {
      // Degrees to radians. The axis lies in the xy plane: 0 degrees gives (0, 1, 0) and 90
      // degrees gives (1, 0, 0).
      const float phi = face.axis_deg * 0.017453292f;
      const Vec3 axis{std::sin(phi), std::cos(phi), 0.0f};
      const Vec3 v = p - c;
      // Taking away the part along the axis leaves the radial direction. On the axis itself
      // nothing is left, so there is no normal to return.
      const Vec3 n = v - dot(v, axis) * axis;
      const float n2 = dot(n, n);
      if (n2 <= 1e-12f) return std::nullopt;
      return n / std::sqrt(n2);
    }
    case SurfaceShape::Flat:
    case SurfaceShape::Barrel:
      break;
  }
  return Vec3{0.0f, 0.0f, 1.0f};
}

namespace {

// An empty subset keeps all vertices. In a non-empty one an index past its end is not kept, so the
// subset may be shorter than the vertex list.
bool kept(VertexSubset only, std::uint64_t v) {
  return only.empty() || (v < only.size() && only[v] != 0);
}

}  // namespace

// Rebuilds the neighbour differences at w from the current trace, so it has to run again after
// vertices move or are added. Slots outside the subset keep their old contents.
void sensor_mesh_accumulate(GhostMesh& mesh, std::uint64_t w, VertexSubset only) {
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    if (!kept(only, i)) continue;
    MeshVertex& v = mesh.vertices[i];
    // A vertex that does not reach the sensor at w and has no slot there has nothing to clear:
    // the boundary vertices of the other samples get no slots for this one.
    if (alive_at(v, w)) {
      ensure_vertex_slots(v, w + 1);
    } else if (v.accumulators.size() <= w) {
      continue;
    }
    AccumulatorSlot& slot = accumulator_slot(v, w);
    slot.sample_deltas.clear();
    slot.sensor_deltas.clear();
    slot.neighbour_weights.clear();
    // Both flags are dropped here because the geometry pass can skip a vertex, which must not go
    // on showing its earlier values.
    slot.weight_valid = false;
    slot.jacobian_valid = false;
  }
  for (const MeshEdge& edge : mesh.edges) {
    if (edge.dead) continue;
    const bool keep_a = kept(only, edge.a);
    const bool keep_b = kept(only, edge.b);
    if (!keep_a && !keep_b) continue;
    MeshVertex& a = mesh_vertex(mesh, edge.a);
    MeshVertex& b = mesh_vertex(mesh, edge.b);
    if (!alive_at(a, w) || !alive_at(b, w)) continue;
    const auto sa = sensor_position(*result_at(a, w));
    const auto sb = sensor_position(*result_at(b, w));
    // Only a kept end is written: the other's slot was not cleared above, so adding to it would
    // count this edge twice. Each end stores the step from itself to its neighbour, hence the
    // opposite signs.
    if (keep_a) {
      AccumulatorSlot& slot_a = accumulator_slot(a, w);
      slot_a.sample_deltas.push_back({b.sample[0] - a.sample[0], b.sample[1] - a.sample[1]});
      slot_a.sensor_deltas.push_back({sb[0] - sa[0], sb[1] - sa[1]});
    }
    if (keep_b) {
      AccumulatorSlot& slot_b = accumulator_slot(b, w);
      slot_b.sample_deltas.push_back({a.sample[0] - b.sample[0], a.sample[1] - b.sample[1]});
      slot_b.sensor_deltas.push_back({sa[0] - sb[0], sa[1] - sb[1]});
    }
  }
}

namespace {

// The cosine between the light's direction and the first surface's normal at a vertex's sample
// point; none where the sample misses the first surface or its normal is undefined there.
std::optional<double> sample_incidence(const GhostTraceContext& context,
                                       const std::array<float, 2>& sample) {
  if (context.surfaces.empty()) fatal("Invariant violation: the surface list must not be empty");
  // The point lookup also rejects a stop or a barrel as the first surface.
  const TracerSurface& first = context.surfaces.front();
  const auto point = sample_first_surface_point(first, sample[0], sample[1]);
  if (!point) return std::nullopt;
  const auto normal = first_surface_normal(std::get<LensFaceSurface>(first), *point);
  if (!normal) return std::nullopt;
  const Vec3 to_light = context.light_position - *point;
  // The absolute value makes the cosine independent of which way the normal points.
  return std::fabs(dot(*normal, to_light / length(to_light)));
}

}  // namespace

// Fits the linear map from sample to sensor differences by least squares and takes its
// determinant, the signed area ratio. Accumulation for the same w must come first, or there are no
// differences to fit.
void sensor_mesh_geometry(std::span<MeshVertex> vertices, const GhostTraceContext& context,
                          std::uint64_t w, VertexSubset only) {
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if (!kept(only, i)) continue;
    MeshVertex& v = vertices[i];
    if (!alive_at(v, w)) continue;
    ensure_vertex_slots(v, w + 1);
    AccumulatorSlot& slot = accumulator_slot(v, w);
    if (slot.sample_deltas.size() != slot.sensor_deltas.size()) fatal("Invalid geometry");
    // One difference cannot fix a map of the plane; the flags stay as accumulation left them.
    if (slot.sample_deltas.size() < 2) continue;

    float suu = 0.0f, svv = 0.0f, suv = 0.0f;
    float sux = 0.0f, suy = 0.0f, svx = 0.0f, svy = 0.0f;
    for (std::size_t i = 0; i < slot.sample_deltas.size(); ++i) {
      const float du = slot.sample_deltas[i][0];
      const float dv = slot.sample_deltas[i][1];
      const float dx = slot.sensor_deltas[i][0];
      const float dy = slot.sensor_deltas[i][1];
      suu += du * du;
      svv += dv * dv;
      suv += du * dv;
      sux += du * dx;
      suy += du * dy;
      svx += dv * dx;
      svy += dv * dy;
    }
    // Zero when the sample differences all lie on one line. The determinant then stays invalid,
    // but the weight is still set, with a magnification of 0.
    const float det_s = suu * svv - suv * suv;
    float magnification = 0.0f;
    if (det_s != 0.0f) {
      // The fitted map's determinant is the cross sums' over the sample sums'. Differences (1, 0)
      // to (2, 0) and (0, 1) to (0, 3) give 2 * 3 / 1 = 6, so the magnification is 1/6.
      const float det = (sux * svy - suy * svx) / det_s;
      slot.jacobian_valid = true;
      slot.jacobian_det = det;
      magnification = std::isnan(det) ? 0.0f : 1.0f / std::fmax(std::fabs(det), 1e-6f);
    }

    const auto incidence = sample_incidence(context, v.sample);
    if (!incidence) {
      slot.weight_valid = false;
      continue;
    }
    // Stored apart from the weight because sensor_cell_weights multiplies it by an area ratio of
    // its own.
    slot.incidence = float(*incidence);
    slot.weight = magnification * slot.incidence;
    slot.weight_valid = true;
  }
}

namespace {

// Per vertex: the sample-square area and the sensor area of the live cells round it at w
// (triangles whose corners all reach the sensor there); with `only`, of the cells with a corner
// it keeps.
void live_cell_areas(const GhostMesh& mesh, std::uint64_t w,
                     std::vector<std::array<double, 2>>& areas, VertexSubset only = {}) {
  areas.assign(mesh.vertices.size(), {0.0, 0.0});
  const auto index_of = [&](std::uint64_t corner) {
    return static_cast<std::size_t>(&mesh_vertex(mesh, corner) - mesh.vertices.data());
  };
  for (const MeshTriangle& t : mesh.triangles) {
    // Cells without a kept corner are skipped, so a vertex outside the subset may hold only part
    // of its ring; callers must not read its sums.
    if (!only.empty() && !kept(only, t[0]) && !kept(only, t[1]) && !kept(only, t[2])) continue;
    LiveTriangle live;
    if (!live_triangle_at(mesh, t, w, live)) continue;
    const auto& c = live.corner;
    const auto& s = live.sensor;
    const double source = triangle_area(c[0]->sample, c[1]->sample, c[2]->sample);
    const double image = triangle_area(s[0], s[1], s[2]);
    if (!std::isfinite(image)) continue;
    for (int i = 0; i < 3; ++i) {
      // Each corner receives the cell's full areas, not a third, which cancels in the ratio the
      // callers form.
      std::array<double, 2>& a = areas[index_of(t[i])];
      a[0] += source;
      a[1] += image;
    }
  }
}

}  // namespace

// Replaces the fitted weight, so the geometry pass must have set the incidence and the valid flag.
// A vertex with no live cell round it keeps the fitted weight.
void sensor_cell_weights(GhostMesh& mesh, std::uint64_t w, float min_image_area_mm2,
                         VertexSubset only) {
  thread_local std::vector<std::array<double, 2>> areas;
  live_cell_areas(mesh, w, areas, only);
  const double floor = std::fmax(double(min_image_area_mm2), 1e-30);
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    if (!kept(only, i)) continue;
    MeshVertex& v = mesh.vertices[i];
    if (v.accumulators.size() <= w) continue;  // no weight there
    AccumulatorSlot& slot = accumulator_slot(v, w);
    if (!slot.weight_valid || !(areas[i][0] > 0.0)) continue;
    // Incidence 0.5 with areas 0.04 and 0.002 gives 10; a floor of 0.01 limits it to 2.
    slot.weight = float(double(slot.incidence) * areas[i][0] / std::fmax(areas[i][1], floor));
  }
}

double peak_cell_light(const GhostMesh& mesh, const GhostTraceContext& context,
                       std::uint64_t wavelengths, float min_image_area_mm2) {
  thread_local std::vector<std::array<double, 2>> areas;
  // Per vertex, its incidence (the same at every wavelength): NaN until it is first needed,
  // negative where it has none.
  thread_local std::vector<double> incidences;
  incidences.assign(mesh.vertices.size(), NAN);
  const double floor = std::fmax(double(min_image_area_mm2), 1e-30);
  double peak = 0.0;
  for (std::uint64_t w = 0; w < wavelengths; ++w) {
    live_cell_areas(mesh, w, areas);
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
      if (!(areas[i][0] > 0.0)) continue;
      const MeshVertex& v = mesh.vertices[i];
      if (std::isnan(incidences[i]))
        incidences[i] = sample_incidence(context, v.sample).value_or(-1.0);
      const double incidence = incidences[i];
      if (incidence < 0.0) continue;
      // A positive area means that the vertex is a corner of a live cell at w, so its result
      // exists.
      const double light = std::fabs(double(result_at(v, w)->intensity)) * incidence * areas[i][0] /
                           std::fmax(areas[i][1], floor);
      if (std::isfinite(light)) peak = std::fmax(peak, light);
    }
  }
  return peak;
}

// Appends to lists that sensor_mesh_accumulate empties, so a second call without it would store
// the weights twice. The weights are copied, so later changes to them do not show up here.
void gather_neighbour_weights(GhostMesh& mesh, std::uint64_t w) {
  for (MeshVertex& v : mesh.vertices) ensure_vertex_slots(v, w + 1);
  for (const MeshEdge& edge : mesh.edges) {
    if (edge.dead) continue;
    MeshVertex& a = mesh_vertex(mesh, edge.a);
    MeshVertex& b = mesh_vertex(mesh, edge.b);
    if (!alive_at(a, w) || !alive_at(b, w)) continue;
    AccumulatorSlot& slot_a = accumulator_slot(a, w);
    AccumulatorSlot& slot_b = accumulator_slot(b, w);
    // Both ends are needed: a pair with one invalid weight adds nothing to either list.
    if (!slot_a.weight_valid || !slot_b.weight_valid) continue;
    slot_a.neighbour_weights.push_back(slot_b.weight);
    slot_b.neighbour_weights.push_back(slot_a.weight);
  }
}

}  // namespace zelvik::core

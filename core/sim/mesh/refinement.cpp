#include "core/sim/mesh/refinement.hpp"

#include <cmath>
#include <optional>

#include "core/sim/mesh/iris_clip.hpp"
#include "core/sim/mesh/mesh_subdivision.hpp"
#include "core/sim/mesh/sensor_weights.hpp"
#include "core/sim/mesh/vertex_tracing.hpp"

namespace zelvik::core {

namespace {

constexpr float kTiny = 1.1920929e-7f;  // 2^-23

float norm2(float x, float y) {
  return std::sqrt(x * x + y * y);
}

// Mean of |sensor delta| / |sample delta| over the usable neighbour pairs of one end at w.
std::optional<float> mean_stretch(const MeshVertex& v, std::uint64_t w) {
  if (w >= v.accumulators.size()) return std::nullopt;
  const AccumulatorSlot& slot = v.accumulators[w];
  const std::size_t pairs = std::min(slot.sample_deltas.size(), slot.sensor_deltas.size());
  float sum = 0.0f;
  std::size_t count = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const float sample = norm2(slot.sample_deltas[i][0], slot.sample_deltas[i][1]);
    if (!(sample > kTiny)) continue;
    sum += norm2(slot.sensor_deltas[i][0], slot.sensor_deltas[i][1]) / sample;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<float>(count);
}

// The relative change between two values, against the larger magnitude (a NaN one left out).
float relative_change(float a, float b) {
  const float m = std::fmax(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) / std::fmax(m, 1e-8f);
}

bool clipped(const GhostTraceContext& context, const TraceResultRay& result) {
  return ray_clipped_by_iris(context.iris, result.events);
}

}  // namespace

EdgeVerdict edge_verdict(const GhostMesh& mesh, const MeshEdge& edge,
                         const GhostTraceContext& context, std::uint64_t w, std::uint64_t step,
                         float detail) {
  const MeshVertex& a = mesh_vertex(mesh, edge.a);
  const MeshVertex& b = mesh_vertex(mesh, edge.b);
  const TraceResultRay* ra = result_at(a, w);
  const TraceResultRay* rb = result_at(b, w);
  if (ra == nullptr) return EdgeVerdict::Undecided;
  if (ra->terminated && rb != nullptr && rb->terminated) return EdgeVerdict::Converged;
  if (step >= 2 && clipped(context, *ra) && rb != nullptr && clipped(context, *rb)) {
    return EdgeVerdict::Converged;
  }
  if (rb == nullptr) return EdgeVerdict::Undecided;

  const bool alive_a = !ra->terminated;
  const bool alive_b = !rb->terminated;
  if (alive_a != alive_b) {
    const float length = norm2(a.sample[0] - b.sample[0], a.sample[1] - b.sample[1]);
    if (length <= kTiny) return EdgeVerdict::Converged;
    const auto stretch_a = mean_stretch(a, w);
    const auto stretch_b = mean_stretch(b, w);
    std::optional<float> stretch;
    if (stretch_a && stretch_b) {
      stretch = (*stretch_a + *stretch_b) * 0.5f;
    } else if (stretch_a) {
      stretch = stretch_a;
    } else if (stretch_b) {
      stretch = stretch_b;
    }
    if (!stretch) return EdgeVerdict::Split;
    if (length * *stretch < detail) return EdgeVerdict::Converged;
    return EdgeVerdict::Split;
  }

  const auto sa = sensor_position(*ra);
  const auto sb = sensor_position(*rb);
  const auto& view = context.visible_mm;
  if ((sa[0] < view[0] && sb[0] < view[0]) || (sa[1] < view[1] && sb[1] < view[1]) ||
      (sa[0] > view[2] && sb[0] > view[2]) || (sa[1] > view[3] && sb[1] > view[3])) {
    return EdgeVerdict::Converged;  // nothing of it can reach the frame
  }
  const float dx = sa[0] - sb[0];
  const float dy = sa[1] - sb[1];
  if (dx * dx + dy * dy < detail * detail) return EdgeVerdict::Converged;
  const AccumulatorSlot& slot_a = accumulator_slot(a, w);
  const AccumulatorSlot& slot_b = accumulator_slot(b, w);
  if (!slot_a.jacobian_valid || !slot_b.jacobian_valid) return EdgeVerdict::Split;
  const float det_a = slot_a.jacobian_det;
  const float det_b = slot_b.jacobian_det;
  if (det_a * det_b < 0.0f) return EdgeVerdict::Split;
  if (relative_change(det_a, det_b) > 0.05f) return EdgeVerdict::Split;
  const float ia = ra->intensity;
  const float ib = rb->intensity;
  if (ia * ib < 0.0f) return EdgeVerdict::Split;
  if (relative_change(ia, ib) > 0.1f) return EdgeVerdict::Split;
  return EdgeVerdict::Undecided;
}

void judge_mesh_edges(GhostMesh& mesh, const GhostTraceContext& context, std::uint64_t step,
                      float detail) {
  const std::uint64_t count = context.wavelength_count();
  for (MeshEdge& edge : mesh.edges) {
    edge.split_now = false;
    if (edge.converged || edge.dead) continue;
    const MeshVertex& a = mesh_vertex(mesh, edge.a);
    const MeshVertex& b = mesh_vertex(mesh, edge.b);
    bool all_blocked = true;
    for (std::uint64_t w = 0; w < count && all_blocked; ++w) {
      all_blocked = terminated_at(a, w) && terminated_at(b, w);
    }
    if (all_blocked) {
      edge.dead = true;
      continue;
    }
    EdgeVerdict combined = EdgeVerdict::Converged;
    for (std::uint64_t w = 0; w < count; ++w) {
      const EdgeVerdict v = edge_verdict(mesh, edge, context, w, step, detail);
      if (v == EdgeVerdict::Split) {
        combined = EdgeVerdict::Split;
        break;
      }
      if (v == EdgeVerdict::Undecided) combined = EdgeVerdict::Undecided;
    }
    if (combined == EdgeVerdict::Split) edge.split_now = true;
    if (combined == EdgeVerdict::Converged) edge.converged = true;
  }
}

void refine_ghost_mesh(GhostMesh& mesh, std::uint64_t steps, const GhostTraceContext& context,
                       bool is_lens_body, float detail) {
  const std::uint64_t count = context.wavelength_count();
  std::uint64_t step = 0;
  while (steps != 0) {
    trace_mesh_vertices(mesh.vertices, context);
    for (std::uint64_t w = 0; w < count; ++w) {
      sensor_mesh_accumulate(mesh, w);
      sensor_mesh_geometry(mesh.vertices, context, w);
    }
    judge_mesh_edges(mesh, context, step, detail);
    if (is_lens_body && step < 4) propagate_boundary_marks(mesh, count);
    ++step;
    if (!any_edge_marked(mesh)) break;
    close_edge_marks(mesh);
    subdivide_marked_triangles(mesh);
    if (step == steps) break;
  }
  trace_mesh_vertices(mesh.vertices, context);
}

}  // namespace zelvik::core

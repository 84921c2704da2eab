/*
 * Chooses which edges of a triangle mesh over the sample square to split, and repeats splitting
 * and tracing until the mesh is fine enough. Three drivers share the edge flags split_now,
 * converged and dead: one judges edges by how the map to the sensor behaves, one by the length and
 * light of their image, one by how densely a cell's light lands. Each sets marks, has the marked
 * triangles subdivided and traces again, because the next round reads the new vertices' results.
 * The judging driver also needs the accumulator slots filled between tracing and judging. The
 * other two read trace results at once, so their mesh must arrive traced.
 */
#include "core/sim/mesh/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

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
  // An end without a slot at w gives no estimate instead of an index past the end.
  if (w >= v.accumulators.size()) return std::nullopt;
  const AccumulatorSlot& slot = v.accumulators[w];
  const std::size_t pairs = std::min(slot.sample_deltas.size(), slot.sensor_deltas.size());
  float sum = 0.0f;
  std::size_t count = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const float sample = norm2(slot.sample_deltas[i][0], slot.sample_deltas[i][1]);
    // A near-zero sample length would blow up the quotient; the negated test also drops a NaN
    // length.
    if (!(sample > kTiny)) continue;
    sum += norm2(slot.sensor_deltas[i][0], slot.sensor_deltas[i][1]) / sample;
    ++count;
  }
  // No usable pair is kept apart from a stretch of zero: the caller splits on the first and
  // converges on the second.
  if (count == 0) return std::nullopt;
  return sum / static_cast<float>(count);
}

// The relative change between two values, against the larger magnitude (a NaN one left out).
float relative_change(float a, float b) {
  // The floor of 1e-8 makes two zeros compare as unchanged instead of 0/0. With 2.0 and 1.88 the
  // result is 0.12 / 2.0 = 0.06.
  const float m = std::fmax(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) / std::fmax(m, 1e-8f);
}

bool clipped(const GhostTraceContext& context, const TraceResultRay& result) {
  return ray_clipped_by_iris(context.iris, result.events);
}

}  // namespace

// The first test that applies decides, so their order matters: blocked and clipped ends are
// settled before sensor positions are compared, and the image's length before its smoothness.
// Converged takes the edge out of later judging, while Undecided leaves it open for the next step.
EdgeVerdict edge_verdict(const GhostMesh& mesh, const MeshEdge& edge,
                         const GhostTraceContext& context, std::uint64_t w, std::uint64_t step,
                         float detail) {
  const MeshVertex& a = mesh_vertex(mesh, edge.a);
  const MeshVertex& b = mesh_vertex(mesh, edge.b);
  const TraceResultRay* ra = result_at(a, w);
  const TraceResultRay* rb = result_at(b, w);
  if (ra == nullptr) return EdgeVerdict::Undecided;
  if (ra->terminated && rb != nullptr && rb->terminated) return EdgeVerdict::Converged;
  // Two clipped ends do not prove that the rays between them are clipped, since a coarse edge can
  // span the opening. The test therefore counts only from the third step, step being 0 in the
  // first.
  if (step >= 2 && clipped(context, *ra) && rb != nullptr && clipped(context, *rb)) {
    return EdgeVerdict::Converged;
  }
  // Both results exist from here on; the tests above had to check rb themselves.
  if (rb == nullptr) return EdgeVerdict::Undecided;

  const bool alive_a = !ra->terminated;
  const bool alive_b = !rb->terminated;
  // With one end blocked there are not two sensor positions to measure between, so the image
  // length is estimated as sample length times mean stretch. A length of 0.1 with stretches 2 and
  // 4 gives 0.1 * 3 = 0.3, which converges for a detail of 0.5 and splits for 0.2.
  if (alive_a != alive_b) {
    const float length = norm2(a.sample[0] - b.sample[0], a.sample[1] - b.sample[1]);
    if (length <= kTiny) return EdgeVerdict::Converged;
    const auto stretch_a = mean_stretch(a, w);
    const auto stretch_b = mean_stretch(b, w);
    std::optional<float> stretch;
    // sensor_mesh_accumulate records pairs only for edges with both ends alive, so one end may
    // have no mean; the other's then stands alone.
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
  // The view holds the low x, low y, high x and high y in that order. Both ends must be beyond the
  // same side: an edge from left of the view to above it may still cross a corner.
  const auto& view = context.visible_mm;
  if ((sa[0] < view[0] && sb[0] < view[0]) || (sa[1] < view[1] && sb[1] < view[1]) ||
      (sa[0] > view[2] && sb[0] > view[2]) || (sa[1] > view[3] && sb[1] > view[3])) {
    return EdgeVerdict::Converged;  // nothing of it can reach the frame
  }
  const float dx = sa[0] - sb[0];
  const float dy = sa[1] - sb[1];
  if (dx * dx + dy * dy < detail * detail) return EdgeVerdict::Converged;
  // These slots must have been filled for w by sensor_mesh_accumulate and sensor_mesh_geometry
  // since the last trace.
  const AccumulatorSlot& slot_a = accumulator_slot(a, w);
  const AccumulatorSlot& slot_b = accumulator_slot(b, w);
  // Without a valid determinant at both ends nothing shows that the map is smooth here, so the
  // edge is split.
  if (!slot_a.jacobian_valid || !slot_b.jacobian_valid) return EdgeVerdict::Split;
  const float det_a = slot_a.jacobian_det;
  const float det_b = slot_b.jacobian_det;
  // A change of sign means that the map turns its orientation over between the ends, so a fold
  // lies across the edge.
  if (det_a * det_b < 0.0f) return EdgeVerdict::Split;
  if (relative_change(det_a, det_b) > 0.05f) return EdgeVerdict::Split;
  const float ia = ra->intensity;
  const float ib = rb->intensity;
  if (ia * ib < 0.0f) return EdgeVerdict::Split;
  if (relative_change(ia, ib) > 0.1f) return EdgeVerdict::Split;
  // The image is longer than the detail but varies little between the ends. The edge is neither
  // marked nor closed, so a later step can still split it once its neighbourhood is finer.
  return EdgeVerdict::Undecided;
}

// Combines the verdicts of the wavelengths: one Split is enough to mark the edge, while Converged
// needs agreement at all of them. It reads the slots of the current trace, so those must be up to
// date.
void judge_mesh_edges(GhostMesh& mesh, const GhostTraceContext& context, std::uint64_t step,
                      float detail) {
  const std::uint64_t count = context.wavelength_count();
  for (MeshEdge& edge : mesh.edges) {
    // Cleared before the skip below, so that a converged or dead edge does not carry a mark over
    // from the step before.
    edge.split_now = false;
    if (edge.converged || edge.dead) continue;
    const MeshVertex& a = mesh_vertex(mesh, edge.a);
    const MeshVertex& b = mesh_vertex(mesh, edge.b);
    bool all_blocked = true;
    for (std::uint64_t w = 0; w < count && all_blocked; ++w) {
      all_blocked = terminated_at(a, w) && terminated_at(b, w);
    }
    if (all_blocked) {
      // Dead edges are left out of later judging and of the neighbour sums. marked_for_split does
      // not look at this flag, so a mark set later by propagation or closing still splits them.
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
      // Nothing sets the value back to Converged, so one undecided wavelength keeps the edge open
      // unless a later one asks for a split.
      if (v == EdgeVerdict::Undecided) combined = EdgeVerdict::Undecided;
    }
    if (combined == EdgeVerdict::Split) edge.split_now = true;
    if (combined == EdgeVerdict::Converged) edge.converged = true;
  }
}

// Each step traces, fills the slots, judges, marks and subdivides, in that order, since each stage
// reads what the one before wrote. With steps at 3 there are at most three subdivisions; with 0
// the mesh is only traced.
void refine_ghost_mesh(GhostMesh& mesh, std::uint64_t steps, const GhostTraceContext& context,
                       bool is_lens_body, float detail) {
  const std::uint64_t count = context.wavelength_count();
  std::uint64_t step = 0;
  while (steps != 0) {
    trace_mesh_vertices(mesh.vertices, context);
    for (std::uint64_t w = 0; w < count; ++w) {
      // Accumulation clears the slots and gathers neighbour differences; the geometry pass then
      // fits the determinants that the verdicts compare.
      sensor_mesh_accumulate(mesh, w);
      sensor_mesh_geometry(mesh.vertices, context, w);
    }
    judge_mesh_edges(mesh, context, step, detail);
    // Has to follow the judging, which resets the marks. It applies to steps 0 to 3 only.
    if (is_lens_body && step < 4) propagate_boundary_marks(mesh, count);
    ++step;
    if (!any_edge_marked(mesh)) break;
    close_edge_marks(mesh);
    subdivide_marked_triangles(mesh);
    if (step == steps) break;
  }
  // Leaving at the step limit comes straight after a subdivision, whose new vertices have no
  // results yet.
  trace_mesh_vertices(mesh.vertices, context);
}

namespace {

// Whether every point lies beyond the same side of the view: the triangle or edge they span
// cannot reach it.
template <std::size_t N>
bool beyond_view(const std::array<float, 4>& view, const std::array<float, 2> (&points)[N]) {
  // Sides 0 and 1 are the low x and low y limits, 2 and 3 the high ones. A NaN coordinate fails
  // each comparison, so such a shape is not taken to be beyond the view.
  for (int side = 0; side < 4; ++side) {
    const int axis = side % 2;
    bool beyond = true;
    for (std::size_t i = 0; i < N && beyond; ++i) {
      beyond = side < 2 ? points[i][axis] < view[side] : points[i][axis] > view[side];
    }
    if (beyond) return true;
  }
  return false;
}

// Per vertex at w, its light per area on the sensor: its throughput times its live cells' sample
// area over their image area, negative where it has none; and the light per area of the cells
// seen at w (their throughput times sample area over their image area, all of them added up).
double seen_light_per_area(const GhostMesh& mesh, std::uint64_t w, const std::array<float, 4>& view,
                           std::vector<double>& light) {
  thread_local std::vector<std::array<double, 2>> areas;
  areas.assign(mesh.vertices.size(), {0.0, 0.0});
  double seen_light = 0.0, seen_image = 0.0;
  for (const MeshTriangle& t : mesh.triangles) {
    LiveTriangle live;
    if (!live_triangle_at(mesh, t, w, live)) continue;
    const auto& c = live.corner;
    const double source = triangle_area(c[0]->sample, c[1]->sample, c[2]->sample);
    const double image = triangle_area(live.sensor[0], live.sensor[1], live.sensor[2]);
    if (!std::isfinite(image)) continue;
    for (int i = 0; i < 3; ++i) {
      // Added before the view test, so a vertex at the frame's border is judged by its whole ring
      // of live cells, not only the seen ones.
      areas[t[i]][0] += source;
      areas[t[i]][1] += image;
    }
    if (beyond_view(view, live.sensor)) continue;
    double throughput = 0.0;
    for (int i = 0; i < 3; ++i) throughput += std::fabs(double(result_at(*c[i], w)->intensity));
    // The cell's throughput is the mean of its corners: 0.3, 0.6 and 0.9 over a sample area of 2
    // add 0.6 * 2 = 1.2.
    seen_light += throughput / 3.0 * source;
    seen_image += image;
  }
  light.assign(mesh.vertices.size(), -1.0);
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    if (!(areas[i][0] > 0.0) || !(areas[i][1] > 0.0)) continue;
    const double l =
        std::fabs(double(result_at(mesh.vertices[i], w)->intensity)) * areas[i][0] / areas[i][1];
    if (std::isfinite(l)) light[i] = l;
  }
  // With no seen cell the mean is infinite, so for a non-negative share the caller's brightness
  // test fails and no edge is marked as uneven.
  return seen_image > 0.0 ? seen_light / seen_image : INFINITY;
}

}  // namespace

void refine_long_seen_edges(GhostMesh& mesh, const GhostTraceContext& context, float longest_mm,
                            std::uint64_t passes, std::uint64_t max_triangles,
                            const UnevenSeenEdges& uneven) {
  // The negated comparison also turns away NaN. Nothing is traced on this path, so the vertices
  // must already be traced on entry.
  if (!(longest_mm > 0.0f) || !std::isfinite(longest_mm)) return;
  const std::uint64_t count = context.wavelength_count();
  const auto& view = context.visible_mm;
  const float longest2 = longest_mm * longest_mm;
  // Uneven light is judged only for image lengths between the two limits, so the lower one has to
  // be below longest_mm.
  const bool judge_uneven = uneven.min_image_edge_mm > 0.0f &&
                            uneven.min_image_edge_mm < longest_mm && uneven.light_change > 0.0f;
  const float uneven2 = uneven.min_image_edge_mm * uneven.min_image_edge_mm;
  thread_local std::vector<double> light;
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    // Cleared once per pass and not per wavelength: a mark made at one wavelength has to last
    // through the others.
    for (MeshEdge& edge : mesh.edges) edge.split_now = false;
    for (std::uint64_t w = 0; w < count; ++w) {
      const double seen_mean = judge_uneven ? seen_light_per_area(mesh, w, view, light) : 0.0;
      for (MeshEdge& edge : mesh.edges) {
        if (edge.dead || edge.split_now) continue;
        const MeshVertex& a = mesh_vertex(mesh, edge.a);
        const MeshVertex& b = mesh_vertex(mesh, edge.b);
        if (!alive_at(a, w) || !alive_at(b, w)) continue;
        const std::array<float, 2> ends[2] = {sensor_position(*result_at(a, w)),
                                              sensor_position(*result_at(b, w))};
        if (beyond_view(view, ends)) continue;
        const float dx = ends[0][0] - ends[1][0];
        const float dy = ends[0][1] - ends[1][1];
        const float length2 = dx * dx + dy * dy;
        if (length2 > longest2) {
          edge.split_now = true;
        } else if (judge_uneven && length2 > uneven2) {
          const double la = light[edge.a], lb = light[edge.b];
          const double brighter = std::fmax(la, lb);
          // Vertices without light hold -1 and fail the first tests. With a share of 0.1, a mean
          // of 5 and a light change of 0.2, ends of 4 and 3 are marked: 4 reaches 0.5, and the
          // difference of 1 exceeds 0.8.
          edge.split_now = la > 0.0 && lb > 0.0 &&
                           brighter >= double(uneven.share_of_seen_light) * seen_mean &&
                           std::fabs(la - lb) > double(uneven.light_change) * brighter;
        }
      }
    }
    bool any = false;
    for (const MeshEdge& edge : mesh.edges) any = any || edge.split_now;
    if (!any) break;
    close_edge_marks(mesh);
    // Each triangle splits into at most four.
    if (mesh.triangles.size() * 4 > max_triangles) {
      // The pass is given up before anything is split, and the marks are cleared so that none stay
      // pending. With a limit of 1000, 250 triangles may still split but 251 may not.
      for (MeshEdge& edge : mesh.edges) edge.split_now = false;
      break;
    }
    subdivide_marked_triangles(mesh);
    trace_mesh_vertices(mesh.vertices, context);
  }
}

// The first pass fixes a density threshold per wavelength and later passes reuse it. Each pass
// gathers edge bits over all wavelengths before it touches the mesh, so a ghost rejected as
// sprawling is left unsplit.
void refine_dense_cells(GhostMesh& mesh, const GhostTraceContext& context,
                        const DenseCellRefinement& limits) {
  const std::uint64_t count = context.wavelength_count();
  const auto& view = context.visible_mm;
  const double floor = std::fmax(double(limits.min_image_area_mm2), 1e-30);
  const float min_edge2 = limits.min_image_edge_mm * limits.min_image_edge_mm;
  // Per triangle at one wavelength: its density, negative where it is not live or not seen.
  std::vector<double> density, image_area;
  // A wavelength that never gets a threshold keeps infinity, which no finite density reaches, so
  // it asks for no splits.
  std::vector<double> thresholds(count, INFINITY);  // per wavelength, from the first pass
  std::vector<std::uint8_t> split_edge;             // per triangle, bit e: edge e to split
  const auto source_of = [&](std::size_t t) {
    return triangle_area(mesh_vertex(mesh, mesh.triangles[t][0]).sample,
                         mesh_vertex(mesh, mesh.triangles[t][1]).sample,
                         mesh_vertex(mesh, mesh.triangles[t][2]).sample);
  };
  for (std::uint64_t pass = 0; pass < limits.passes; ++pass) {
    const std::size_t triangles = mesh.triangles.size();
    split_edge.assign(triangles, 0);
    density.assign(triangles, -1.0);
    image_area.assign(triangles, 0.0);
    bool sprawling = false;
    for (std::uint64_t w = 0; w < count; ++w) {
      double peak = 0.0, source_sum = 0.0, image_sum = 0.0;
      for (std::size_t t = 0; t < triangles; ++t) {
        // The array is shared by the wavelengths, so the previous one's density must not survive
        // for a cell that is not live at this one.
        density[t] = -1.0;
        LiveTriangle live;
        if (!live_triangle_at(mesh, mesh.triangles[t], w, live)) continue;
        const auto& c = live.corner;
        const auto& s = live.sensor;
        bool beyond = false;
        for (int side = 0; side < 4 && !beyond; ++side) {
          const int axis = side % 2;
          beyond = true;
          for (int i = 0; i < 3; ++i) {
            beyond = beyond && (side < 2 ? s[i][axis] < view[side] : s[i][axis] > view[side]);
          }
        }
        const double source = triangle_area(c[0]->sample, c[1]->sample, c[2]->sample);
        const double image = triangle_area(s[0], s[1], s[2]);
        if (!std::isfinite(image)) continue;
        // The sums take in live cells outside the view as well, so the mean is the whole ghost's;
        // the peak below comes from seen cells only.
        source_sum += source;
        image_sum += std::fmax(image, floor);
        if (beyond) continue;
        image_area[t] = image;
        // The floor bounds the density of a collapsed image: a source of 0.02 over an image of
        // 0.001 counts as 5, not 20, with a floor of 0.004.
        density[t] = source / std::fmax(image, floor);
        peak = std::fmax(peak, density[t]);
      }
      // The dense cells are judged on the mesh as the steps left it: a split focus's cells
      // hold less of the sample square each, and a threshold from their peak would sink pass
      // by pass into the disc round them.
      if (pass == 0) {
        if (!(peak > 0.0) || !(image_sum > 0.0)) continue;
        // The stricter of two limits holds: 0.25 of a peak of 40 gives 10, 3 times a mean of 2
        // gives 6, so the threshold is 10.
        const double threshold = std::fmax(double(limits.share_of_peak) * peak,
                                           double(limits.times_mean) * source_sum / image_sum);
        // The dense part's image: a compact one (a focus, a small fold) only; the dense rims and
        // caustics of the large ghosts are drawn at a reduced resolution that would not show
        // their finer cells, and the ghost's light must be in it.
        double dense_image = 0.0, dense_source = 0.0;
        for (std::size_t t = 0; t < triangles; ++t) {
          if (density[t] < threshold) continue;
          dense_image += image_area[t];
          dense_source += source_of(t);
        }
        const double view_area = double(view[2] - view[0]) * double(view[3] - view[1]);
        if (!(dense_image <= double(limits.max_image_share) * view_area)) {
          sprawling = true;
          break;
        }
        if (!(dense_source >= double(limits.min_light_share) * source_sum)) continue;
        thresholds[w] = threshold;
      }
      const double threshold = thresholds[w];
      for (std::size_t t = 0; t < triangles; ++t) {
        if (density[t] < threshold) continue;
        for (int e = 0; e < 3; ++e) {
          // Edge e runs from corner e to the next one, the order in which triangle_edges is
          // indexed below. The results exist because only live cells have a density that reaches
          // the threshold.
          const auto p = sensor_position(*result_at(mesh_vertex(mesh, mesh.triangles[t][e]), w));
          const auto q =
              sensor_position(*result_at(mesh_vertex(mesh, mesh.triangles[t][(e + 1) % 3]), w));
          const float dx = p[0] - q[0], dy = p[1] - q[1];
          if (dx * dx + dy * dy >= min_edge2) split_edge[t] |= std::uint8_t(1u << e);
        }
      }
    }
    if (sprawling) break;
    for (MeshEdge& edge : mesh.edges) edge.split_now = false;
    for (std::size_t t = 0; t < triangles; ++t) {
      for (int e = 0; e < 3; ++e) {
        if ((split_edge[t] & (1u << e)) == 0) continue;
        MeshEdge* edge = mesh.edges.find(mesh.triangle_edges[t][e]);
        edge->split_now = true;
        // marked_for_split ignores converged edges, and the earlier steps converge short ones, so
        // without this reset the mark would have no effect.
        edge->converged = false;
      }
    }
    // The cells a split reaches: those with a marked edge (their own or a neighbour's).
    std::uint64_t reached = 0;
    for (const auto& keys : mesh.triangle_edges) {
      bool any = false;
      for (const EdgeKey key : keys) any = any || mesh.edges.find(key)->split_now;
      reached += any ? 1 : 0;
    }
    // A reached cell becomes at most four, a gain of three: 100 triangles with 10 reached count as
    // up to 130.
    if (reached == 0 || triangles + 3 * reached > limits.max_triangles) {
      for (MeshEdge& edge : mesh.edges) edge.split_now = false;
      break;
    }
    subdivide_marked_triangles(mesh);
    trace_mesh_vertices(mesh.vertices, context);
  }
}

}  // namespace zelvik::core

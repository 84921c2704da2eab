#include <algorithm>
#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "core/sim/fatal.hpp"
#include "core/sim/mesh/edge_map.hpp"
#include "core/sim/mesh/iris_clip.hpp"
#include "core/sim/mesh/refinement.hpp"
#include "core/sim/mesh/vertex_tracing.hpp"

namespace zelvik::core {

namespace {

constexpr int kMaxBisectionRays = 15;

struct NoBoundaryVertex {};
struct AbandonTriangle {};
using BoundaryOutcome = std::variant<std::uint64_t, NoBoundaryVertex, AbandonTriangle>;

// The bisection of one boundary edge, worked out ahead of the pass.
struct EdgeBisection {
  EdgeKey key = 0;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  bool clipped = false;  // the live end is clipped by the iris: no boundary vertex
  bool running = false;
  bool abandoned = false;
  std::uint64_t rays = 0;
  std::array<float, 2> alive_point{};
  std::array<float, 2> dead_point{};
  std::array<float, 2> previous{};
  std::array<float, 2> mid{};
  bool have_alive = false;
  TraceResultRay alive;  // the last alive ray; once decided, the accepted one
  std::array<float, 2> accepted_point{};
};

// Bisects every edge of `edges` the way BoundaryPass::boundary_vertex does one by one, with the
// edges' n-th rays traced together in batches. Each edge's rays depend only on its own ends, so
// every edge ends where its own bisection would.
void bisect_edges_together(std::vector<EdgeBisection>& edges, const GhostMesh& mesh,
                           const GhostTraceContext& context, std::uint64_t w, float tolerance2,
                           TracerKernel kernel) {
  for (EdgeBisection& e : edges) {
    const bool x_alive = alive_at(mesh_vertex(mesh, e.x), w);
    const MeshVertex& live = mesh_vertex(mesh, x_alive ? e.x : e.y);
    const MeshVertex& blocked = mesh_vertex(mesh, x_alive ? e.y : e.x);
    const TraceResultRay& live_result = *result_at(live, w);
    e.clipped = ray_clipped_by_iris(context.iris, live_result.events);
    if (e.clipped) continue;
    e.running = true;
    e.alive_point = live.sample;
    e.dead_point = blocked.sample;
    e.previous = sensor_position(live_result);
  }
  const float wavelength = context.wavelength_nm(w);
  std::vector<std::array<float, 2>> samples;
  std::vector<EdgeBisection*> owners;
  // Kept from call to call on each thread, as the vertex tracing's batch is: a fresh one at every
  // sample of every ghost sized and cleared its event records again.
  thread_local RayBatch rays;
  TraceResultRay ray;
  for (int n = 1; n <= kMaxBisectionRays; ++n) {
    const auto settle = [&] {
      if (samples.empty()) return;
      trace_rays_through_path(samples, context.surfaces, context.path, wavelength,
                              context.light_position, rays, kernel);
      for (std::uint64_t i = 0; i < samples.size(); ++i) {
        EdgeBisection& e = *owners[i];
        ++e.rays;
        // A blocked ray tells only that it was blocked: its records are not kept.
        if (rays.terminated[i] != 0) {
          e.dead_point = e.mid;
          if (n == kMaxBisectionRays) {
            e.running = false;
            e.abandoned = !e.have_alive;
            e.accepted_point = e.alive_point;
          }
          continue;
        }
        copy_batch_ray(rays, i, ray);
        const auto s = sensor_position(ray);
        const float dx = s[0] - e.previous[0];
        const float dy = s[1] - e.previous[1];
        std::swap(e.alive, ray);
        if (dx * dx + dy * dy < tolerance2 || n == kMaxBisectionRays) {
          e.running = false;
          e.accepted_point = e.mid;
          continue;
        }
        e.alive_point = e.mid;
        e.previous = s;
        e.have_alive = true;
      }
      samples.clear();
      owners.clear();
    };
    for (EdgeBisection& e : edges) {
      if (!e.running) continue;
      e.mid = {(e.dead_point[0] + e.alive_point[0]) * 0.5f,
               (e.dead_point[1] + e.alive_point[1]) * 0.5f};
      samples.push_back(e.mid);
      owners.push_back(&e);
      if (samples.size() == kMeshBatchRays) settle();
    }
    settle();
  }
}

class BoundaryPass {
 public:
  BoundaryPass(GhostMesh& mesh, const GhostTraceContext& context, std::uint64_t w, float tolerance)
      : mesh_(mesh),
        context_(context),
        w_(w),
        wavelength_(context.wavelength_nm(w)),
        tolerance2_(tolerance * tolerance) {}

  // The vertex on edge (x, y) where rays start to be blocked; exactly one end is alive.
  BoundaryOutcome boundary_vertex(std::uint64_t x, std::uint64_t y) {
    const EdgeKey key = mesh_edge_key(x, y);
    if (const std::uint64_t* v = found_.find(key)) return *v;
    if (worked_out_ != nullptr) return worked_out(key);
    const bool x_alive = alive_at(mesh_vertex(mesh_, x), w_);
    const MeshVertex& live = mesh_vertex(mesh_, x_alive ? x : y);
    const MeshVertex& blocked = mesh_vertex(mesh_, x_alive ? y : x);
    const TraceResultRay& live_result = *result_at(live, w_);
    if (ray_clipped_by_iris(context_.iris, live_result.events)) return NoBoundaryVertex{};
    const std::uint64_t lit_end = x_alive ? x : y;

    std::array<float, 2> alive_point = live.sample;
    std::array<float, 2> dead_point = blocked.sample;
    std::array<float, 2> previous = sensor_position(live_result);
    // The rays are traced into two results that swap roles, so a bisection allocates only
    // for the vertex it keeps.
    bool have_alive = false;  // whether alive_ holds the last alive bisection ray
    for (int n = 1; n <= kMaxBisectionRays; ++n) {
      const std::array<float, 2> mid{(dead_point[0] + alive_point[0]) * 0.5f,
                                     (dead_point[1] + alive_point[1]) * 0.5f};
      trace_sample(context_, mid, wavelength_, ray_);
      if (ray_.terminated) {
        dead_point = mid;
        if (n == kMaxBisectionRays) {
          if (!have_alive) return AbandonTriangle{};
          return accept(key, lit_end, alive_point, std::move(alive_));
        }
        continue;
      }
      const auto s = sensor_position(ray_);
      const float dx = s[0] - previous[0];
      const float dy = s[1] - previous[1];
      if (dx * dx + dy * dy < tolerance2_ || n == kMaxBisectionRays) {
        return accept(key, lit_end, mid, std::move(ray_));
      }
      alive_point = mid;
      previous = s;
      std::swap(alive_, ray_);
      have_alive = true;
    }
    return AbandonTriangle{};  // not reached: the loop always decides at its last ray
  }

  // Takes the edges' outcomes from bisections already done, keyed by edge; the rays are counted
  // as the one-by-one pass would trace them.
  void use_worked_out(std::vector<EdgeBisection>& edges) {
    worked_out_ = &edges;
    for (std::size_t i = 0; i < edges.size(); ++i) worked_out_index_.emplace(edges[i].key, i);
  }

 private:
  BoundaryOutcome worked_out(EdgeKey key) {
    const std::uint64_t* at = worked_out_index_.find(key);
    if (at == nullptr) fatal("Invariant violation: boundary edge not bisected");
    EdgeBisection& e = (*worked_out_)[*at];
    if (e.clipped) return NoBoundaryVertex{};
    if (context_.traced_rays != nullptr) *context_.traced_rays += e.rays;
    if (e.abandoned) return AbandonTriangle{};
    const std::uint64_t lit_end = alive_at(mesh_vertex(mesh_, e.x), w_) ? e.x : e.y;
    return accept(key, lit_end, e.accepted_point, std::move(e.alive));
  }

  std::uint64_t accept(EdgeKey key, std::uint64_t lit_end, std::array<float, 2> sample,
                       TraceResultRay result) {
    const std::uint64_t v = append_mesh_vertex(mesh_, sample);
    mesh_.outline_vertices.push_back({v, key, lit_end, w_});
    MeshVertex& vertex = mesh_.vertices[v];
    // Slots up to its own sample only: it is traced at no other, and the passes at the later
    // samples leave a vertex that does not reach the sensor there without slots.
    ensure_vertex_slots(vertex, w_ + 1);
    vertex.results[w_] = std::move(result);
    found_.emplace(key, v);
    return v;
  }

  GhostMesh& mesh_;
  const GhostTraceContext& context_;
  std::uint64_t w_;
  float wavelength_;
  float tolerance2_;
  TraceResultRay ray_;    // the ray just traced
  TraceResultRay alive_;  // the last alive one
  EdgeKeyIndex found_;
  std::vector<EdgeBisection>* worked_out_ = nullptr;
  EdgeKeyIndex worked_out_index_;
};

}  // namespace

void refine_mesh(GhostMesh& mesh, const GhostTraceContext& context, std::uint64_t w,
                 float tolerance, std::span<const std::uint8_t> only) {
  // The boundary triangles (every corner traced at w, some of them alive), in the mesh's order,
  // each with which of its corners are alive. The pass adds its cells only at the end, so the
  // list stays as it is while the pass works.
  struct Boundary {
    MeshTriangle corners;
    std::array<bool, 3> live;
  };
  std::vector<Boundary> boundary;
  const auto kept = [&](std::uint64_t v) { return v < only.size() && only[v] != 0; };
  // Each vertex's state at w, read once: 0 untraced, 1 traced and blocked, 2 alive. The cells
  // then look at a byte per corner rather than at each corner's results.
  thread_local std::vector<std::uint8_t> state;
  state.resize(mesh.vertices.size());
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    const TraceResultRay* r = result_at(mesh.vertices[i], w);
    state[i] = r == nullptr ? 0 : r->terminated ? 1 : 2;
  }
  for (const MeshTriangle& tri : mesh.triangles) {
    if (!only.empty() && !kept(tri[0]) && !kept(tri[1]) && !kept(tri[2])) continue;
    bool all_traced = true;
    int alive = 0;
    std::array<bool, 3> live{};
    for (int i = 0; i < 3; ++i) {
      if (tri[i] >= state.size()) vertex_outside_mesh(tri[i], state.size());
      const std::uint8_t at = state[tri[i]];
      all_traced = all_traced && at != 0;
      live[i] = at == 2;
      alive += live[i] ? 1 : 0;
    }
    if (!all_traced || alive == 0 || alive == 3) continue;
    boundary.push_back({tri, live});
  }
  BoundaryPass pass(mesh, context, w, tolerance);
  const MeshTraceRoute route = mesh_trace_route();
  std::vector<EdgeBisection> edges;
  if (!route.per_ray) {
    // Every edge the pass below may ask about, in the order it first would.
    EdgeKeyIndex seen;
    for (const Boundary& b : boundary) {
      const MeshTriangle& tri = b.corners;
      for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        if (b.live[i] == b.live[j]) continue;
        const EdgeKey key = mesh_edge_key(tri[i], tri[j]);
        if (!seen.emplace(key, edges.size())) continue;
        EdgeBisection e;
        e.key = key;
        e.x = tri[i];
        e.y = tri[j];
        edges.push_back(std::move(e));
      }
    }
    bisect_edges_together(edges, mesh, context, w, tolerance * tolerance, route.kernel);
    pass.use_worked_out(edges);
  }
  std::vector<MeshTriangle> fans;
  std::vector<std::uint64_t> polygon;
  for (const Boundary& b : boundary) {
    const MeshTriangle& tri = b.corners;
    const std::array<bool, 3>& live = b.live;
    polygon.clear();
    bool abandoned = false;
    for (int i = 0; i < 3 && !abandoned; ++i) {
      const int j = (i + 1) % 3;
      if (live[i]) polygon.push_back(tri[i]);
      if (live[i] == live[j]) continue;
      const BoundaryOutcome outcome = pass.boundary_vertex(tri[i], tri[j]);
      if (const auto* v = std::get_if<std::uint64_t>(&outcome)) {
        polygon.push_back(*v);
      } else if (std::holds_alternative<AbandonTriangle>(outcome)) {
        abandoned = true;
      }
    }
    if (abandoned || polygon.size() < 3) continue;
    for (std::size_t j = 0; j + 2 < polygon.size(); ++j) {
      const std::uint64_t p0 = polygon[0], p1 = polygon[j + 1], p2 = polygon[j + 2];
      if (p0 == p1 || p1 == p2 || p0 == p2) continue;
      fans.push_back({p0, p1, p2});
    }
  }
  for (const MeshTriangle& t : fans) add_mesh_triangle(mesh, t[0], t[1], t[2]);
}

}  // namespace zelvik::core

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/sim/mesh/iris_clip.hpp"
#include "core/sim/mesh/refinement.hpp"
#include "core/sim/mesh/vertex_tracing.hpp"

namespace zelvik::core {

namespace {

constexpr int kMaxBisectionRays = 15;

struct NoBoundaryVertex {};
struct AbandonTriangle {};
using BoundaryOutcome = std::variant<std::uint64_t, NoBoundaryVertex, AbandonTriangle>;

class BoundaryPass {
 public:
  BoundaryPass(GhostMesh& mesh, const GhostTraceContext& context, std::uint64_t w,
               float tolerance)
      : mesh_(mesh),
        context_(context),
        w_(w),
        wavelength_(context.wavelength_nm(w)),
        tolerance2_(tolerance * tolerance) {}

  // The vertex on edge (x, y) where rays start to be blocked; exactly one end is alive.
  BoundaryOutcome boundary_vertex(std::uint64_t x, std::uint64_t y) {
    const EdgeKey key = mesh_edge_key(x, y);
    if (const auto it = found_.find(key); it != found_.end()) return it->second;
    const bool x_alive = alive_at(mesh_vertex(mesh_, x), w_);
    const MeshVertex& live = mesh_vertex(mesh_, x_alive ? x : y);
    const MeshVertex& blocked = mesh_vertex(mesh_, x_alive ? y : x);
    const TraceResultRay& live_result = *result_at(live, w_);
    if (ray_clipped_by_iris(context_.iris, live_result.events)) return NoBoundaryVertex{};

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
          return accept(key, alive_point, std::move(alive_));
        }
        continue;
      }
      const auto s = sensor_position(ray_);
      const float dx = s[0] - previous[0];
      const float dy = s[1] - previous[1];
      if (dx * dx + dy * dy < tolerance2_ || n == kMaxBisectionRays) {
        return accept(key, mid, std::move(ray_));
      }
      alive_point = mid;
      previous = s;
      std::swap(alive_, ray_);
      have_alive = true;
    }
    return AbandonTriangle{};  // not reached: the loop always decides at its last ray
  }

 private:
  std::uint64_t accept(EdgeKey key, std::array<float, 2> sample, TraceResultRay result) {
    const std::uint64_t v = append_mesh_vertex(mesh_, sample);
    MeshVertex& vertex = mesh_.vertices[v];
    ensure_vertex_slots(vertex, std::max(context_.wavelength_count(), w_ + 1));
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
  // Looked up only, never iterated.
  std::unordered_map<EdgeKey, std::uint64_t> found_;
};

}  // namespace

void refine_mesh(GhostMesh& mesh, const GhostTraceContext& context, std::uint64_t w,
                 float tolerance) {
  const std::vector<MeshTriangle> triangles = mesh.triangles;
  BoundaryPass pass(mesh, context, w, tolerance);
  std::vector<MeshTriangle> fans;
  std::vector<std::uint64_t> polygon;
  for (const MeshTriangle& tri : triangles) {
    bool all_traced = true;
    int alive = 0;
    std::array<bool, 3> live{};
    for (int i = 0; i < 3; ++i) {
      const MeshVertex& v = mesh_vertex(mesh, tri[i]);
      all_traced = all_traced && traced_at(v, w);
      live[i] = alive_at(v, w);
      alive += live[i] ? 1 : 0;
    }
    if (!all_traced || alive == 0 || alive == 3) continue;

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

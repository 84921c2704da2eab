/*
 * Fills the per-wavelength result slots of mesh vertices by tracing rays along a ghost's path,
 * either ray by ray or gathered into batches for a tracer kernel. The route comes from one
 * process-wide atomic, or from a default worked out once. In the batch route untraced vertices are
 * collected in a per-thread scratch, traced together and copied back into their slots, after which
 * the lists are emptied for the next batch. Slots that already hold a result are skipped, so a
 * repeated call traces only what is still missing.
 */
#include "core/sim/mesh/vertex_tracing.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/sim/tracer/evaluation.hpp"

namespace zelvik::core {

namespace {

// 0: no route pinned; otherwise 1 + per_ray + 2 * kernel.
std::atomic<std::uint32_t> pinned_route{0};

// The leading 1 keeps every code apart from 0, which means no pin. Batches on kernel value 1
// encode as 1 + 0 + 2 = 3, and decode takes 3 - 1 = 2 back to per_ray false, kernel 1.
std::uint32_t encode(MeshTraceRoute route) {
  return 1u + (route.per_ray ? 1u : 0u) + 2u * static_cast<std::uint32_t>(route.kernel);
}

MeshTraceRoute decode(std::uint32_t code) {
  const std::uint32_t bits = code - 1u;
  return {(bits & 1u) != 0, static_cast<TracerKernel>(bits >> 1)};
}

MeshTraceRoute pick_default_route() {
  MeshTraceRoute route{false, default_tracer_kernel()};
  if (const char* pinned = std::getenv("ZELVIK_TRACER_KERNEL")) {
    // Any other value leaves the batch route on the default kernel.
    route.per_ray = std::string_view(pinned) == "per-ray";
  }
  return route;
}

// The scratch of one thread's batches: sample list, vertex list and the batch's results.
struct BatchScratch {
  std::vector<std::array<float, 2>> samples;
  std::vector<MeshVertex*> vertices;
  RayBatch rays;
};

// All pending samples must belong to wavelength w, since the batch is traced at that one
// wavelength.
void trace_pending(BatchScratch& scratch, const GhostTraceContext& context, std::uint64_t w,
                   TracerKernel kernel) {
  // Nothing is pending when the last full batch ended exactly with the vertices, or when all slots
  // were filled.
  if (scratch.samples.empty()) return;
  trace_rays_through_path(scratch.samples, context.surfaces, context.path,
                          context.spectral->wavelengths_nm[w], context.light_position, scratch.rays,
                          kernel);
  // Entry i of the samples, of the vertices and of the batch rays is the same ray.
  for (std::uint64_t i = 0; i < scratch.samples.size(); ++i) {
    std::optional<TraceResultRay>& slot = scratch.vertices[i]->results[w];
    if (!slot) slot.emplace();
    copy_batch_ray(scratch.rays, i, *slot);
  }
  if (context.traced_rays != nullptr) *context.traced_rays += scratch.samples.size();
  scratch.samples.clear();
  scratch.vertices.clear();
}

}  // namespace

void copy_batch_ray(const RayBatch& rays, std::uint64_t i, TraceResultRay& out) {
  const auto records = rays.events_of(i);
  out.events.clear();
  out.events.reserve(records.size());
  for (const BatchEventRecord& e : records) out.events.push_back(to_trace_event(e));
  out.intensity = rays.intensity[i];
  out.terminated = rays.terminated[i] != 0;
}

MeshTraceRoute default_mesh_trace_route() {
  // Initialised once, so later changes to the environment variable have no effect.
  static const MeshTraceRoute route = pick_default_route();
  return route;
}

MeshTraceRoute mesh_trace_route() {
  // The whole route sits in one word, so a relaxed load can't see half of an update.
  const std::uint32_t code = pinned_route.load(std::memory_order_relaxed);
  return code == 0 ? default_mesh_trace_route() : decode(code);
}

void set_mesh_trace_route(std::optional<MeshTraceRoute> route) {
  pinned_route.store(route ? encode(*route) : 0u, std::memory_order_relaxed);
}

TraceResultRay trace_sample(const GhostTraceContext& context, std::array<float, 2> sample,
                            float wavelength_nm) {
  if (context.traced_rays != nullptr) ++*context.traced_rays;
  return trace_ray_through_path(sample, context.surfaces, context.path, wavelength_nm,
                                context.light_position);
}

void trace_sample(const GhostTraceContext& context, std::array<float, 2> sample,
                  float wavelength_nm, TraceResultRay& out) {
  if (mesh_trace_route().per_ray) {
    // The overload called here counts the ray itself, hence the return before the increment below.
    out = trace_sample(context, sample, wavelength_nm);
    return;
  }
  if (context.traced_rays != nullptr) ++*context.traced_rays;
  trace_ray_through_path(sample, context.surfaces, context.path, wavelength_nm,
                         context.light_position, out);
}

void trace_mesh_vertices(std::span<MeshVertex> vertices, const GhostTraceContext& context) {
  const std::uint64_t count = context.wavelength_count();
  const MeshTraceRoute route = mesh_trace_route();
  if (route.per_ray) {
    for (MeshVertex& v : vertices) {
      ensure_vertex_slots(v, count);
      for (std::uint64_t w = 0; w < count; ++w) {
        if (v.results[w]) continue;
        v.results[w] = trace_sample(context, v.sample, context.spectral->wavelengths_nm[w]);
      }
    }
    return;
  }
  // The loops below index results[w] directly, so the slots must exist first.
  for (MeshVertex& v : vertices) ensure_vertex_slots(v, count);
  // Each ray depends only on its own sample and wavelength, so tracing wavelength by wavelength
  // gives what tracing vertex by vertex does.
  thread_local BatchScratch scratch;
  // The scratch outlives the call, and one cut short by an exception could leave stale vertex
  // pointers.
  scratch.samples.clear();
  scratch.vertices.clear();
  for (std::uint64_t w = 0; w < count; ++w) {
    for (MeshVertex& v : vertices) {
      if (v.results[w]) continue;
      scratch.samples.push_back(v.sample);
      scratch.vertices.push_back(&v);
      if (scratch.samples.size() == kMeshBatchRays)
        trace_pending(scratch, context, w, route.kernel);
    }
    // Flushes the remainder before w changes: 600 untraced vertices give batches of 256, 256 and
    // 88.
    trace_pending(scratch, context, w, route.kernel);
  }
}

}  // namespace zelvik::core

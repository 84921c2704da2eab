#pragma once
// Tracing the rays of mesh vertices: every (vertex, wavelength) pair is traced once.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/ghost_trace_context.hpp"
#include "core/sim/tracer/trace_batch.hpp"

namespace zelvik::core {

// How the mesh stages trace their rays: the vertices of one wavelength in batches on a tracer
// kernel, or ray by ray with a fresh result each (the plain route, kept to check the batches
// against). Both give the same results bit for bit.
struct MeshTraceRoute {
  bool per_ray = false;
  TracerKernel kernel = TracerKernel::Scalar;
};

// Batches on `default_tracer_kernel()`; ray by ray when ZELVIK_TRACER_KERNEL=per-ray.
MeshTraceRoute default_mesh_trace_route();
// The route in force: the one set below, else the default.
MeshTraceRoute mesh_trace_route();
// Pins the route for the whole process (none restores the default). Meant for comparisons and
// benchmarks; set it while no mesh is being built.
void set_mesh_trace_route(std::optional<MeshTraceRoute> route);

// Rays per batch in the mesh stages: enough for the vector kernels to run full lane sets, few
// enough that the event records of a long path stay small.
inline constexpr std::uint64_t kMeshBatchRays = 256;

// Ray i of a batch as the mesh keeps it, into a result whose event list is reused.
void copy_batch_ray(const RayBatch& rays, std::uint64_t i, TraceResultRay& out);

// Traces every untraced (vertex, wavelength) pair of the given vertices; results already present
// are kept.
void trace_mesh_vertices(std::span<MeshVertex> vertices, const GhostTraceContext& context);

// One ray of the ghost from a sample of the first surface at a wavelength.
TraceResultRay trace_sample(const GhostTraceContext& context, std::array<float, 2> sample,
                            float wavelength_nm);
// The same into a result the caller keeps, whose event list is reused.
void trace_sample(const GhostTraceContext& context, std::array<float, 2> sample,
                  float wavelength_nm, TraceResultRay& out);

}  // namespace zelvik::core

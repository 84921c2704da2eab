#include "core/sim/mesh/vertex_tracing.hpp"

#include "core/sim/tracer/evaluation.hpp"

namespace zelvik::core {

TraceResultRay trace_sample(const GhostTraceContext& context, std::array<float, 2> sample,
                            float wavelength_nm) {
  if (context.traced_rays != nullptr) ++*context.traced_rays;
  return trace_ray_through_path(sample, context.surfaces, context.path, wavelength_nm,
                                context.light_position);
}

void trace_mesh_vertices(std::span<MeshVertex> vertices, const GhostTraceContext& context) {
  const std::uint64_t count = context.wavelength_count();
  for (MeshVertex& v : vertices) {
    ensure_vertex_slots(v, count);
    for (std::uint64_t w = 0; w < count; ++w) {
      if (v.results[w]) continue;
      v.results[w] = trace_sample(context, v.sample, context.spectral->wavelengths_nm[w]);
    }
  }
}

}  // namespace zelvik::core

#pragma once
// Many rays of one wavelength along one ghost path at once. The rays run in lane sets on the
// processor's vector unit where it has one: the kernel is picked once per process from what the
// processor offers, and can be pinned with ZELVIK_TRACER_KERNEL=scalar|sse2|avx2 (a kernel the
// processor lacks falls back to the best one it has). Every kernel gives the results of
// `trace_ray_through_path` for each ray.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/tracer/batch_plan.hpp"
#include "core/sim/tracer/trace_result.hpp"
#include "core/sim/tracer/vec3.hpp"

namespace zelvik::core {

enum class TracerKernel : std::uint32_t { Scalar = 0, Sse2 = 1, Avx2 = 2 };

std::string_view tracer_kernel_name(TracerKernel kernel);
std::optional<TracerKernel> parse_tracer_kernel(std::string_view name);
bool tracer_kernel_supported(TracerKernel kernel);
// The best kernel this processor runs, or the one the environment pins; read once.
TracerKernel default_tracer_kernel();

// The records one ray of the path can produce at most.
std::uint64_t record_capacity(std::span<const PathEvent> events);

// The results of a batch, kept by the caller and reused: its buffers grow to the largest batch
// and are never shrunk, so tracing batch after batch allocates nothing.
struct RayBatch {
  std::uint64_t size = 0;
  std::uint64_t event_stride = 0;
  std::vector<float> intensity;
  std::vector<std::uint8_t> terminated;  // 0 only for rays that reached the sensor
  std::vector<std::uint32_t> event_count;
  std::vector<BatchEventRecord> events;  // ray i's events start at i * event_stride
  std::vector<BatchStep> steps;          // scratch: the path worked out for the wavelength
  // With `margins` set before a trace, `margin` holds per ray how near it passed a lens face's
  // rim, as (radius / aperture radius)² at the face: for a ray that reached the sensor the largest
  // over the path's faces (below 1), for one stopped outside a face's aperture the ratio at that
  // face (above 1), and NaN where the ray was lost otherwise (no point on a face, total internal
  // reflection, the scalar evaluation) or it is unknown. The ray's results do not depend on it.
  bool margins = false;
  std::vector<float> margin;

  std::span<const BatchEventRecord> events_of(std::uint64_t ray) const {
    return {events.data() + ray * event_stride, event_count[ray]};
  }
  // Ray i in the form `trace_ray_through_path` returns.
  TraceResultRay result(std::uint64_t ray) const;
};

TraceEvent to_trace_event(const BatchEventRecord& record);

// Traces a ray through every sample, as `trace_ray_through_path` would, into `out`. A kernel the
// processor lacks runs as the scalar one; without one, the default kernel.
void trace_rays_through_path(std::span<const std::array<float, 2>> samples,
                             std::span<const TracerSurface> surfaces,
                             std::span<const PathEvent> events, float wavelength_nm,
                             Vec3 light_position, RayBatch& out, TracerKernel kernel);
void trace_rays_through_path(std::span<const std::array<float, 2>> samples,
                             std::span<const TracerSurface> surfaces,
                             std::span<const PathEvent> events, float wavelength_nm,
                             Vec3 light_position, RayBatch& out);

}  // namespace zelvik::core

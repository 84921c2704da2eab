#pragma once
// Traces one ray of one wavelength along one ghost path, in single precision. Whole batches of
// rays go through trace_batch.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/tracer/batch_plan.hpp"
#include "core/sim/tracer/trace_result.hpp"
#include "core/sim/tracer/vec3.hpp"

namespace zelvik::core {

// The point of the first surface for a sample (u, v) of the unit square (stretched a little
// beyond +-1 by the callers), or none when the sample lies beyond a curved surface.
std::optional<Vec3> sample_first_surface_point(const TracerSurface& first, float u, float v);

// Runs the ray across the path's events, starting in `start_medium`. With `surface_hits` the
// point of every surface the ray meets (lens faces, barrels, the iris plane) is appended to it,
// for drawing the ray; the sensor hit stays in the events.
TraceResultRay evaluate_ghost_path(TraceRay ray, std::span<const PathEvent> events,
                                   std::span<const TracerSurface> surfaces,
                                   const TracerMedium& start_medium,
                                   std::vector<Vec3>* surface_hits = nullptr);
// The same into a result the caller keeps: its event list is reused, so a caller tracing many
// rays allocates only while the list grows to the longest path.
void evaluate_ghost_path(TraceRay ray, std::span<const PathEvent> events,
                         std::span<const TracerSurface> surfaces, const TracerMedium& start_medium,
                         TraceResultRay& out);

// One ray's events as flat records in a buffer the caller owns.
struct TraceRecords {
  BatchEventRecord* records = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t count = 0;
  float intensity = 0.0f;
  bool terminated = true;
};
// The same evaluation with the events written as records; never allocates. A path needs at most
// `record_capacity(events)` records (trace_batch.hpp).
void evaluate_ghost_path_records(TraceRay ray, std::span<const PathEvent> events,
                                 std::span<const TracerSurface> surfaces,
                                 const TracerMedium& start_medium, TraceRecords& out);

// The ray from the light through sample (u, v) of the first surface, in air; none when the
// sample has no point on that surface.
std::optional<TraceRay> first_ray(std::array<float, 2> uv, std::span<const TracerSurface> surfaces,
                                  float wavelength_nm, Vec3 light_position);

// A ray from the light through sample (u, v) of the first surface, along the whole path.
TraceResultRay trace_ray_through_path(std::array<float, 2> uv,
                                      std::span<const TracerSurface> surfaces,
                                      std::span<const PathEvent> events, float wavelength_nm,
                                      Vec3 light_position,
                                      std::vector<Vec3>* surface_hits = nullptr);
void trace_ray_through_path(std::array<float, 2> uv, std::span<const TracerSurface> surfaces,
                            std::span<const PathEvent> events, float wavelength_nm,
                            Vec3 light_position, TraceResultRay& out);

}  // namespace zelvik::core

/*
 * Runs a set of lens samples along one ghost path and fills a `RayBatch`, either through a vector
 * kernel or ray by ray through the scalar evaluation. `trace_rays_through_path` sizes the buffers
 * first, then asks `build_plan` to turn surfaces and events into flat steps with the refractive
 * indices already worked out. If that succeeds, the kernel gets raw pointers into the samples and
 * the batch; otherwise `trace_scalar` fills the same arrays. Both routes use one record layout,
 * which `RayBatch::result` turns back into event variants.
 */
#include "core/sim/tracer/trace_batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>

#include "core/sim/fatal.hpp"
#include "core/sim/optics/medium.hpp"
#include "core/sim/tracer/evaluation.hpp"
#include "core/sim/tracer/intersection.hpp"

namespace zelvik::core {

// `trace_rays_through_path` casts the sample array to `const float*`, so sample i must sit at
// floats 2i and 2i + 1 with no padding between.
static_assert(sizeof(std::array<float, 2>) == 2 * sizeof(float),
              "the kernels read the samples as interleaved floats");

float batch_cosine(float x) {
  return std::cos(x);
}

namespace {

// The steps of a path that the vector kernels can run, worked out for one wavelength; false
// when the path needs the scalar evaluation: barrels, cylindrical faces, or anything the
// evaluation would stop on as a broken invariant, so that it is reported the same way.
bool build_plan(std::span<const TracerSurface> surfaces, std::span<const PathEvent> events,
                float wavelength_nm, std::vector<BatchStep>& steps, BatchStart& start) {
  // The vector is reused from batch to batch, so old steps must go first. A false return can leave
  // it partly filled, and the caller then ignores it.
  steps.clear();
  if (surfaces.empty()) return false;
  // The start data comes from the first surface in the list, whichever surface the first event
  // names.
  const auto* first = std::get_if<LensFaceSurface>(&surfaces.front());
  if (first == nullptr) return false;
  if (first->shape == SurfaceShape::Spherical) {
    start.flat = 0;
    start.a = first->aperture_radius_mm;
    start.r = first->radius_mm;
    start.r_sq = first->radius_mm * first->radius_mm;
    // The centre of the sphere lies one signed radius from the vertex: z 10 with radius -50 gives
    // -40, with radius 50 gives 60.
    start.z0 = first->z_mm + first->radius_mm;
    start.sign = first->radius_mm >= 0.0f ? 1.0f : -1.0f;
  } else if (first->shape == SurfaceShape::Flat) {
    start.flat = 1;
    // A flat face carries its aperture radius in `radius_mm`, having no curvature to store there;
    // the steps below read it the same way.
    start.a = first->radius_mm;
    start.z0 = first->z_mm;
  } else {
    return false;
  }
  start.ox = first->offset_x_mm;
  start.oy = first->offset_y_mm;

  // The walk starts in air and carries the current medium from event to event, so the order of the
  // events decides the index on the near side of each face.
  TracerMedium medium = air_medium();
  float medium_index = refractive_index(medium, wavelength_nm);
  for (const PathEvent& event : events) {
    // This check must come before the indexing below; an index outside the list goes to the scalar
    // evaluation.
    if (event.surface_index >= surfaces.size()) return false;
    const TracerSurface& surface = surfaces[event.surface_index];
    BatchStep step;
    step.surface_index = event.surface_index;
    if (const auto* face = std::get_if<LensFaceSurface>(&surface)) {
      if (face->shape != SurfaceShape::Spherical && face->shape != SurfaceShape::Flat) return false;
      // The event must agree with the medium the walk has reached. A mismatch would pair the wrong
      // indices, so it is left to the scalar evaluation.
      if (!same_medium(medium, event.medium_in)) return false;
      if (event.kind != PathEventKind::Refract && event.kind != PathEventKind::Reflect) {
        return false;
      }
      const bool flat = face->shape == SurfaceShape::Flat;
      const float a = flat ? face->radius_mm : face->aperture_radius_mm;
      step.kind = flat ? BatchStepKind::Flat : BatchStepKind::Sphere;
      step.reflect = event.kind == PathEventKind::Reflect ? 1 : 0;
      step.is_first = face->is_first ? 1 : 0;
      step.ox = face->offset_x_mm;
      step.oy = face->offset_y_mm;
      step.z = face->z_mm;
      step.r = face->radius_mm;
      step.two_r = 2.0f * face->radius_mm;
      step.centre_z = face->z_mm + face->radius_mm;
      step.aperture_sq = a * a;
      // The floor keeps the scale above zero for an aperture of zero radius.
      step.aperture_scale = 2.0f * (a > kFloatEpsilon ? a : kFloatEpsilon);
      if (!flat) {
        const float r = face->radius_mm;
        // Depth of the spherical cap at the aperture's edge: radius 50 and aperture 30 give 50 -
        // sqrt(2500 - 900) = 10 mm. The absolute value makes it the same for either sign of the
        // radius.
        step.sag = std::fabs(r) - std::sqrt(r * r - a * a);
      }
      step.n1 = medium_index;
      step.n2 = refractive_index(event.medium_out, wavelength_nm);
      // The index ratio is fixed for the whole batch because the rays share one wavelength. From
      // air at 1.0 into glass at 1.5 it is about 0.667, and its square about 0.444.
      step.eta = step.n1 / step.n2;
      step.eta_sq = step.eta * step.eta;
      // Coatings thinner than 1 nm count as none. The negated comparison lets a NaN thickness
      // through as coated, which `thickness_nm >= 1.0f` would not.
      if (face->coating && !(face->coating->thickness_nm < 1.0f)) {
        const float nc = face->coating->refractive_index;
        step.coated = 1;
        step.coating_index = nc;
        const float r1c = step.n1 / nc;
        step.r1c_sq = r1c * r1c;
        const float rc2 = nc / step.n2;
        step.rc2_sq = rc2 * rc2;
        // Two pi times the optical thickness in metres, not yet divided by the wavelength: index
        // 1.38 at 100 nm gives about 8.67e-7.
        step.phase = 6.2831855f * nc * (face->coating->thickness_nm * 1e-9f);
      }
      if (event.kind == PathEventKind::Refract) {
        // Only a refraction moves the ray into the next medium. After a reflection it travels back
        // through the one it came from, so the next face must still see the old index.
        medium = event.medium_out;
        medium_index = step.n2;
      }
    } else if (const auto* stop = std::get_if<StopSurface>(&surface)) {
      // Iris and sensor planes leave the medium as it is, so the next face continues with the
      // index from before the stop.
      step.kind = stop->is_sensor ? BatchStepKind::Sensor : BatchStepKind::Iris;
      step.z = stop->z_mm;
      step.stop_a = stop->a;
      step.stop_b = stop->b;
    } else {
      return false;  // barrels
    }
    steps.push_back(step);
  }
  return true;
}

// Enlarges a buffer but never shrinks it. Elements that were already there keep their old values,
// so a caller must overwrite the first n before reading them.
template <class T>
void grow(std::vector<T>& v, std::uint64_t n) {
  if (v.size() < n) v.resize(n);
}

void trace_scalar(std::span<const std::array<float, 2>> samples,
                  std::span<const TracerSurface> surfaces, std::span<const PathEvent> events,
                  float wavelength_nm, Vec3 light_position, RayBatch& out) {
  for (std::uint64_t i = 0; i < samples.size(); ++i) {
    // Each ray writes straight into its own slice of the shared buffer: with a stride of 10, ray 3
    // owns records 30 to 39. The stride is also passed as the slice's capacity.
    TraceRecords records{out.events.data() + i * out.event_stride, out.event_stride};
    if (const auto ray = first_ray(samples[i], surfaces, wavelength_nm, light_position)) {
      evaluate_ghost_path_records(*ray, events, surfaces, air_medium(), records);
    } else {
      // No starting ray could be formed for this sample, so it counts as a lost ray with no light
      // instead of being left out; the arrays stay aligned with the samples.
      records.intensity = 0.0f;
      records.terminated = true;
    }
    out.intensity[i] = records.intensity;
    out.terminated[i] = records.terminated ? 1 : 0;
    out.event_count[i] = static_cast<std::uint32_t>(records.count);
  }
}

TracerKernel pick_default_kernel() {
  TracerKernel best = TracerKernel::Scalar;
  // The order matters: the last supported entry wins, so the wider kernel must come after the
  // narrower one.
  for (TracerKernel k : {TracerKernel::Sse2, TracerKernel::Avx2}) {
    if (tracer_kernel_supported(k)) best = k;
  }
  if (const char* pinned = std::getenv("ZELVIK_TRACER_KERNEL")) {
    // An unknown name or a kernel that cannot run here is ignored without a message, and the best
    // one found above is used.
    if (const auto k = parse_tracer_kernel(pinned); k && tracer_kernel_supported(*k)) return *k;
  }
  return best;
}

}  // namespace

std::string_view tracer_kernel_name(TracerKernel kernel) {
  switch (kernel) {
    case TracerKernel::Scalar:
      return "scalar";
    case TracerKernel::Sse2:
      return "sse2";
    case TracerKernel::Avx2:
      return "avx2";
  }
  return "?";
}

std::optional<TracerKernel> parse_tracer_kernel(std::string_view name) {
  for (TracerKernel k : {TracerKernel::Scalar, TracerKernel::Sse2, TracerKernel::Avx2}) {
    // Matches the exact lower-case names from `tracer_kernel_name`, so "AVX2" gives none.
    if (name == tracer_kernel_name(k)) return k;
  }
  return std::nullopt;
}

bool tracer_kernel_supported(TracerKernel kernel) {
  switch (kernel) {
    case TracerKernel::Scalar:
      return true;
#if defined(ZELVIK_TRACER_X86_KERNELS)
    case TracerKernel::Sse2:
      return true;  // part of x86-64 itself
    case TracerKernel::Avx2:
      return __builtin_cpu_supports("avx2");
#else
    case TracerKernel::Sse2:
    case TracerKernel::Avx2:
      return false;
#endif
  }
  return false;
}

TracerKernel default_tracer_kernel() {
  // The static is initialised once, even with several threads calling at the same time; changing
  // the environment variable later has no effect.
  static const TracerKernel kernel = pick_default_kernel();
  return kernel;
}

std::uint64_t record_capacity(std::span<const PathEvent> events) {
  // A lens face, iris or sensor writes at most one record; a barrel two.
  return events.size() * 2;
}

TraceEvent to_trace_event(const BatchEventRecord& r) {
  // The codes follow the order of the `TraceEvent` variant and must change together with it. Code
  // 3 and any unknown code become a sensor event.
  switch (r.code) {
    case 0:
      return EntranceEvent{r.surface_index, {r.x, r.y}};
    case 1:
      return BarrelEvent{r.surface_index, {r.x, r.y}, r.z};
    case 2:
      return IrisEvent{{r.x, r.y}};
    default:
      return SensorEvent{{r.x, r.y}, r.z};
  }
}

TraceResultRay RayBatch::result(std::uint64_t ray) const {
  TraceResultRay r;
  // Copies just the records this ray wrote, not the whole stride. `ray` must be below `size`,
  // because the buffers may still hold rays of an earlier, larger batch beyond it.
  for (const BatchEventRecord& e : events_of(ray)) r.events.push_back(to_trace_event(e));
  r.intensity = intensity[ray];
  r.terminated = terminated[ray] != 0;
  return r;
}

void trace_rays_through_path(std::span<const std::array<float, 2>> samples,
                             std::span<const TracerSurface> surfaces,
                             std::span<const PathEvent> events, float wavelength_nm,
                             Vec3 light_position, RayBatch& out, TracerKernel kernel) {
  if (surfaces.empty()) fatal("Invariant violation: the surface list must not be empty");
  const std::uint64_t n = samples.size();
  out.size = n;
  // The stride depends on the path, so each trace lays the records out anew: 1000 rays over 5
  // events need 1000 * 10 records. Spans taken from an earlier trace are no longer valid.
  out.event_stride = record_capacity(events);
  grow(out.intensity, n);
  grow(out.terminated, n);
  grow(out.event_count, n);
  grow(out.events, n * out.event_stride);
  if (out.margins) {
    grow(out.margin, n);
    // Old margins must not survive, since `trace_scalar` writes none; NaN marks them as unknown.
    std::fill_n(out.margin.begin(), n, std::numeric_limits<float>::quiet_NaN());
  }
  if (!tracer_kernel_supported(kernel)) kernel = TracerKernel::Scalar;

  BatchStart start;
  // The scalar kernel skips the plan altogether. Builds without the vector kernels always return
  // here, since the check above has already turned any other choice into `Scalar`.
  if (kernel == TracerKernel::Scalar ||
      !build_plan(surfaces, events, wavelength_nm, out.steps, start)) {
    trace_scalar(samples, surfaces, events, wavelength_nm, light_position, out);
    return;
  }
#if defined(ZELVIK_TRACER_X86_KERNELS)
  BatchPlan plan;
  // The plan and the io block only borrow the batch's buffers, so none of them may grow until the
  // kernel returns.
  plan.steps = out.steps.data();
  plan.step_count = static_cast<std::uint32_t>(out.steps.size());
  plan.start = start;
  plan.wavelength_nm = wavelength_nm;
  plan.light_x = light_position.x;
  plan.light_y = light_position.y;
  plan.light_z = light_position.z;
  BatchIo io;
  io.uv = reinterpret_cast<const float*>(samples.data());
  io.count = n;
  io.intensity = out.intensity.data();
  io.terminated = out.terminated.data();
  io.event_count = out.event_count.data();
  io.events = out.events.data();
  io.event_stride = out.event_stride;
  io.margin = out.margins ? out.margin.data() : nullptr;
  if (kernel == TracerKernel::Avx2) {
    trace_batch_avx2(plan, io);
  } else {
    trace_batch_sse2(plan, io);
  }
#endif
}

void trace_rays_through_path(std::span<const std::array<float, 2>> samples,
                             std::span<const TracerSurface> surfaces,
                             std::span<const PathEvent> events, float wavelength_nm,
                             Vec3 light_position, RayBatch& out) {
  trace_rays_through_path(samples, surfaces, events, wavelength_nm, light_position, out,
                          default_tracer_kernel());
}

}  // namespace zelvik::core

#pragma once
// The plain records that the vector kernels read and write. This header is included by
// translation units built with extra instruction sets, so it holds only plain data: any inline
// function here could be emitted with those instructions and chosen by the linker for every caller.

#include <cstdint>

namespace zelvik::core {

enum class BatchStepKind : std::uint32_t { Sphere = 0, Flat = 1, Iris = 2, Sensor = 3 };

// One path event with everything that is the same for every ray of the batch worked out.
struct BatchStep {
  BatchStepKind kind = BatchStepKind::Sphere;
  std::uint32_t reflect = 0;  // lens faces: 1 reflect, 0 refract
  std::uint32_t coated = 0;
  std::uint32_t is_first = 0;
  std::uint64_t surface_index = 0;
  // Lens faces; a flat face's aperture radius is its `radius_mm`.
  float ox = 0.0f;
  float oy = 0.0f;
  float z = 0.0f;
  float r = 0.0f;
  float two_r = 0.0f;
  float centre_z = 0.0f;
  float aperture_sq = 0.0f;
  float aperture_scale = 0.0f;  // 2 * max(aperture, eps)
  float sag = 0.0f;
  float n1 = 0.0f;
  float n2 = 0.0f;
  float eta = 0.0f;     // n1 / n2
  float eta_sq = 0.0f;  // eta * eta
  float coating_index = 0.0f;
  float r1c_sq = 0.0f;  // (n1 / coating index)^2
  float rc2_sq = 0.0f;  // (coating index / n2)^2
  float phase = 0.0f;   // 6.2831855 * coating index * thickness in metres
  // Stops: the iris' offsets (a, b).
  float stop_a = 0.0f;
  float stop_b = 0.0f;
};

// The first surface, sampled by (u, v).
struct BatchStart {
  std::uint32_t flat = 0;  // 0 spherical, 1 flat
  float a = 0.0f;          // aperture radius (flat: radius_mm)
  float r = 0.0f;
  float r_sq = 0.0f;
  float ox = 0.0f;
  float oy = 0.0f;
  float z0 = 0.0f;  // spherical: z + r; flat: z
  float sign = 1.0f;
};

// One event a ray met, in the codes of the trace events: 0 entrance (x, y = aperture uv),
// 1 barrel (x, y = texture uv, z = edge distance), 2 iris (x, y = position), 3 sensor (x, y =
// position, z). Barrels are traced by the scalar evaluation only.
struct BatchEventRecord {
  std::uint32_t code = 0;
  std::uint64_t surface_index = 0;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

struct BatchPlan {
  const BatchStep* steps = nullptr;
  std::uint32_t step_count = 0;
  BatchStart start;
  float wavelength_nm = 0.0f;
  float light_x = 0.0f;
  float light_y = 0.0f;
  float light_z = 0.0f;
};

// Rays [0, count): samples in, per-ray results out; ray i's events start at i * event_stride.
struct BatchIo {
  const float* uv = nullptr;  // u0, v0, u1, v1, ...
  std::uint64_t count = 0;
  float* intensity = nullptr;
  std::uint8_t* terminated = nullptr;
  std::uint32_t* event_count = nullptr;
  BatchEventRecord* events = nullptr;
  std::uint64_t event_stride = 0;
  // Optional: per ray its aperture ratio (RayBatch::margin).
  float* margin = nullptr;
};

// std::cos, out of line in the ordinary build: for phases beyond the shared polynomial's range.
float batch_cosine(float x);

void trace_batch_sse2(const BatchPlan& plan, const BatchIo& io);
void trace_batch_avx2(const BatchPlan& plan, const BatchIo& io);

}  // namespace zelvik::core

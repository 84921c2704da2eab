#pragma once
// The lens, its ghost paths, the wavelengths and the light, packed into the records that the GPU
// tracer reads. The record layouts are a buffer format shared with the shaders: every offset,
// size and padding word is fixed (little-endian, 32-bit scalars, padding zero).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"

namespace zelvik::core {

static_assert(std::endian::native == std::endian::little, "GPU records are little-endian");

enum class GpuSurfaceKind : std::uint32_t {
  Spherical = 0,
  Cylindrical = 1,
  Flat = 2,
  Iris = 3,
  Sensor = 4,
  Barrel = 5,
  None = 255,
};

struct GpuSurface {
  std::uint32_t kind = static_cast<std::uint32_t>(GpuSurfaceKind::None);
  std::uint32_t octaves = 0;
  std::uint32_t padding[2] = {0, 0};
  float p0[4] = {0, 0, 0, 0};
  float p1[4] = {0, 0, 0, 0};
  float p2[4] = {0, 0, 0, 0};
  float p3[4] = {0, 0, 0, 0};
};
static_assert(sizeof(GpuSurface) == 80);
static_assert(offsetof(GpuSurface, octaves) == 4);
static_assert(offsetof(GpuSurface, p0) == 16);
static_assert(offsetof(GpuSurface, p1) == 32);
static_assert(offsetof(GpuSurface, p2) == 48);
static_assert(offsetof(GpuSurface, p3) == 64);

struct GpuPathRange {
  std::uint32_t first_event = 0;
  std::uint32_t event_count = 0;
  std::uint32_t padding[2] = {0, 0};
};
static_assert(sizeof(GpuPathRange) == 16);

struct GpuMedium {
  std::uint32_t kind = 0;  // 0 constant, 1 Sellmeier
  std::uint32_t padding0[3] = {0, 0, 0};
  float b[3] = {0, 0, 0};  // a constant's index in b[0]
  std::uint32_t padding1 = 0;
  float c[3] = {0, 0, 0};
  std::uint32_t padding2 = 0;
};
static_assert(sizeof(GpuMedium) == 48);
static_assert(offsetof(GpuMedium, b) == 16);
static_assert(offsetof(GpuMedium, c) == 32);

struct GpuPathEvent {
  std::uint32_t surface_index = 0;
  std::uint32_t kind = 0;  // PathEventKind code
  std::uint32_t padding0[2] = {0, 0};
  GpuMedium medium_in;
  GpuMedium medium_out;
  float coating_thickness_nm = 0.0f;
  float coating_refractive_index = 0.0f;
  std::uint32_t padding1[2] = {0, 0};
};
static_assert(sizeof(GpuPathEvent) == 128);
static_assert(offsetof(GpuPathEvent, medium_in) == 16);
static_assert(offsetof(GpuPathEvent, medium_out) == 64);
static_assert(offsetof(GpuPathEvent, coating_thickness_nm) == 112);
static_assert(offsetof(GpuPathEvent, coating_refractive_index) == 116);

struct GpuWavelength {
  float wavelength_nm = 0.0f;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};
static_assert(sizeof(GpuWavelength) == 16);

// The tracer's own surfaces and path lists that a scene was made from (path id = index, as the
// scene's path ranges): with them the Standard renderer traces the scene's rays on the CPU.
struct GpuTraceSource {
  std::vector<TracerSurface> surfaces;
  std::vector<GhostPath> lens_paths;
  std::vector<GhostPath> body_paths;
};

struct GpuTraceScene {
  std::vector<GpuSurface> surfaces;
  std::vector<GpuPathRange> lens_path_ranges;
  std::vector<GpuPathRange> body_path_ranges;
  std::vector<GpuPathEvent> path_events;  // all lens paths' events, then all lens-body paths'
  std::vector<GpuWavelength> wavelengths;
  float light_position[3] = {0, 0, 0};
  // None for a scene put together by hand: the GPU traces its rays.
  std::shared_ptr<const GpuTraceSource> source;
};

GpuSurface gpu_surface(const TracerSurface& surface);
GpuMedium gpu_medium(const TracerMedium& medium);
GpuPathEvent gpu_path_event(const PathEvent& event, const std::vector<TracerSurface>& surfaces);

// The text a render fails with when the tracer lacks its surfaces or path lists.
inline constexpr const char* kSceneUnavailable =
    "Standard renderer could not prepare the current lens trace scene";

// The scene of the tracer's current inputs, or the text the render fails with: the one above,
// or that of a light that cannot be placed.
std::expected<GpuTraceScene, std::string> prepare_gpu_trace_scene(const GhostTracer& tracer);

}  // namespace zelvik::core

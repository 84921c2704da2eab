#pragma once
// One ray along one ghost path: the moving ray and what it met on the way.

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/sim/tracer/vec3.hpp"

namespace zelvik::core {

struct TraceRay {
  Vec3 origin;     // millimetres, lens space
  Vec3 direction;  // unit
  float intensity = 1.0f;
  float wavelength_nm = 0.0f;
};

// The ray crossed the first lens surface: normalised aperture coordinates of the hit.
struct EntranceEvent {
  std::uint64_t surface_index = 0;
  std::array<float, 2> aperture_uv{};
};

// The ray reflected off a barrel.
struct BarrelEvent {
  std::uint64_t surface_index = 0;
  std::array<float, 2> texture_uv{};
  float edge_distance_mm = 0.0f;
};

// The ray crossed the iris plane: position relative to the iris offsets, millimetres.
struct IrisEvent {
  std::array<float, 2> position{};
};

// The ray reached the sensor plane: absolute position, millimetres.
struct SensorEvent {
  std::array<float, 2> position{};
  float z = 0.0f;
};

// Variant index = event code: Entrance 0, Barrel 1, Iris 2, Sensor 3.
using TraceEvent = std::variant<EntranceEvent, BarrelEvent, IrisEvent, SensorEvent>;

struct TraceResultRay {
  std::vector<TraceEvent> events;
  float intensity = 0.0f;
  bool terminated = true;  // false only when the ray reached the sensor
};

}  // namespace zelvik::core

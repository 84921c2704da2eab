#pragma once
// A ghost's route through the lens: the surface events a ray meets from the front to the sensor.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/sim/optics/medium.hpp"

namespace zelvik::core {

// Codes are copied into the GPU path events.
enum class PathEventKind : std::uint32_t { Reflect = 0, Refract = 1, Observe = 2 };

inline std::string_view debug_name(PathEventKind kind) {
  switch (kind) {
    case PathEventKind::Reflect:
      return "Reflect";
    case PathEventKind::Refract:
      return "Refract";
    case PathEventKind::Observe:
      return "Observe";
  }
  return "?";
}

struct PathEvent {
  TracerMedium medium_in;   // where the ray travels when it meets the surface
  TracerMedium medium_out;  // the far side: entered, or would have been entered on a reflection
  std::uint64_t surface_index = 0;
  PathEventKind kind = PathEventKind::Refract;
};

struct GhostPath {
  std::vector<PathEvent> events;
};

}  // namespace zelvik::core

#pragma once
// The soft iris test of one traced ray: does it pass too close to, or outside, the soft edge of
// the blade polygon?

#include <optional>
#include <span>

#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/trace_result.hpp"

namespace zelvik::core {

bool ray_clipped_by_iris(const std::optional<IrisParameters>& iris,
                         std::span<const TraceEvent> events);

}  // namespace zelvik::core

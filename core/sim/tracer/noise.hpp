#pragma once
// Deterministic 2-D gradient noise for the barrel's bump.

#include <cstdint>

namespace zelvik::core {

float gradient_noise(float x, float y, std::uint32_t seed);

// floor(v) as i32, saturating at the i32 range; NaN gives 0.
std::int32_t floor_to_i32(float v);

}  // namespace zelvik::core

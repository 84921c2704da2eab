/*
 * Computes gradient noise from its arguments alone, without stored state. gradient_noise finds the
 * grid cell of the point, lets corner hash each of the four cell corners into a gradient, and
 * blends the four results with faded weights.
 */
#include "core/sim/tracer/noise.hpp"

#include <cmath>
#include <limits>

namespace zelvik::core {

namespace {

std::uint32_t mix(std::uint32_t h) {
  h ^= h >> 15;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// (dx, dy) runs from the corner to the point, so a corner contributes 0 at its own position. The
// low three hash bits choose among eight unit gradients.
float corner(std::int32_t cx, std::int32_t cy, std::uint32_t seed, float dx, float dy) {
  constexpr float c = 0.70710677f;
  constexpr float gradients[8][2] = {{1, 0}, {-1, 0}, {0, 1},  {0, -1},
                                     {c, c}, {-c, c}, {c, -c}, {-c, -c}};
  const std::uint32_t h = mix(seed ^ (static_cast<std::uint32_t>(cx) * 0x27D4EB2Du) ^
                              (static_cast<std::uint32_t>(cy) * 0x165667B1u));
  const float* g = gradients[h & 7u];
  return g[0] * dx + g[1] * dy;
}

// Gives 0, 0.5 and 1 at 0, 0.5 and 1, with zero slope at both ends, so neighbouring cells join
// smoothly.
float fade(float t) {
  return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f);
}
float lerp(float a, float b, float t) {
  return a + t * (b - a);
}

}  // namespace

std::int32_t floor_to_i32(float v) {
  if (std::isnan(v)) return 0;
  const float f = std::floor(v);
  // The limits are tested before the cast because converting an out-of-range float is undefined.
  if (f <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

float gradient_noise(float x, float y, std::uint32_t seed) {
  const std::int32_t i = floor_to_i32(x);
  const std::int32_t j = floor_to_i32(y);
  const float f = x - static_cast<float>(i);
  const float g = y - static_cast<float>(j);
  // Neighbouring cells wrap at the i32 range, as the hash's integer arithmetic does.
  const auto next = [](std::int32_t v) {
    // Added as unsigned, since signed overflow is undefined.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + 1u);
  };
  const float n00 = corner(i, j, seed, f, g);
  const float n10 = corner(next(i), j, seed, f - 1.0f, g);
  const float n01 = corner(i, next(j), seed, f, g - 1.0f);
  const float n11 = corner(next(i), next(j), seed, f - 1.0f, g - 1.0f);
  const float qf = fade(f);
  return lerp(lerp(n00, n10, qf), lerp(n01, n11, qf), fade(g));
}

}  // namespace zelvik::core

/*
 * Tests a ray's iris crossings one by one against a rounded blade polygon and reports a clip at
 * the first that lies outside it or too close inside its edge. Without iris parameters or iris
 * crossings nothing is clipped.
 */
#include "core/sim/mesh/iris_clip.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelvik::core {

bool ray_clipped_by_iris(const std::optional<IrisParameters>& iris,
                         std::span<const TraceEvent> events) {
  if (!iris || events.empty()) return false;
  constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
  const float blades = static_cast<float>(iris->blade_count < 4 ? 3u : iris->blade_count);
  const float roundness = static_cast<float>(iris->roundness);
  const float h = std::isnan(roundness) ? 0.0f : std::clamp(roundness, 0.0f, 1.0f);
  const float s = std::fmax(static_cast<float>(iris->sharpness) + 0.1f, 0.0f);
  const float k = s > 1.0f ? -1000.0f : -1000.0f * (s * s * s);
  const float sector = two_pi / blades;
  const float rotation = static_cast<float>(iris->rotation) * 0.017453292f;
  const float radius =
      std::fmax(static_cast<float>(iris->default_opening_radius_mm), 1.1920929e-7f);

  for (const TraceEvent& e : events) {
    const auto* hit = std::get_if<IrisEvent>(&e);
    if (hit == nullptr) continue;
    const float x = hit->position[0];
    const float y = hit->position[1];
    const float r = std::sqrt(x * x + y * y);
    float theta = std::atan2(y, x) + rotation;
    theta = theta - std::floor(theta / two_pi) * two_pi;
    const float psi = theta - std::floor(theta / sector) * sector;
    // At roundness 0, six blades put the edge at radius in mid-sector and at radius / cos(30°),
    // about 1.155 radius, in the corners; at roundness 1 it is a circle.
    const float boundary = radius / (std::cos(psi - sector / 2.0f) * (1.0f - h) + h);
    const float margin = boundary - r;
    if (margin <= 0.0f) return true;
    // t rises from 0 at the edge towards 1 inside. Sharpness 0.4 gives k = -125, which clips
    // margins below about 0.0032; k = 0 clips every crossing.
    const float t = 2.0f / (std::exp(margin * k) + 1.0f) - 1.0f;
    if (t < 0.2f) return true;
  }
  return false;
}

}  // namespace zelvik::core

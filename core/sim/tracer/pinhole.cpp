/*
 * Converts between a light's screen position and its place in front of the lens by a pinhole
 * model, where screen x is fx * x / z + px and y likewise. find_pinhole_model supplies the model,
 * either the configured one or one fitted by tracing rays from the iris, and the three light
 * functions below build on it. The tracer needs its settings before any of them is called, and its
 * surfaces too when fitting is on.
 */
#include "core/sim/tracer/pinhole.hpp"

#include <cmath>
#include <vector>

#include "core/sim/fatal.hpp"
#include "core/sim/lens/path_finder.hpp"
#include "core/sim/tracer/evaluation.hpp"
#include "core/sim/tracer/intersection.hpp"

namespace zelvik::core {

namespace {

constexpr float kEps = kFloatEpsilon;

// NaN is not negligible, as the comparison is false for it; the callers test for finite values
// separately.
bool negligible(float v) {
  return std::fabs(v) <= kEps;
}

// The mean of the finite estimates, summed in order; none when there are none.
std::optional<float> mean(const std::vector<float>& values) {
  if (values.empty()) return std::nullopt;
  float sum = 0.0f;
  for (float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

}  // namespace

// Follows the path and returns the position of the first sensor event, or none if the ray never
// gets there. The direction may have any nonzero length, since it is normalized here.
std::optional<std::array<float, 2>> trace_to_sensor(std::span<const TracerSurface> surfaces,
                                                    std::span<const PathEvent> path, Vec3 start,
                                                    Vec3 direction) {
  const TraceRay ray{start, normalize(direction), 1.0f, 555.0f};
  const TracerMedium medium = path.empty() ? air_medium() : path.front().medium_in;
  const TraceResultRay result = evaluate_ghost_path(ray, path, surfaces, medium);
  for (const TraceEvent& event : result.events) {
    if (const auto* sensor = std::get_if<SensorEvent>(&event)) return sensor->position;
  }
  return std::nullopt;
}

std::optional<std::pair<std::array<float, 2>, std::array<float, 2>>> trace_pinhole_rays(
    std::span<const TracerSurface> virtual_surfaces, std::span<const PathEvent> backward_path,
    std::span<const TracerSurface> surfaces, std::span<const PathEvent> forward_path, Vec3 start,
    Vec3 direction) {
  // The backward ray leaves the same point in the opposite direction, so the two halves form one
  // ray through the lens. Losing either half loses the pair.
  const auto front = trace_to_sensor(virtual_surfaces, backward_path, start, -direction);
  if (!front) return std::nullopt;
  const auto sensor = trace_to_sensor(surfaces, forward_path, start, direction);
  if (!sensor) return std::nullopt;
  return std::pair{*front, *sensor};
}

// Fits the model to three rays through the iris centre. Each is traced back to the plane at depth
// z and forward to the sensor, which pairs a point on the light's plane with a screen position;
// the focal terms and offsets follow from these pairs. The configured model is returned whenever a
// step of the fit yields nothing usable, so a caller cannot tell from the result whether a fit
// took place.
PinHoleModel find_pinhole_model(const GhostTracer& tracer, float z) {
  const RenderSettings& settings = tracer_settings(tracer);
  const PinHoleModel configured = settings.projection.pinhole_model;
  // The fit divides by z, so zero and non-finite depths are turned away first.
  if (!settings.projection.auto_find_pinhole_parameters || !std::isfinite(z) || negligible(z)) {
    return configured;
  }
  const std::vector<TracerSurface>& surfaces = tracer_surfaces(tracer);
  if (surfaces.empty()) return configured;
  std::optional<std::size_t> iris_index;
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    const auto* stop = std::get_if<StopSurface>(&surfaces[i]);
    if (stop != nullptr && !stop->is_sensor) {
      iris_index = i;
      break;
    }
  }
  if (!iris_index) return configured;
  const auto i = static_cast<std::int64_t>(*iris_index);
  const auto forward = find_direct_path(surfaces, i, 1, lens_face_before(surfaces, i));
  if (!forward) return configured;
  if (z > 0.0f) return configured;  // the fit is for lights in front of the lens

  std::vector<TracerSurface> virtual_surfaces;
  virtual_surfaces.reserve(surfaces.size() + 1);
  // A sensor at the light's depth makes the backward trace end in a sensor event there. Standing
  // first in the list, it shifts each lens surface by one, which is why the iris is i + 1 in the
  // backward search but i in the forward one.
  virtual_surfaces.push_back(StopSurface{true, z, 1.0f, 1.0f, false});
  virtual_surfaces.insert(virtual_surfaces.end(), surfaces.begin(), surfaces.end());
  const auto backward =
      find_direct_path(virtual_surfaces, i + 1, -1, lens_face_before(virtual_surfaces, i + 1));
  if (!backward) return configured;

  const auto* first = std::get_if<LensFaceSurface>(&surfaces.front());
  if (first == nullptr) fatal("Can't get size of the first surface!");
  // The slope makes a straight ray drift by 1% of the first aperture over the distance to the
  // light. An aperture of 30 and z = -1000 give 0.0003, a drift of 0.3 per axis; beyond a distance
  // of about 2.5 million the same aperture's slope counts as negligible.
  const float alpha = 0.01f * face_aperture(*first) / std::fabs(z);
  if (!std::isfinite(alpha) || negligible(alpha)) return configured;

  const auto& iris = std::get<StopSurface>(surfaces[*iris_index]);
  const Vec3 origin{iris.a, iris.b, iris.z_mm};
  const Vec3 directions[3] = {{0.0f, 0.0f, 1.0f}, {alpha, alpha, 1.0f}, {-alpha, -alpha, 1.0f}};
  std::array<float, 2> front[3];
  std::array<float, 2> sensor[3];
  for (int k = 0; k < 3; ++k) {
    const auto hits = trace_pinhole_rays(virtual_surfaces, backward->events, surfaces,
                                         forward->events, origin, directions[k]);
    if (!hits) return configured;
    front[k] = hits->first;
    sensor[k] = hits->second;
  }

  const SensorWindow& window = settings.sensor_window;
  const float w = window.width_mm * (1.0f - window.crop_x);
  // The height follows from the width and the format's aspect: 36 mm at 3000 x 2000 pixels gives
  // 24 mm before scale and crop. The lower bound on the pixel width prevents a division by zero.
  const float h = window.width_mm *
                  (static_cast<float>(window.format_height_px) /
                   std::fmax(static_cast<float>(window.format_width_px), 0.01f)) *
                  window.height_scale * (1.0f - window.crop_y);
  if (w <= kEps || h <= kEps) return configured;
  // The window offset marks its centre, so half the size is taken off to reach the low edges.
  const float cx = window.offset_x_mm - w / 2.0f;
  const float cy = window.offset_y_mm - h / 2.0f;
  float u[3];
  float v[3];
  for (int k = 0; k < 3; ++k) {
    // Horizontally the screen is mirrored: the low edge of the window is u = 1 and the high edge u
    // = 0. Vertically v rises with the sensor position.
    u[k] = 1.0f - (sensor[k][0] - cx) / w;
    v[k] = (sensor[k][1] - cy) / h;
  }
  std::vector<float> fx_estimates;
  std::vector<float> fy_estimates;
  for (int k = 1; k <= 2; ++k) {
    const float dx = front[k][0] - front[0][0];
    if (std::fabs(dx) > kEps) {
      // Subtracting the central ray cancels the offset px. If u changes by -0.01 while the front
      // point moves by -0.3 at z = -1000, fx is about -33.3.
      const float fx = (u[k] - u[0]) * z / dx;
      if (std::isfinite(fx)) fx_estimates.push_back(fx);
    }
    const float dy = front[k][1] - front[0][1];
    if (std::fabs(dy) > kEps) {
      const float fy = (v[k] - v[0]) * z / dy;
      if (std::isfinite(fy)) fy_estimates.push_back(fy);
    }
  }
  const auto fx = mean(fx_estimates);
  const auto fy = mean(fy_estimates);
  // Focal terms near zero are refused because light_position divides by them.
  if (!fx || !fy || negligible(*fx) || negligible(*fy)) return configured;
  // With the focal terms known, the central ray alone fixes the offsets.
  const float px = u[0] - *fx * front[0][0] / z;
  const float py = v[0] - *fy * front[0][1] / z;
  if (!std::isfinite(px) || !std::isfinite(py)) return configured;
  return PinHoleModel{*fx, *fy, px, py};
}

// A screen light is returned as stored, without a model. A 3D light is projected: x = 100, z =
// -1000, fx = 2 and px = 0.5 give 0.3.
std::array<float, 2> light_screen_position(const GhostTracer& tracer) {
  const RenderSettings& settings = tracer_settings(tracer);
  if (settings.light_type == LightType::ScreenSpaceLight) {
    return {settings.screen_light.x, settings.screen_light.y};
  }
  const Light3D& light = settings.light_3d;
  const PinHoleModel m = find_pinhole_model(tracer, light.z);
  return {m.fx * light.x / light.z + m.px, m.fy * light.y / light.z + m.py};
}

bool light_in_front(const GhostTracer& tracer) {
  const RenderSettings& settings = tracer_settings(tracer);
  // The negated comparison counts a NaN as in front, here and for fx below, while exactly 0 is not
  // in front.
  if (settings.light_type == LightType::Light3D) return !(settings.light_3d.z >= 0.0f);
  const PinHoleModel m = find_pinhole_model(tracer, -settings.screen_light.d);
  return !(m.fx >= 0.0f);
}

// For a screen light this inverts the projection of light_screen_position: a screen x of 0.3 at d
// = 1000, with fx = 2 and px = 0.5, gives -1000 * (0.3 - 0.5) / 2 = 100. A 3D light is taken from
// the settings as it stands.
std::expected<Vec3, std::string> light_position(const GhostTracer& tracer) {
  const RenderSettings& settings = tracer_settings(tracer);
  Vec3 position;
  if (settings.light_type == LightType::ScreenSpaceLight) {
    const ScreenSpaceLight& light = settings.screen_light;
    const float z = -light.d;
    const PinHoleModel m = find_pinhole_model(tracer, z);
    // Validation lets a zero focal term through when the model is to be fitted, and the fit
    // falls back to the configured model in many cases: dividing by it would place the light
    // at infinity and render an empty frame as if all were well.
    if (!(std::fabs(m.fx) > kEps) || !(std::fabs(m.fy) > kEps) || !std::isfinite(m.fx) ||
        !std::isfinite(m.fy) || !std::isfinite(m.px) || !std::isfinite(m.py)) {
      return std::unexpected("light cannot be placed: pinhole model is not invertible");
    }
    position = Vec3{z * (light.x - m.px) / m.fx, z * (light.y - m.py) / m.fy, z};
  } else {
    position = Vec3{settings.light_3d.x, settings.light_3d.y, settings.light_3d.z};
  }
  // Covers both kinds of light: a 3D position has not been tested before this, and the division
  // above can still overflow.
  if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z)) {
    return std::unexpected("light cannot be placed: light position is not finite");
  }
  return position;
}

}  // namespace zelvik::core
